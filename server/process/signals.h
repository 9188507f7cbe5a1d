#pragma once
// The process's reaction to signals. The service has no shutdown of its own:
// interrupt, termination and hang-up end it at once by their default action.

namespace vantrel {

// Call once at start, before any thread exists (the signal mask set here is
// inherited by every thread started later).
//  - SIGINT, SIGHUP: left as inherited, so one ignored at start stays ignored.
//  - SIGTERM, SIGPIPE: default action, even when ignored at start.
//  - SIGQUIT, SIGABRT: a short dump on standard error, then exit status 2.
//  - SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM: caught, no effect.
// The signals that end the process are unblocked. In an AddressSanitizer
// build each of the ending ones (TERM, INT, HUP, QUIT, ABRT sent from
// outside) runs the leak check first and then ends the process as above.
void installSignalDispositions();

}  // namespace vantrel
