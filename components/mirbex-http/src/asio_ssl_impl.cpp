// Asio's TLS layer is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION):
// the outgoing WebSocket client (websocket_client.cpp) is its one user.
#include <boost/asio/ssl/impl/src.hpp>
