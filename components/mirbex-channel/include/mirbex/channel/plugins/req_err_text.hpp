#pragma once
// The text of an HTTP client error for a plugin's errors and logs, without
// the request's URL: platform URLs carry bot tokens in their paths.

#include <string>
#include <string_view>

#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins {

// The client's short description of the failure (its kind's name when it
// gave none), with every occurrence of `url`, and of the part of `url` after
// its host, replaced by the URL's scheme, host and port.
std::string req_err_text(const http::ClientError& error, std::string_view url);

}  // namespace mirbex::channel::plugins
