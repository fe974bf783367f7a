#pragma once

// What the commit step and the recovery of an interrupted commit share: the
// two ways a begun commit ends, made (the user's index written) or put back.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "services/commands.h"
#include "services/git.h"

namespace quenlith::flow::detail {

// Where HEAD was before the step: its branch ("refs/heads/…", empty when
// detached) and its commit.
struct HeadState {
  std::string ref, sha;
};

// HEAD and the branches as they were: HEAD back where it pointed, the topic
// branch made for the commit gone, a commit made on the current branch taken
// off it again. Its objects stay, unreachable, as git leaves them.
Result<void> put_back(const std::string& repo, const HeadState& before, const std::string& topic,
                      const std::string& made);

// The user's index once `made` is the commit on top of `before_sha`: each
// path the commit changed as committed, except the paths in `keep` (an
// unticked version the user staged by hand), written through `lock`.
// `folder` holds the copy it is built in.
Result<void> write_user_index(
    const std::string& repo, services::IndexLock& lock, const std::string& before_sha,
    const std::string& made_sha, const std::unordered_set<std::string_view>& keep,
    const std::string& folder,
    const std::function<Result<void>(const std::string& fingerprint)>& before_put = {});

}  // namespace quenlith::flow::detail
