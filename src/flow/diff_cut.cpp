#include "flow/diff_cut.h"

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
                                        const std::vector<std::string>& paths) {
  if (diff.size <= services::kOutputCap) return nullptr;
  std::string_view shown = base::cut_at_char_boundary(diff.text, services::kOutputCap);
  auto cut = std::make_shared<DiffCut>();
  cut->shown = shown.size();
  cut->total = diff.size;

  // A block whose first line is cut shows nothing of its file, not even its
  // name whole. ("diff" starts no other line git prints in a diff.)
  std::string_view whole = shown;
  const std::size_t nl = shown.rfind('\n');
  const std::string_view last_line = shown.substr(nl == std::string_view::npos ? 0 : nl + 1);
  if (last_line.starts_with(kBlockStart) ||
      (last_line.size() >= 4 && kBlockStart.starts_with(last_line))) {
    whole = shown.substr(0, shown.size() - last_line.size());
  }
  const auto files = services::parse_unified_diff(whole);
  std::unordered_set<std::string> seen;
  for (const auto& f : files) seen.insert(block_path(f));
  // The cut falls inside the last block unless the next one starts right there.
  const std::string_view rest = std::string_view(diff.text).substr(shown.size());
  const bool between =
      whole.size() < shown.size() || (shown.ends_with('\n') && rest.starts_with("diff"));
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

}  // namespace quenlith::flow
