#pragma once

// The calling thread's CPU time in seconds. The benchmarks time their parts
// with it: on a shared machine, wall time mostly measures the neighbours.

#include <ctime>

namespace quenlith::bench {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace quenlith::bench
