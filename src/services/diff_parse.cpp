#include "services/diff_parse.h"

#include <utility>

namespace quenlith::services {

namespace {

bool begins(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool ends(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Paths from the rest of a "diff --git " line: "a/OLD b/NEW", or the whole
// rest for both when it holds no " b/".
void paths_from_git_header(std::string_view rest, DiffFile& file) {
  const std::size_t sep = rest.find(" b/");
  if (sep == std::string_view::npos) {
    file.old_path = std::string(rest);
    file.new_path = std::string(rest);
    return;
  }
  std::string_view old_path = rest.substr(0, sep);
  if (begins(old_path, "a/")) old_path.remove_prefix(2);
  file.old_path = std::string(old_path);
  file.new_path = std::string(rest.substr(sep + 3));
}

void handle_line(std::string_view line, std::vector<DiffFile>& files, std::optional<DiffFile>& file,
                 std::optional<DiffHunk>& hunk) {
  if (line.size() > 10 && begins(line, "diff --git ")) {
    finish_diff_file(files, file, hunk);
    file.emplace();
    paths_from_git_header(line.substr(11), *file);
    return;
  }
  if (line.size() > 12 && begins(line, "Binary files ") && ends(line, " differ")) {
    if (file) file->binary = true;
    return;
  }
  // Inside a hunk these are a removed "-- …" or an added "++ …" line, not
  // file headers: the next file always starts with "diff --git ".
  if (!hunk && begins(line, "--- ")) {
    if (file) file->old_path = diff_path(line.substr(4));
    return;
  }
  if (!hunk && begins(line, "+++ ")) {
    if (file) file->new_path = diff_path(line.substr(4));
    return;
  }
  if (begins(line, "@@ ")) {
    if (hunk && file) file->hunks.push_back(std::move(*hunk));
    hunk.emplace();
    hunk->header = std::string(line);
    return;
  }
  if (hunk && !line.empty()) {
    DiffLineKind kind;
    switch (line.front()) {
      case ' ':
        kind = DiffLineKind::Context;
        break;
      case '-':
        kind = DiffLineKind::Removed;
        break;
      case '+':
        kind = DiffLineKind::Added;
        break;
      default:
        return;  // "\ No newline at end of file" and the like
    }
    hunk->lines.push_back(DiffLine{kind, std::string(line.substr(1))});
  }
}

}  // namespace

std::string diff_path(std::string_view rest) {
  const std::size_t tab = rest.find('\t');
  if (tab != std::string_view::npos) rest = rest.substr(0, tab);
  if (begins(rest, "a/") || begins(rest, "b/")) rest.remove_prefix(2);
  return std::string(rest);
}

void finish_diff_file(std::vector<DiffFile>& files, std::optional<DiffFile>& file,
                      std::optional<DiffHunk>& hunk) {
  std::optional<DiffHunk> h = std::exchange(hunk, std::nullopt);
  std::optional<DiffFile> f = std::exchange(file, std::nullopt);
  if (!f) return;
  if (h) f->hunks.push_back(std::move(*h));
  files.push_back(std::move(*f));
}

std::vector<DiffFile> parse_unified_diff(std::string_view text) {
  std::vector<DiffFile> files;
  std::optional<DiffFile> file;
  std::optional<DiffHunk> hunk;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(line, files, file, hunk);
    start = next;
  }
  finish_diff_file(files, file, hunk);
  return files;
}

}  // namespace quenlith::services
