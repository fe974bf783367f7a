#include "flow/diff_cut.h"

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "flow/scan_step.h"
#include "services/commands.h"
#include "services/diff_parse.h"

namespace quenlith::flow {

namespace {

constexpr std::string_view kBlockStart = "diff --git ";

// The path a block stands for: a deleted file's old one, else its new one.
std::string block_path(const services::DiffFile& file) {
  return file.new_path.empty() || file.new_path == "/dev/null" ? file.old_path : file.new_path;
}

}  // namespace

std::shared_ptr<const DiffCut> diff_cut(const services::KeptText& diff,
                                        const std::vector<std::string>& paths, UnreadFiles unread) {
  if (diff.size <= services::kOutputCap && unread.files == 0) return nullptr;
  std::string_view shown = base::cut_at_char_boundary(diff.text, services::kOutputCap);
  auto cut = std::make_shared<DiffCut>();
  cut->shown = shown.size();
  cut->total = diff.size;
  cut->unread_files = unread.files;
  cut->unread_bytes = unread.bytes;

  // Only whole lines name a file: a "+++ /dev/nu" or "+++ b/pa" cut short
  // would name another.
  const std::size_t nl = shown.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::string_view whole = shown.substr(0, line_start);
  // The line the cut falls in, with the few bytes kept past the cut: when it
  // is a block's first line, nothing of that file is shown, not even its name
  // whole. ("di" starts no other line git prints in a diff.)
  std::string_view cut_line = std::string_view(diff.text).substr(line_start);
  cut_line = cut_line.substr(0, cut_line.find('\n'));
  const bool between = shown.size() == diff.text.size() || cut_line.starts_with(kBlockStart) ||
                       (cut_line.size() >= 2 && kBlockStart.starts_with(cut_line));
  const auto files = services::parse_unified_diff(whole);
  std::unordered_set<std::string> seen;
  for (const auto& f : files) seen.insert(block_path(f));
  if (!files.empty() && !between) cut->cut_file = block_path(files.back());

  std::unordered_set<std::string_view> listed;
  listed.reserve(paths.size());
  cut->not_shown.reserve(paths.size() > seen.size() ? paths.size() - seen.size() : 0);
  for (const auto& path : paths) {
    if (seen.contains(path) || !listed.insert(path).second) continue;
    cut->not_shown.push_back(path);
  }
  return cut;
}

std::shared_ptr<const DiffCut> range_diff_cut(const std::string& repo, const std::string& range,
                                              const services::KeptText& diff) {
  if (diff.size <= services::kOutputCap) return nullptr;
  // In the diff's own order, byte for byte as its blocks name them.
  auto names = services::run_cli_raw(repo, services::cmd::git_diff_names(range));
  return diff_cut(diff, nul_separated(names.ok() ? *names : std::string()));
}

namespace {

// The most file names a model is given for the files it does not see.
constexpr std::size_t kMaxNamesForModel = 200;

std::uint64_t number_of(std::string_view text) {
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::string plural(std::uint64_t n, const char* word) {
  return base::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::string cut_artifact(const DiffCut* cut) {
  if (!cut) return {};
  std::string out;
  for (const std::uint64_t n : {cut->shown, cut->total, cut->unread_files, cut->unread_bytes}) {
    out += std::to_string(n);
    out += '\0';
  }
  out += cut->cut_file;
  for (const auto& path : cut->not_shown) {
    out += '\0';
    out += path;
  }
  return out;
}

std::shared_ptr<const DiffCut> cut_from_artifact(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 5) return nullptr;
  auto cut = std::make_shared<DiffCut>();
  cut->shown = number_of(fields[0]);
  cut->total = number_of(fields[1]);
  cut->unread_files = number_of(fields[2]);
  cut->unread_bytes = number_of(fields[3]);
  cut->cut_file = std::string(fields[4]);
  for (std::size_t i = 5; i < fields.size(); ++i) {
    if (!fields[i].empty()) cut->not_shown.emplace_back(fields[i]);
  }
  return cut;
}

void mark_unseen_rows(std::vector<FileItem>& rows, const DiffCut* cut, std::string_view diff) {
  for (auto& row : rows) row.unseen.clear();
  std::unordered_set<std::string> left_out;
  if (cut) left_out.insert(cut->not_shown.begin(), cut->not_shown.end());
  // A file too big to show was never read, wherever it stands in the diff.
  for (const auto& file : services::parse_unified_diff(diff)) {
    if (!file.note.empty()) left_out.insert(block_path(file));
  }
  for (auto& row : rows) {
    if (left_out.contains(row.path)) {
      row.unseen = "diff not shown";
    } else if (cut && !cut->cut_file.empty() && row.path == cut->cut_file) {
      row.unseen = "diff cut off";
    }
  }
}

std::string cut_note_for_model(const DiffCut* cut) {
  if (!cut) return {};
  std::string note = "The diff below is cut: you see ";
  note += cut->shown < cut->total
              ? base::format("only its first {} of {} bytes", cut->shown, cut->total)
              : base::format("its first {} bytes", cut->shown);
  if (cut->unread_files > 0) {
    note += base::format(", and {} ({}) {} not read at all", plural(cut->unread_files, "new file"),
                         readable_size(cut->unread_bytes), cut->unread_files == 1 ? "was" : "were");
  }
  note += ".";
  if (!cut->cut_file.empty()) {
    note += base::format(" {} is cut off partway.", base::readable_path(cut->cut_file));
  }
  if (!cut->not_shown.empty()) {
    const std::size_t n = cut->not_shown.size();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n && i < kMaxNamesForModel; ++i) {
      names.push_back(base::readable_path(cut->not_shown[i]));
    }
    note += base::format(" Changed too, but not shown at all ({}): {}", plural(n, "file"),
                         base::join(names, ", "));
    if (n > names.size()) note += base::format(" and {} more", n - names.size());
    note += ".";
  }
  return note +
         " Speak only of what you see; do not describe what is not shown as if you had read it.";
}

}  // namespace quenlith::flow
