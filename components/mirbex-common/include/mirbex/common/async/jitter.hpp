#pragma once

namespace mirbex::common::async {

// A number in [0, 1) for a jitter: from the calling thread's own generator,
// seeded once a thread. Back-offs and retries are made by the thousand (one
// a platform call) and mostly never wait: a seed read from the system for
// each of them was a cost every call paid.
//
//   const double u = random_ ? random_() : jitter_unit();
double jitter_unit();

}  // namespace mirbex::common::async
