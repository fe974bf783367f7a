#include "services/git.h"

#include "base/text.h"
#include "services/diff_parse.h"

namespace quenlith::services {

using base::format;

std::optional<std::string> origin_url(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_remote_origin_url());
  if (!r.ok()) return std::nullopt;
  std::string url = base::trim(r.value());
  if (url.empty()) return std::nullopt;
  return url;
}

bool ref_exists(const fs::path& repo, const std::string& ref) {
  return run_cli(repo, cmd::git_rev_parse_verify(ref)).ok();
}

Result<std::string> current_branch(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_branch_show_current());
  if (!r.ok()) return r;
  return base::trim(r.value());
}

Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_status_porcelain());
  if (!r.ok()) return err(r.error());
  std::vector<StatusEntry> entries;
  for (const auto& line : base::split_lines(r.value())) {
    if (auto e = parse_status_line(line)) entries.push_back(std::move(*e));
  }
  return entries;
}

Result<std::string> short_head_sha(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_rev_parse_short_head());
  if (!r.ok()) return r;
  return base::trim(r.value());
}

DefaultBase default_base_branch(const fs::path& repo) {
  if (auto r = run_cli(repo, cmd::git_symbolic_ref_origin_head()); r.ok()) {
    const std::string out = base::trim(r.value());
    if (out.size() > 7 && base::starts_with(out, "origin/")) {
      return {out.substr(7), "origin/HEAD"};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", name)))
            .ok()) {
      return {name, format("origin/{} exists", name)};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/heads/{}", name))).ok()) {
      return {name, format("local {}, no remote ref", name)};
    }
  }
  return {"master", "fallback default"};
}

std::optional<StatusEntry> parse_status_line(std::string_view line) {
  if (line.size() <= 3) return std::nullopt;
  StatusEntry e;
  e.code = std::string(line.substr(0, 2));
  std::string_view rest = line.substr(3);
  // git quotes unusual names; " -> " splits a rename only outside quotes.
  std::string_view first = rest;
  std::string_view second;
  bool renamed = false;
  if (auto pair = split_quoted_pair(rest, " -> ")) {
    std::tie(first, second) = *pair;
    renamed = true;
  } else if (rest.empty() || (rest.front() != '"' && rest.back() != '"')) {
    const std::size_t at = rest.rfind(" -> ");
    if (at != std::string_view::npos) {
      first = rest.substr(0, at);
      second = rest.substr(at + 4);
      renamed = true;
    }
  }
  if (renamed) {
    e.orig_path = unquote_git_path(base::trim_view(first));
    e.path = unquote_git_path(base::trim_view(second));
  } else {
    e.path = unquote_git_path(base::trim_view(rest));
  }
  return e;
}

std::string change_kind_from_status(const StatusEntry& entry) {
  const std::string code = base::trim(entry.code);
  if (code == "??") return "new";
  if (base::contains(code, "D")) return "deleted";
  if (base::contains(code, "R")) return "renamed";
  if (base::contains(code, "A")) return "added";
  return "modified";
}

bool is_protected_branch(std::string_view branch) {
  const std::string name = base::to_lower(base::trim_view(branch));
  return name == "main" || name == "master" || name == "trunk" || name == "develop" ||
         name == "default";
}

}  // namespace quenlith::services
