#include "server/process/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

#include "server/runtime/sanitizer.h"
#if defined(VANTREL_ADDRESS_SANITIZER)
#include <fcntl.h>

#include <thread>
#endif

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

#if defined(VANTREL_ADDRESS_SANITIZER)
// Under AddressSanitizer, every signal that ends the process runs the leak
// check first and then ends it as in every other build. The check may not
// run where a signal lands: that thread may be inside the allocator, holding
// a lock the check takes. So the handler hands the signal to a thread of its
// own that holds nothing, and the interrupted thread goes on meanwhile. A
// thread that sent the signal to itself (raise) is at a call of its own and
// waits there for the end, as it would not have gone on in another build.
// abort() is the exception: the sanitizer's own reports end in it, with its
// locks held, so it dumps and exits at once.
int stopPipe[2] = {-1, -1};

[[noreturn]] void endAsInEveryBuild(int signal) {
  if (signal == SIGQUIT || signal == SIGABRT) dumpAndExit(signal);
  setHandler(signal, SIG_DFL, 0);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + signal);  // not reached: the default action has ended the process
}

[[noreturn]] void checkLeaksOnStop() {
  unsigned char signal = 0;
  while (read(stopPipe[0], &signal, 1) != 1) {
  }
  sanitizer::checkLeaks();
  endAsInEveryBuild(signal);
}

bool sentByThisThread(const siginfo_t* info) {
#if defined(SI_TKILL)
  return info->si_code == SI_TKILL && info->si_pid == getpid();
#else
  (void)info;
  return false;
#endif
}

extern "C" void handOverStop(int signal, siginfo_t* info, void*) {
  const bool ownCall = sentByThisThread(info);
  if (signal == SIGABRT && ownCall) dumpAndExit(signal);
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!write(stopPipe[1], &number, 1);
  if (!ownCall) return;
  for (;;) pause();
}

// The checking thread starts with every signal blocked, so none lands there.
void startStopChecks() {
  if (::pipe(stopPipe) != 0) return;
  for (int end : stopPipe) fcntl(end, F_SETFD, FD_CLOEXEC);
  fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread(checkLeaksOnStop).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void handOverOnStop(int signal, bool keepIgnored) {
  struct sigaction action {};
  if (keepIgnored && sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  action = {};
  action.sa_sigaction = handOverStop;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(signal, &action, nullptr);
}

void checkLeaksOnEveryStop() {
  sanitizer::keepDescriptorsForLeakCheck();
  startStopChecks();
  if (stopPipe[1] < 0) return;
  handOverOnStop(SIGTERM, false);
  for (int number : {SIGINT, SIGHUP}) handOverOnStop(number, true);
  for (int number : {SIGQUIT, SIGABRT}) handOverOnStop(number, false);
}
#endif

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
  for (int number : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM}) {
    setHandler(number, doNothing, SA_RESTART);
  }
#if defined(VANTREL_ADDRESS_SANITIZER)
  checkLeaksOnEveryStop();
#endif
  unblockEndingSignals();
}

}  // namespace vantrel
