#pragma once

// Readable failure messages for step outcomes: gtest finds these by argument
// lookup, so a mismatch shows the texts instead of raw bytes.

#include <gtest/gtest.h>

#include <ostream>

#include "flow/step_types.h"

namespace quenlith::flow {

inline void PrintTo(const Remedy& r, std::ostream* os) {
  *os << "Remedy{" << ::testing::PrintToString(r.label) << ", "
      << ::testing::PrintToString(r.command) << ", retry_after=" << r.retry_after << "}";
}

inline void PrintTo(const StepFailed& f, std::ostream* os) {
  *os << "Failed{" << ::testing::PrintToString(f.error) << ", remedies=[";
  for (const auto& r : f.remedies) PrintTo(r, os), *os << " ";
  *os << "]}";
}

inline void PrintTo(const StepDone& d, std::ostream* os) {
  *os << "Done{summary=" << ::testing::PrintToString(d.summary)
      << ", detail=" << ::testing::PrintToString(d.detail) << ", artifacts=[";
  for (const auto& [name, value] : d.artifacts) {
    *os << name << "=" << ::testing::PrintToString(value) << " ";
  }
  *os << "], files=" << d.files.size() << ", nothing_to_do=" << d.nothing_to_do << "}";
}

}  // namespace quenlith::flow
