#include "time_zones.hpp"

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/shared_library.hpp"

namespace mirbex::cron::time_zones {

namespace {

// The library's soname, and its functions by their (C++) symbol names. The
// two member functions are called as functions that take the zone first:
// the C++ ABI passes `this` as a member function's first argument (after
// the address of a result returned in memory, as for any function).
constexpr const char* kSoname = "libdate-tz.so.3";
constexpr const char* kLocateZone = "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE";
constexpr const char* kCurrentZone = "_ZN4date12current_zoneEv";
constexpr const char* kSysInfo =
    "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratio"
    "ILl1ELl1EEEEEE";
constexpr const char* kLocalInfo =
    "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS_7local_tENS1_8durationIlSt5ratioILl1ELl1EEE"
    "EEE";

struct Functions {
  const date::time_zone* (*locate_zone)(std::string_view) = nullptr;
  const date::time_zone* (*current_zone)() = nullptr;
  date::sys_info (*sys_info)(const date::time_zone*, date::sys_seconds) = nullptr;
  date::local_info (*local_info)(const date::time_zone*, date::local_seconds) = nullptr;
};

const std::expected<Functions, std::string>& library() {
  static const std::expected<Functions, std::string> loaded = [] {
    auto bind_all = [](const common::SharedLibrary& lib, Functions& f) {
      return std::vector<std::expected<void, std::string>>{
          lib.bind(f.locate_zone, kLocateZone),
          lib.bind(f.current_zone, kCurrentZone),
          lib.bind(f.sys_info, kSysInfo),
          lib.bind(f.local_info, kLocalInfo),
      };
    };
    auto out = common::SharedLibrary::load<Functions>(kSoname, bind_all);
    if (!out) logger()->error("time zones cannot be read: {}; cron schedules have no next run", out.error());
    return out;
  }();
  return loaded;
}

// What `call` returns given the library's functions; none when the library
// cannot be opened or the call throws.
template <class Call>
auto with_library(Call call) -> std::optional<std::invoke_result_t<Call, const Functions&>> {
  const auto& loaded = library();
  if (!loaded) return std::nullopt;
  try {
    return call(*loaded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const date::time_zone* local_zone() {
  static const date::time_zone* const zone = [] {
    auto current = with_library([](const Functions& f) { return f.current_zone(); });
    if (current) return *current;
    return find_zone("UTC");
  }();
  return zone;
}

const date::time_zone* find_zone(std::string_view name) {
  return with_library([name](const Functions& f) { return f.locate_zone(name); }).value_or(nullptr);
}

std::optional<date::sys_info> info_at(const date::time_zone& zone, SysSeconds instant) {
  return with_library([&zone, instant](const Functions& f) { return f.sys_info(&zone, instant); });
}

std::optional<date::local_info> info_at(const date::time_zone& zone, LocalSeconds local) {
  return with_library([&zone, local](const Functions& f) { return f.local_info(&zone, local); });
}

std::optional<LocalSeconds> to_local(const date::time_zone& zone, SysSeconds instant) {
  const auto info = info_at(zone, instant);
  if (!info) return std::nullopt;
  return LocalSeconds((instant + info->offset).time_since_epoch());
}

}  // namespace mirbex::cron::time_zones
