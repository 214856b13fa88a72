// Asio's TLS layer is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION):
// the WebSocket connection test is its only user in this library.
#include <boost/asio/ssl/impl/src.hpp>
