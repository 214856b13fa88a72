#pragma once
// The shared store of trusted roots (mirbex/http/trust_store.hpp), handed to
// OpenSSL contexts.

#include <openssl/ssl.h>

#include <cstddef>

namespace mirbex::http::detail {

// Makes `ctx` verify against the shared store (building it first when it is
// missing or the trust settings changed); the roots it holds.
std::size_t use_trusted_roots(SSL_CTX* ctx);

}  // namespace mirbex::http::detail
