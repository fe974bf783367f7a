/*
 * Reads git's unified diff into DiffFile records in one pass over its lines. parse_unified_diff
 * cuts the text at each newline, drops a CR just before it, and hands every line to handle_line,
 * which shares the open file and the open hunk with finish_diff_file through two optionals. A
 * "diff --git " line closes whatever is open and starts a new file. "---", "+++", "rename" and
 * note lines change that file only while no hunk is open, "@@ " starts a hunk, and marked lines
 * inside a hunk become DiffLines. Quoted paths are split by split_quoted_pair and decoded by
 * unquote_git_path.
 */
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

std::string strip_prefix(std::string path, std::string_view prefix) {
  if (begins(path, prefix)) path.erase(0, prefix.size());
  return path;
}

// Paths from the rest of a "diff --git " line: "a/OLD b/NEW", either side
// quoted when git quoted it, or the whole rest for both when it holds no " b/".
void paths_from_git_header(std::string_view rest, DiffFile& file) {
  // Taken when at least one side is quoted; the "a/" and "b/" come off after unquoting, so a
  // quoted "\"a/x\"" loses its "a/" too.
  if (auto pair = split_quoted_pair(rest, " ")) {
    file.old_path = strip_prefix(unquote_git_path(pair->first), "a/");
    file.new_path = strip_prefix(unquote_git_path(pair->second), "b/");
    return;
  }
  // Both sides are bare, so the first " b/" splits them: "a/x y b/x y" gives "x y" for both.
  const std::size_t sep = rest.find(" b/");
  // With no " b/", both paths get the whole text, "a/" included; a later "---", "+++" or "rename"
  // line can still replace them.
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
  // The note, like the header lines below, counts only before the file's first hunk; with no open
  // file it is dropped.
  if (!hunk && begins(line, kDiffNotePrefix)) {
    if (file) file->note = std::string(line);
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
  // A rename without content changes has no "---"/"+++" lines; these name
  // both sides exactly, without prefixes.
  if (!hunk && begins(line, "rename from ")) {
    if (file) file->old_path = unquote_git_path(line.substr(12));
    return;
  }
  if (!hunk && begins(line, "rename to ")) {
    if (file) file->new_path = unquote_git_path(line.substr(10));
    return;
  }
  if (begins(line, "@@ ")) {
    // The previous hunk goes into the open file; with no file open it is replaced and lost.
    if (hunk && file) file->hunks.push_back(std::move(*hunk));
    hunk.emplace();
    hunk->header = std::string(line);
    return;
  }
  // An empty line inside a hunk is ignored, and so is any line outside a hunk that matched nothing
  // above.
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
    // Stored without its marker: "+int x;" becomes an Added line with the text "int x;".
    hunk->lines.push_back(DiffLine{kind, std::string(line.substr(1))});
  }
}

}  // namespace

std::string diff_path(std::string_view rest) {
  // The cut comes before unquoting because a tab inside a quoted name is written as \t, so the
  // first raw tab ends the name: "a/x.c\tmore" gives "x.c".
  const std::size_t tab = rest.find('\t');
  if (tab != std::string_view::npos) rest = rest.substr(0, tab);
  std::string path = unquote_git_path(rest);
  if (begins(path, "a/") || begins(path, "b/")) path.erase(0, 2);
  return path;
}

std::string unquote_git_path(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::string(q);
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const char c = q[i];
    // A backslash just before the closing quote has nothing to escape and is kept as it is.
    if (c != '\\' || i + 2 >= q.size()) {
      out.push_back(c);
      continue;
    }
    const char e = q[++i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // Three octal digits make one byte: "\303" gives 3*64 + 0*8 + 3 = 195. Fewer digits fall
        // to the branch below.
        if (e >= '0' && e <= '7' && i + 2 < q.size() && q[i + 1] >= '0' && q[i + 1] <= '7' &&
            q[i + 2] >= '0' && q[i + 2] <= '7') {
          const int v = (e - '0') * 64 + (q[i + 1] - '0') * 8 + (q[i + 2] - '0');
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          // Any other escape is kept with its backslash, so "\q" stays "\q".
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return out;
}

std::size_t quoted_path_length(std::string_view s) {
  // Starts after the opening quote. A backslash skips the next byte, so an escaped quote does not
  // close the path: "\"x\" rest" gives 3.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

std::optional<std::pair<std::string_view, std::string_view>> split_quoted_pair(
    std::string_view text, std::string_view sep) {
  if (!text.empty() && text.front() == '"') {
    const std::size_t len = quoted_path_length(text);
    if (len && text.substr(len).starts_with(sep)) {
      return std::pair{text.substr(0, len), text.substr(len + sep.size())};
    }
    return std::nullopt;
  }
  if (text.size() < 2 || text.back() != '"') return std::nullopt;
  // An unquoted old name and a quoted new one: the new name is the quoted
  // text that runs to the end.
  const std::string needle = std::string(sep) + '"';
  // Each sep-plus-quote is tried from the left until the tail is exactly one closed quoted path.
  // With sep " " and the text a "b "c", the tail after the first space closes after 4 of its 6
  // bytes. The tail after the second space, "c", fits, which leaves a "b as the old side.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const std::string_view tail = text.substr(at + sep.size());
    if (quoted_path_length(tail) == tail.size()) return std::pair{text.substr(0, at), tail};
  }
  return std::nullopt;
}

void finish_diff_file(std::vector<DiffFile>& files, std::optional<DiffFile>& file,
                      std::optional<DiffHunk>& hunk) {
  // Both are emptied even when no file is open, so a hunk without a file is dropped here.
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
    // A CR is dropped only before a newline: "x\r\n" gives "x", but a final "x\r" with no newline
    // keeps its CR.
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(line, files, file, hunk);
    start = next;
  }
  // Stores the last file, which no later "diff --git " line closed.
  finish_diff_file(files, file, hunk);
  return files;
}

}  // namespace quenlith::services
