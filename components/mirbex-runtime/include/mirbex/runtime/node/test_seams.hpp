#pragma once
// Test seams of the managed Node.js runtime: tests point the official site
// at a loopback stand-in, pin a digest of their own archive and shorten the
// version queries' limit. Nothing in the server calls these; they are not
// settings.

#include <chrono>
#include <optional>
#include <string>

namespace mirbex::runtime::node_runtime::test_seams {

void set_official_base(std::optional<std::string> base);  // "https://host:port", no trailing "/"
void set_pinned_digest(std::optional<std::string> sha256);
void set_version_query_limit(std::optional<std::chrono::milliseconds> limit);
void set_lock_poll_interval(std::optional<std::chrono::milliseconds> interval);
void set_read_limit(std::optional<std::chrono::milliseconds> limit);  // wait for the next piece of a body

}  // namespace mirbex::runtime::node_runtime::test_seams
