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
  bool operator==(const DiffFile&) const = default;
};

std::vector<DiffFile> parse_unified_diff(std::string_view text);

// The path of a "--- " / "+++ " line (the text after those 4 bytes): cut at
// the first tab, then one leading "a/" or "b/" removed.
std::string diff_path(std::string_view rest);

// Closes the open hunk into the open file and the open file into `files`,
// leaving both empty. A hunk without a file is dropped.
void finish_diff_file(std::vector<DiffFile>& files, std::optional<DiffFile>& file,
                      std::optional<DiffHunk>& hunk);

}  // namespace quenlith::services
