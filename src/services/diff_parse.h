#pragma once

// The unified diff that git prints, read into files, hunks and lines for the
// diff view. One pass, no look-ahead, no counting of hunk lengths; text that
// is not understood is skipped, so parsing never fails.
//
// Depends on the standard library only, so the fuzzer can build it alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlith::services {

enum class DiffLineKind : std::uint8_t {
  Added = 0,    // the line began with "+"
  Removed = 1,  // "-"
  Context = 2,  // " "
};

struct DiffLine {
  DiffLineKind kind = DiffLineKind::Context;
  std::string text;  // without its marker and its line end
  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  std::string header;  // the whole "@@ " line
  std::vector<DiffLine> lines;
  bool operator==(const DiffHunk&) const = default;
};

struct DiffFile {
  std::string old_path;  // "/dev/null" for a created file
  std::string new_path;  // "/dev/null" for a deleted file
  std::vector<DiffHunk> hunks;
  bool binary = false;  // "Binary files ... differ" was seen
  // Our line that stands for the file's content, which was not read (a new
  // file too big to show); empty for none.
  std::string note;
  bool operator==(const DiffFile&) const = default;
};

// How our note in a file's headers starts: no line git prints there does.
inline constexpr std::string_view kDiffNotePrefix = "Not shown: ";

std::vector<DiffFile> parse_unified_diff(std::string_view text);

// The path of a "--- " / "+++ " line (the text after those 4 bytes): cut at
// the first tab, unquoted when git quoted it, then one leading "a/" or "b/"
// removed.
std::string diff_path(std::string_view rest);

// Undoes git's C-style quoting of a path ("\"caf\\303\\251.txt\"" -> "café.txt").
// A path that does not start and end with a quote is returned unchanged.
std::string unquote_git_path(std::string_view quoted);

// The length of the quoted path that starts at text[0] == '"', closing quote
// included; 0 when it never closes.
std::size_t quoted_path_length(std::string_view text);

// "OLD{sep}NEW" where git quoted at least one side: the two sides, still
// quoted. None when the text starts or ends with no quote, or when no split
// leaves one whole quoted path on the quoted side.
std::optional<std::pair<std::string_view, std::string_view>> split_quoted_pair(
    std::string_view text, std::string_view sep);

// Closes the open hunk into the open file and the open file into `files`,
// leaving both empty. A hunk without a file is dropped.
void finish_diff_file(std::vector<DiffFile>& files, std::optional<DiffFile>& file,
                      std::optional<DiffHunk>& hunk);

}  // namespace quenlith::services
