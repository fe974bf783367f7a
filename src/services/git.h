#pragma once

// The git questions every flow asks about a repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
// Callers of the queries run their own commands beside them.
#include "services/process.h"

namespace quenlith::services {

namespace fs = std::filesystem;

struct DefaultBase {
  std::string branch;
  // "origin/HEAD", "origin/{} exists", "local {}, no remote ref" or "fallback default"
  std::string reason;
  bool operator==(const DefaultBase&) const = default;
};

// One line of `git status --porcelain`.
struct StatusEntry {
  std::string code;  // exactly the first two bytes
  std::string path;  // unquoted; for a rename or copy the new path
  // For a rename or copy, the original path (unquoted); empty otherwise.
  std::string orig_path;
  bool operator==(const StatusEntry&) const = default;
};

std::optional<std::string> origin_url(const fs::path& repo);
bool ref_exists(const fs::path& repo, const std::string& ref);
Result<std::string> current_branch(const fs::path& repo);
Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo);
Result<std::string> short_head_sha(const fs::path& repo);
DefaultBase default_base_branch(const fs::path& repo);

std::optional<StatusEntry> parse_status_line(std::string_view line);
// "new", "deleted", "renamed", "added" or "modified", from the code alone.
std::string change_kind_from_status(const StatusEntry& entry);
// main, master, trunk, develop, default (trimmed, lower-cased).
bool is_protected_branch(std::string_view branch);

}  // namespace quenlith::services
