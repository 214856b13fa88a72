#pragma once
// A point where a test may change the tree while an operation runs, to hold
// a race open without timing: the walk calls `hit` between examining a
// component and opening it, and a listing before each entry it examines.
// Production code never sets a probe; an unset probe costs one atomic load.

#include <string_view>

namespace mirbex::confined_fs::probe {

enum class Point { BeforeOpen, ListingEntry };

using Fn = void (*)(void* context, Point point, std::string_view name);

// Installs `fn` (null removes it) for every thread.
void set(Fn fn, void* context);
void hit(Point point, std::string_view name);

// Makes open_at use plain openat with O_NOFOLLOW, as on a kernel without
// openat2 (tests only).
void use_plain_openat(bool plain);
bool plain_openat();

}  // namespace mirbex::confined_fs::probe
