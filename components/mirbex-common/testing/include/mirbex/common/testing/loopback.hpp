#pragma once
// Loopback ports for tests that start a server of their own (a program that
// takes its port as a setting).

namespace mirbex::common::testing {

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();
// Whether something accepts connections on 127.0.0.1 at `port`.
bool loopback_port_open(unsigned short port);
// A socket of this process listening on 127.0.0.1 at `port` that accepts
// nothing (connections queue up); -1 when the port is taken. The caller
// closes it.
int listen_on_loopback(unsigned short port);

// A port on 127.0.0.1 that refuses every connection while this value lives.
// Its socket is bound and never listened on, so no other socket (of this
// process or another test's) can take the port meanwhile, as it could take
// one that was merely free a moment ago.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace mirbex::common::testing
