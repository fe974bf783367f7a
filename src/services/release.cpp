#include "services/release.h"

#include <algorithm>
#include <system_error>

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

std::vector<std::string> pr_refs_in_subjects(const std::vector<std::string>& subjects) {
  std::vector<std::string> refs;
  for (const auto& subject : subjects) {
    const std::size_t open = subject.rfind("(#");
    if (open == std::string::npos) continue;
    const std::size_t start = open + 2;
    const std::size_t close = subject.find(')', start);
    if (close == std::string::npos || close == start) continue;
    const std::string digits = subject.substr(start, close - start);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string ref = "#" + digits;
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
  }
  return refs;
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
  std::vector<std::string> subjects;
  if (auto r = run_cli(repo, cmd::git_log_subjects(range)); r.ok()) {
    for (const auto& line : base::split_lines(r.value())) {
      std::string subject = base::trim(line);
      if (!subject.empty()) subjects.push_back(std::move(subject));
    }
  }
  info.commits_since_tag = subjects.size();
  info.pr_refs = pr_refs_in_subjects(subjects);
  return info;
}

}  // namespace quenlith::services
