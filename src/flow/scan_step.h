#pragma once

// The working-tree scan: the diff every later step of the commit flow works
// from, and the per-file notes the commit's file list is built from. It only
// reads: new files are diffed against an empty file, never added to the index.

#include <cstdint>
#include <map>
#include <memory>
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

// The working tree's diff against HEAD, then each untracked entry's diff
// against nothing (the entries as working_tree_files gives them) while the
// text is below the output cap; the whole capped by cap_output. The new files
// are diffed together, through an index of their own: the repository's index
// is never written. A new file larger than the cap is not read at all: its
// block holds a note of its size (big_new_file_note).
Result<std::string> collect_working_diff(const std::string& repo,
                                         const std::vector<services::StatusEntry>& entries);

// A new file as it was when its diff was read.
struct FileStamp {
  bool present = false;
  std::uint64_t dev = 0, ino = 0, mode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What the scan showed of each path: the content a commit takes of it.
// Records "{content}\t{path}", NUL-separated, where the content is
// "{mode} {object}" as the index would hold it, "absent", "unsure" (the file
// changed while it was read), or for a new file whose bytes were not read
// (too big to show, or past the diff's cap) the file as found by its stat
// data: "unread {mode} {size} {mtime} {ctime} {inode}".
inline constexpr const char* kShownContent = "shown_content";
inline constexpr const char* kAbsent = "absent";
inline constexpr const char* kUnsure = "unsure";
// Content by path.
using Contents = std::unordered_map<std::string, std::string>;
// The content a commit would take of each of `paths` now (a nested
// repository's "lib/" as "lib"): hashed through a copy of the index, nothing
// written; those in `unread` only by their stat data.
Result<Contents> contents_now(const std::string& repo, const std::vector<std::string>& paths,
                              const std::unordered_set<std::string>& unread);
// The content each of `paths` has in the index file `index`.
Result<Contents> index_contents(const std::string& repo, const std::string& index,
                                const std::vector<std::string>& paths);
// A file whose bytes are not read, by its stat data.
std::string unread_content(const std::string& repo, const std::string& path);
bool is_unread_content(std::string_view content);
std::string shown_artifact(const std::vector<std::pair<std::string, std::string>>& shown);
Contents contents_from_artifact(std::string_view text);
// Each row's `shown` from the scan's record: a deletion row shows the path
// absent, whatever else is on disk under its name.
void attach_shown_contents(std::vector<FileItem>& rows,
                           const std::map<std::string, std::string>& vars);

// collect_working_diff's text and the tree's stat with what they rest on, so
// that a second reading of an unchanged tree takes them instead of diffing
// again.
struct WorkingDiff {
  std::string text;
  // What `text` leaves out of the tree's changes; none when it holds them all.
  std::shared_ptr<const DiffCut> cut;
  std::string stat;  // git diff HEAD --stat, trimmed
  std::vector<services::StatusEntry> entries;
  std::string head;  // HEAD's commit
  // Every path of a tracked entry (a rename's original too), in order.
  std::vector<std::pair<std::string, FileStamp>> tracked_files;
  // Every untracked entry, in order: those diffed, and those only measured
  // once the text reached the cap.
  std::vector<std::pair<std::string, FileStamp>> new_files;
  // False when a file changed too close to the reading for its times to tell
  // a later change apart.
  bool reusable = false;
  // What each entry's path (and a rename's original) holds as shown, in
  // entry order: kShownContent's records.
  std::vector<std::pair<std::string, std::string>> shown;
};

// collect_working_diff and the stat, reusing `earlier` when it read the same
// entries on the same HEAD and no file it read has changed since.
Result<WorkingDiff> read_working_diff(const std::string& repo,
                                      const std::vector<services::StatusEntry>& entries,
                                      const WorkingDiff* earlier = nullptr);

// The scan's artifact that says what its `diff` leaves out (cut_artifact):
// empty when the diff is whole.
inline constexpr const char* kDiffCut = "diff_cut";

// What the scan says of a repository whose HEAD names no commit yet.
inline constexpr const char* kNoCommitsYet =
    "This repository has no commits yet, so there is nothing to compare the changes with. "
    "Make its first commit with git, then run the flow again.";

// Why a scan of `repo` could only end refused, whatever the user approves:
// git is in the middle of an operation, or there is no commit yet. Said
// before the scan's approval asks anything; none when the scan can go on.
Result<std::optional<std::string>> scan_refusal(const std::string& repo);

// A size as people read it: "512 bytes", "58.6 KB", "300.0 MB".
std::string readable_size(std::uint64_t bytes);
// The line that stands for the diff of a new file of `size` bytes, too big
// to show: "Not shown: a new file of {readable_size}, too big to show (not
// read)."
std::string big_new_file_note(std::uint64_t size);
// Gives each new file of `items` that is too big to show (its diff holds the
// note above instead) its size; the others get none. Reads only the files'
// sizes.
void note_big_new_files(const std::string& repo, std::vector<FileItem>& items);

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
