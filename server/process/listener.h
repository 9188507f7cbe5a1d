#pragma once
// Opening the listening socket: address, family choice, options, backlog.
#include <string>
#include <string_view>

#include "server/process/errors.h"
#include "server/process/platform.h"

namespace vantrel {

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Opens, binds and listens on `address` ("host:port", empty host for every
  // local address). On failure the socket is closed and `error` says why.
  bool open(std::string_view address, NetError& error);
  void close();

  int fd() const { return fd_; }
  int port() const { return port_; }
  // The local address as the system reports it, e.g. "[::]:8080".
  const std::string& localAddress() const { return localAddress_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string localAddress_;
};

// The listen backlog for the host's listen-queue limit `limit` (0 when it
// could not be read): 128 for 0, else the limit, at most 32767 on macOS and
// 65535 elsewhere.
int backlogFromLimit(long limit, Host host);
// The backlog of this host, read once.
int listenBacklog();

}  // namespace vantrel
