#pragma once

// The working-tree scan: the diff every later step of the commit flow works
// from, and the per-file notes the commit's file list is built from. It only
// reads: new files are diffed against an empty file, never added to the index.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "flow/step_types.h"
#include "services/git.h"

namespace quenlith::flow {

// The non-empty pieces of a NUL-separated list (git's -z output), unchanged.
std::vector<std::string> nul_separated(std::string_view text);
// The texts with a NUL between each two: how the scan's artifacts carry
// paths, since a name may hold any byte but NUL.
std::string nul_joined(const std::vector<std::string>& texts);

// Byte-for-byte sets of paths: lists here run to 50,000 paths.
using PathSet = std::unordered_set<std::string_view>;
// The shortest folder of `folders` (each ending in "/") that holds `path`,
// or is `path` itself, as the set holds it; none when no folder does.
std::optional<std::string_view> folder_of(std::string_view path, const PathSet& folders);

// The working tree's status with each new file listed on its own (a new
// nested repository stays one "dir/" entry): what the scan lists and diffs.
Result<std::vector<services::StatusEntry>> working_tree_files(const std::string& repo);

// The working tree's diff against HEAD, then one diff per untracked entry
// (the entries as working_tree_files gives them) while the text is below the
// output cap; the whole capped by cap_output.
Result<std::string> collect_working_diff(const std::string& repo,
                                         const std::vector<services::StatusEntry>& entries);

// "{path}\t{kind}", the path as it is: one record of `file_notes`.
std::string file_note_line(const services::StatusEntry& entry);
// "  {kind padded to 9} {path}", the path made readable.
std::string change_list_line(const services::StatusEntry& entry);
// The entries whose trimmed code is "??", in order.
std::vector<services::StatusEntry> untracked_paths(
    const std::vector<services::StatusEntry>& entries);
// One included item per entry: its path, the path made readable as label,
// and a rename's original path.
std::vector<FileItem> file_items_from_status(const std::vector<services::StatusEntry>& entries);

// The kind noted for `path` in the `file_notes` artifact: of the first
// record that is the path, a tab and a kind, the kind; "modified" when none is.
std::string file_note_for_path(const std::map<std::string, std::string>& vars,
                               const std::string& path);
// The same answers for many paths, from one reading of `file_notes`.
class FileNotes {
 public:
  explicit FileNotes(const std::map<std::string, std::string>& vars);
  std::string kind_of(const std::string& path) const;
  // The kind of the path's `occurrence`-th record (from 0): a path listed
  // twice (its staged deletion, and the file back on disk) has a record each.
  // The first record's kind when there are fewer.
  std::string kind_of(const std::string& path, std::size_t occurrence) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> kinds_;
};

}  // namespace quenlith::flow
