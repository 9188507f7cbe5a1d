/*
 * Sets how the process answers signals and writes a last message for the two that dump. The
 * installer puts its dispositions in place first and unblocks the ending signals last, so one
 * already pending meets its new disposition. The dump path builds its text in a stack buffer and
 * leaves through _exit, using no heap, lock or stdio.
 */
#include "server/process/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace vantrel {
namespace {

// Only async-signal-safe calls from here on until _exit.
std::size_t appendText(char* out, std::size_t at, std::size_t capacity, const char* text) {
  while (*text != '\0' && at < capacity) out[at++] = *text++;
  return at;
}

// Digits come out lowest first and are copied back in reverse: 120 is stored as 0, 2, 1. Negating
// in unsigned arithmetic keeps the most negative long from overflowing, and the do loop gives zero
// its one digit.
std::size_t appendNumber(char* out, std::size_t at, std::size_t capacity, long value) {
  char digits[24];
  std::size_t count = 0;
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0 && at < capacity) out[at++] = '-';
  while (count > 0 && at < capacity) out[at++] = digits[--count];
  return at;
}

void writeDump(const char* heading) {
  char text[160];
  std::size_t length = appendText(text, 0, sizeof text, heading);
  length = appendText(text, length, sizeof text, "\npid ");
  length = appendNumber(text, length, sizeof text, static_cast<long>(getpid()));
  length = appendText(text, length, sizeof text, "\n");
  std::size_t sent = 0;
  // write may take only part of the text, so the loop resumes after the bytes sent; an error ends
  // the dump early.
  while (sent < length) {
    const ssize_t written = write(STDERR_FILENO, text + sent, length - sent);
    if (written <= 0) return;
    sent += static_cast<std::size_t>(written);
  }
}

extern "C" void dumpAndExit(int signal) {
  writeDump(signal == SIGQUIT ? "SIGQUIT: quit" : "SIGABRT: abort");
  _exit(2);
}

extern "C" void doNothing(int) {}

void setHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

void unblockEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE}) sigaddset(&ending, number);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

}  // namespace

void installSignalDispositions() {
  setHandler(SIGTERM, SIG_DFL, 0);
  setHandler(SIGPIPE, SIG_DFL, 0);
  // A dump must not be cut short by a second quit or abort arriving meanwhile.
  struct sigaction dump {};
  dump.sa_handler = dumpAndExit;
  sigemptyset(&dump.sa_mask);
  sigaddset(&dump.sa_mask, SIGQUIT);
  sigaddset(&dump.sa_mask, SIGABRT);
  sigaction(SIGQUIT, &dump, nullptr);
  sigaction(SIGABRT, &dump, nullptr);
  // By default these would end the process. SA_RESTART lets many interrupted system calls resume
  // instead of failing with EINTR.
  for (int number : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM}) {
    setHandler(number, doNothing, SA_RESTART);
  }
  unblockEndingSignals();
}

}  // namespace vantrel
