#pragma once

// What a test reads of the page's "bring into view" marks: the values that
// the patch lists sent since a given commit set on some element. The page
// scrolls once for each.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/testing/test_app.h"

namespace quenlith::testing {

inline std::vector<std::string> reveals_sent(TestApp& app, std::size_t from_commit = 0) {
  std::vector<std::string> out;
  const auto& commits = app.window().commits;
  for (std::size_t i = from_commit; i < commits.size(); ++i) {
    for (const auto& op : nlohmann::json::parse(commits[i])) {
      if (op.at(0) == "set_attr" && op.at(2) == "data-reveal")
        out.push_back(op.at(3).get<std::string>());
      // A new element carries its attributes in the op that makes it.
      if (op.at(0) == "create" && op.size() == 5) {
        const auto& attrs = op.at(4);
        for (std::size_t i = 0; i + 1 < attrs.size(); i += 2) {
          if (attrs.at(i) == "data-reveal") out.push_back(attrs.at(i + 1).get<std::string>());
        }
      }
    }
  }
  return out;
}

}  // namespace quenlith::testing
