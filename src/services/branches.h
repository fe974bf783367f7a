#pragma once

// The local branches of a repository for the branches dialog, each with its
// pull request (read on GitHub only) and how far it is ahead of the base.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "services/forge.h"

namespace quenlith::services {

using Json = nlohmann::json;

// The pull-request state of a branch, or why there is none.
enum class BranchPrState : std::uint8_t {
  Open = 0,
  Merged = 1,
  Closed = 2,
  None = 3,        // no pull request found, or a state we do not know
  NotChecked = 4,  // the forge is not GitHub, so nothing was read
};

struct BranchRow {
  std::string name;
  std::optional<std::string> pr_number;
  std::string pr_title;
  BranchPrState pr_state = BranchPrState::None;
  std::uint64_t ahead = 0;  // commits the base reference lacks
  bool is_current = false;
  bool is_protected = false;
  // The pull request is merged and the branch's tip is exactly the head it
  // merged: nothing on the branch is missing from the base, so deleting it
  // by force loses nothing. False for commits added after the merge, or a
  // name reused for new work.
  bool merged_at_tip = false;
  // That merged head, the branch's tip when it was listed; "" unless
  // merged_at_tip. A delete by force insists on it.
  std::string merged_head;

  bool operator==(const BranchRow&) const = default;
};

// One element of gh's pull-request list.
struct PrListItem {
  std::string head_ref;
  std::string number;  // "0" when missing or not an integer above 0
  std::string title;
  BranchPrState state = BranchPrState::None;
  std::string head_oid;  // the head commit it has (or had when merged); "" when not given

  bool operator==(const PrListItem&) const = default;
};

// The rows in git's order of the branch names. Fails when the names cannot
// be read, or on GitHub when gh fails or prints something that is not JSON.
Result<std::vector<BranchRow>> list_branches(const std::filesystem::path& repo,
                                             const std::string& base, const Forge& forge);

// Deletes the local branch `name`, unless a worktree has it checked out or
// is rebasing or bisecting it (or its state cannot be read): that refusal
// names the worktree. Given `merged_head`, the branch goes without git's
// merge test (a squash merge leaves nothing git could see), but only while
// it still points there; in every other case "git branch -d" decides, and
// its refusal is the error.
Result<std::string> delete_branch(const std::filesystem::path& repo, const std::string& name,
                                  const std::string& merged_head);

// "refs/remotes/origin/{base}" when that remote-tracking branch exists, else
// "refs/heads/{base}": written in full, so no tag or branch that merely
// shares the short name stands in for it.
std::string resolve_base_ref(const std::filesystem::path& repo, const std::string& base);

// None when the element has no string "headRefName".
std::optional<PrListItem> pr_list_item_from_json(const Json& value);

// Each text as "- {text}".
std::vector<std::string> bullet_lines(const std::vector<std::string>& lines);

}  // namespace quenlith::services
