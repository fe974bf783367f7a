#include "services/release.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/text.h"
#include "services/commands.h"
#include "services/process.h"

namespace quenlith::services {

using base::format;

bool has_release_pipeline(const std::filesystem::path& repo, bool has_tag) {
  if (has_tag) return true;
  for (const char* rel : kReleasePipelineFiles) {
    // Anything at the path counts, a folder included; a path that cannot be
    // read counts as missing.
    std::error_code ec;
    if (std::filesystem::exists(repo / rel, ec) && !ec) return true;
  }
  return false;
}

namespace {

// "#digits" from the last "(#digits)" of a subject; none when that last "(#"
// is not followed by digits and a ")".
std::optional<std::string_view> pr_ref_of(std::string_view subject) {
  const std::size_t open = subject.rfind("(#");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + 1;  // keeps the "#"
  const std::size_t close = subject.find(')', start + 1);
  if (close == std::string_view::npos || close == start + 1) return std::nullopt;
  const std::string_view ref = subject.substr(start, close - start);
  if (!std::all_of(ref.begin() + 1, ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return ref;
}

// The references in order of first appearance, with a set beside the list so
// a long history costs one lookup per subject.
class RefCollector {
 public:
  void add(std::string_view subject) {
    const auto ref = pr_ref_of(subject);
    if (!ref) return;
    if (seen_.emplace(*ref).second) refs_.emplace_back(*ref);
  }
  std::vector<std::string> take() { return std::move(refs_); }

 private:
  std::vector<std::string> refs_;
  std::unordered_set<std::string> seen_;
};

// A line of git's output that counts as a subject: not white space only.
// Almost every subject starts with a printable ASCII byte.
bool is_subject(std::string_view line) {
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) break;
    if (b != ' ' && (b < '\t' || b > '\r')) return true;
  }
  return !base::is_blank(line);
}

}  // namespace

std::vector<std::string> pr_refs_in_subjects(const std::vector<std::string>& subjects) {
  RefCollector refs;
  for (const auto& subject : subjects) refs.add(subject);
  return refs.take();
}

std::string release_status_text(const ReleaseInfo& info) {
  if (!info.releases_here) return "not released from here";
  const std::uint64_t n = info.commits_since_tag;
  if (n == 0) return info.last_tag ? format("released at {}", *info.last_tag) : "never released";
  const char* plural = n == 1 ? "" : "s";
  std::string text = info.last_tag ? format("{} commit{} since {}", n, plural, *info.last_tag)
                                   : format("{} commit{}, never tagged", n, plural);
  if (!info.pr_refs.empty()) text = format("{} ({})", text, base::join(info.pr_refs, ", "));
  return text;
}

ReleaseInfo read_release_info(const std::filesystem::path& repo, const std::string& base) {
  const std::string remote_base = "origin/" + base;
  ReleaseInfo info;
  if (auto r = run_cli(repo, cmd::git_describe_tags(remote_base)); r.ok()) {
    std::string tag = base::trim(r.value());
    if (!tag.empty()) info.last_tag = std::move(tag);
  }
  info.releases_here = has_release_pipeline(repo, info.last_tag.has_value());
  if (!info.releases_here) return ReleaseInfo{};

  const std::string range = info.last_tag ? *info.last_tag + ".." + remote_base : remote_base;
  // The output is held once, as printed, and read in place: a history of
  // 100,000 commits is one string, not four copies of it. White space at
  // either end never changes a reference, so lines are not trimmed.
  const auto log = run_captured(repo, cmd::git_log_subjects(range));
  if (log.ok() && log->code == 0) {
    RefCollector refs;
    std::string_view rest = log->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!is_subject(line)) continue;
      ++info.commits_since_tag;
      refs.add(line);
    }
    info.pr_refs = refs.take();
  }
  return info;
}

}  // namespace quenlith::services
