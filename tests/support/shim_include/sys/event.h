#pragma once
// The kqueue interface as far as the kqueue poller uses it, for running that
// poller on Linux over tests/support/kevent_shim.cpp. Layout, names and values
// follow macOS; what the layer does and does not model is told there.
#include <stdint.h>
#include <time.h>

struct kevent {
  uintptr_t ident;  // a descriptor, or the identifier of a user event
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_USER (-10)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_CLEAR 0x0020
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

#define NOTE_TRIGGER 0x01000000

#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* kev_ = (kevp);      \
    kev_->ident = (a);                 \
    kev_->filter = (int16_t)(b);       \
    kev_->flags = (uint16_t)(c);       \
    kev_->fflags = (uint32_t)(d);      \
    kev_->data = (e);                  \
    kev_->udata = (f);                 \
  } while (0)

int kqueue();
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
