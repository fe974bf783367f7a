#pragma once

// What an approval shows before a gated node runs: the commands it is about
// to run, filled from the run's artifacts and the node's settings, and for a
// commit the files offered with a checkbox each. Pure: nothing is run.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"

namespace quenlith::flow {

// The plan shown at the node's approval, built from the values the step will
// use; empty for kinds with nothing to show. Nothing is run, but a commit's
// preview reads the refs of `repo` for the topic branch's free name.
std::string approval_preview(const RunNode& node, const RunState& run, const std::string& repo);

// The merge's command on the run's forge beside the CI checks and the model's
// verdict (with what the model did not see of a cut diff); empty for any
// other kind.
std::string merge_approval_text(StepKind kind, const RunState& run);

// For a commit node, one item per path of `commit_paths` (NUL-separated),
// labelled readably and unticked when the user unticked that path in any
// node's list of the run; for any other node an empty list.
std::vector<FileItem> commit_file_items(const RunNode& node, const RunState& run);

// Ticks each item unless some node's list in the run has its path unticked,
// or kept it left out across a retry: the rule commit_file_items follows,
// applied again to a list built from an older copy of the run.
void carry_choices(std::vector<FileItem>& items, const RunState& run);

// A row of a file list as a click names it: its path, a NUL, its kind. A path
// has two rows when its staged deletion's file is back on disk.
std::string file_row_key(const std::string& path, const std::string& kind);
// A row key's path and kind; a bare path has no kind.
std::pair<std::string_view, std::string_view> split_file_row_key(std::string_view key);
// The position of the row `key` names: the first of its path and kind, else
// the first of its path (a key may be a bare path); npos when none.
std::size_t find_file_row(const std::vector<FileItem>& files, std::string_view key);

}  // namespace quenlith::flow
