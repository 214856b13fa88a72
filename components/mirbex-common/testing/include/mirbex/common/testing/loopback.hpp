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

}  // namespace mirbex::common::testing
