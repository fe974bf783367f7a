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
  const auto& refs = info.pr_refs;
  if (refs.size() > kShownPrRefs) {
    const std::vector<std::string> first(refs.begin(), refs.begin() + kShownPrRefs);
    text = format("{} ({} and {} more)", text, base::join(first, ", "), refs.size() - kShownPrRefs);
  } else if (!refs.empty()) {
    text = format("{} ({})", text, base::join(refs, ", "));
  }
  return text;
}

bool read_log_subjects(const std::filesystem::path& repo, const std::string& range,
                       const std::function<bool(std::string_view)>& on_subject) {
  std::string line;
  bool cut = false;  // the rest of this line is read past
  bool go_on = true;
  const auto read = run_reading_out(repo, cmd::git_log_subjects(range), [&](std::string_view data) {
    while (!data.empty() && go_on) {
      const std::size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (!cut) {
        line.append(part.substr(0, kSubjectKept - line.size()));
        cut = line.size() == kSubjectKept;
      }
      if (nl == std::string_view::npos) break;
      go_on = on_subject(line);
      line.clear();
      cut = false;
      data.remove_prefix(nl + 1);
    }
    return go_on;
  });
  // A stop of ours ends the log early: what came is what was asked for.
  if (!go_on) return true;
  if (!read.ok() || read->code != 0) return false;
  if (!line.empty()) (void)on_subject(line);
  return true;
}

ReleaseInfo read_release_info(const std::filesystem::path& repo, const std::string& base) {
  // In full: a tag or a local branch named "origin/main" must not stand in
  // for origin's branch, nor a branch for the tag named after it.
  const std::string remote_base = "refs/remotes/origin/" + base;
  ReleaseInfo info;
  if (auto r = run_cli(repo, cmd::git_describe_tags(remote_base)); r.ok()) {
    std::string tag = base::trim(r.value());
    if (!tag.empty()) info.last_tag = std::move(tag);
  }
  info.releases_here = has_release_pipeline(repo, info.last_tag.has_value());
  if (!info.releases_here) return ReleaseInfo{};

  const std::string range =
      info.last_tag ? "refs/tags/" + *info.last_tag + ".." + remote_base : remote_base;
  // Read as it comes, a subject at a time: a history of 100,000 commits or
  // one subject of 200 MB costs no more than its longest kept subject. White
  // space at either end never changes a reference, so lines are not trimmed.
  RefCollector refs;
  std::uint64_t count = 0;
  const bool read = read_log_subjects(repo, range, [&](std::string_view line) {
    if (!is_subject(line)) return true;
    ++count;
    refs.add(line);
    return true;
  });
  if (read) {
    info.commits_since_tag = count;
    info.pr_refs = refs.take();
  }
  return info;
}

}  // namespace quenlith::services
