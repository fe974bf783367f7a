#pragma once

// The pieces of the commit step that decide what is staged and where the
// commit goes. The step bodies themselves (run_commit, run_push, run_open_pr)
// are declared in executor.h.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "flow/scan_step.h"
#include "flow/step_types.h"
#include "services/git.h"

namespace quenlith::flow {

// The commit step's answer when its run was cancelled before it began: the
// one refusal that says the commit never started.
inline constexpr const char* kCancelledBeforeCommit =
    "the run was cancelled before the commit began; nothing was changed";

// The push step's answer when the run names no branch to push.
inline constexpr const char* kNoBranchToPush =
    "there is no branch to push: no commit step of this run has named one";

// True when the commit must go to a topic branch: the scanned branch is the
// base (two missing artifacts count as equal), a protected branch, or none
// (a detached HEAD).
bool needs_topic_branch(const RunState& state);

// The topic branch the commit step makes for `wanted` in `repo`: `wanted`
// itself while nothing is in its way, else a name moved aside from it. A
// leading remote's name is taken off, so the branch never reads as one of
// that remote's. Reads the repository's refs and remotes.
std::string free_branch_name(const std::string& repo, const std::string& wanted);

// The paths of the included items, in list order.
std::vector<std::string> included_paths(const std::vector<FileItem>& files);

// Whether `git add` is needed for the path: unlisted paths and paths with a
// change in the working-tree column are; paths whose change is all in the
// index are not.
bool needs_staging(const std::string& path, const std::vector<services::StatusEntry>& status);
std::vector<std::string> paths_to_stage(const std::vector<std::string>& approved,
                                        const std::vector<services::StatusEntry>& status);
// Paths with something in the index (first code column neither '?' nor ' ').
std::vector<std::string> staged_paths(const std::vector<services::StatusEntry>& status);
std::vector<std::string> retain_not_in(const std::vector<std::string>& texts,
                                       const std::vector<std::string>& others);
// What must leave the index because the user did not approve it. A staged
// rename brings its old path too: restoring only the new one would leave the
// old path's deletion staged.
std::vector<std::string> unapproved_staged_paths(const std::vector<services::StatusEntry>& status,
                                                 const std::vector<std::string>& approved);
// A ticked row whose change on disk is no longer of the kind it was shown
// with: where it is in the list, and the kind it has now.
struct ChangedRow {
  std::size_t row = 0;
  std::string now;
};
std::vector<ChangedRow> changed_rows(const std::vector<FileItem>& rows,
                                     const std::vector<services::StatusEntry>& status);
// The ticked rows whose content is no longer what the approval showed
// (`shown`), given each path's content `now`: what the row holds now, in
// words ("a symbolic link", "executable", "other content"). A deletion row
// beside a ticked change of its path is judged by that change.
std::vector<ChangedRow> content_changed_rows(const std::vector<FileItem>& rows,
                                             const Contents& now);
// The ticked rows of a commit's list with the kinds their changes have on
// disk now and the content they hold now, so an approval shows what the step
// would take: a row whose bytes changed since the diff says so. Unticked rows
// stay as they were; a status that cannot be read leaves every row.
void show_rows_as_they_are(const std::string& repo, std::vector<FileItem>& rows);

// Each text behind two spaces.
std::vector<std::string> indent_lines(const std::vector<std::string>& texts);

// Where the time suffix of a taken topic branch name comes from. An empty
// function restores the system's local time; tests set a fixed one.
using LocalClock = std::function<std::tm()>;
void set_local_clock(LocalClock clock);

}  // namespace quenlith::flow
