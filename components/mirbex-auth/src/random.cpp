#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::auth::detail {

std::vector<std::uint8_t> os_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger()->critical("OS entropy source unavailable");
      std::fputs("OS entropy source unavailable\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string random_hex(std::size_t count) { return common::text::hex_encode(os_random_bytes(count)); }

}  // namespace mirbex::auth::detail
