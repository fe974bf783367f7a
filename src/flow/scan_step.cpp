#include "flow/scan_step.h"

#include "base/text.h"
#include "flow/executor.h"
#include "services/commands.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using services::StatusEntry;

namespace {

bool is_untracked(const StatusEntry& e) { return base::trim(e.code) == "??"; }

std::vector<std::string> entry_paths(const std::vector<StatusEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

StepOutcome nothing_to_do() {
  const std::string text = "No changes in the working tree \xE2\x80\x94 nothing to commit.";
  StepDone d;
  d.summary = text;
  d.detail = text;
  d.nothing_to_do = true;
  return d;
}

// A clean tree: commits on this branch that the base has not got yet are
// offered for pushing, with their diff.
StepOutcome scan_clean_tree(const std::string& repo, const std::string& branch,
                            const RunState& state) {
  const std::string base_name = run_var(state, "base");
  if (base_name.empty() || base_name == branch) return nothing_to_do();
  // No branch name starts with "-"; such a text would reach git as an option.
  if (base_name.front() == '-') return nothing_to_do();

  const bool on_origin =
      services::run_cli(
          repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", base_name)))
          .ok();
  const std::string ref = on_origin ? format("origin/{}", base_name) : base_name;

  // Two dots count this branch's own commits; three dots diff from the merge
  // base, so newer commits on the base do not show up reversed.
  auto count = services::run_cli(repo, cmd::git_rev_list_count(format("{}..HEAD", ref)));
  const std::uint64_t n = count.ok() ? base::parse_count(count.value()) : 0;
  if (n == 0) return nothing_to_do();

  const std::string range = format("{}...HEAD", ref);
  auto stat = services::run_cli(repo, cmd::git_diff_stat(range));
  auto diff = services::run_cli_kept(repo, cmd::git_diff_unified(range));
  if (!diff.ok()) return outcome_from_message(diff.error());

  const std::string stat_text = stat.ok() ? stat.value() : std::string();
  const char* plural = n == 1 ? "" : "s";
  StepDone d;
  d.summary = format("{} commit{} already on {}, ready to push", n, plural, branch);
  d.detail = format("branch: {}\n\n{}\n\n{} commit{} ahead of {}, none pushed yet\n", branch,
                    stat_text, n, plural, base_name);
  d.artifacts = {{"branch", branch},   {"stat", stat_text}, {"diff", services::cap_output(*diff)},
                 {"commit_paths", ""}, {"file_notes", ""},  {"untracked", ""}};
  return d;
}

}  // namespace

std::vector<std::string> nul_separated(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string nul_joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\0';
    out += texts[i];
  }
  return out;
}

std::optional<std::string_view> folder_of(std::string_view path, const PathSet& folders) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (auto it = folders.find(path.substr(0, slash + 1)); it != folders.end()) return *it;
  }
  return std::nullopt;
}

Result<std::vector<StatusEntry>> working_tree_files(const std::string& repo) {
  return services::working_tree_status(repo);
}

Result<std::string> collect_working_diff(const std::string& repo,
                                         const std::vector<StatusEntry>& entries) {
  // Only what is shown is held: a huge diff costs no more than the cap.
  auto head = services::run_cli_kept(repo, cmd::git_diff_head_unified());
  if (!head.ok()) return err(head.error());
  services::KeptText diff = std::move(head.value());

  for (const auto& e : entries) {
    if (!is_untracked(e)) continue;
    if (diff.size >= services::kOutputCap) break;
    // Exit status 1 means "differences found"; the output is what we want.
    auto r = services::run_captured(repo, cmd::git_diff_no_index(e.path), services::kOutputKept);
    if (r.ok()) diff.append_output(r->out, r->out_size);
  }
  return services::cap_output(diff);
}

std::string file_note_line(const StatusEntry& entry) {
  return format("{}\t{}", entry.path, services::change_kind_from_status(entry));
}

std::string change_list_line(const StatusEntry& entry) {
  std::string kind = services::change_kind_from_status(entry);
  if (kind.size() < 9) kind.append(9 - kind.size(), ' ');
  return format("  {} {}", kind, base::readable_path(entry.path));
}

std::vector<StatusEntry> untracked_paths(const std::vector<StatusEntry>& entries) {
  std::vector<StatusEntry> out;
  for (const auto& e : entries) {
    if (is_untracked(e)) out.push_back(e);
  }
  return out;
}

std::vector<FileItem> file_items_from_status(const std::vector<StatusEntry>& entries) {
  std::vector<FileItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    items.push_back(FileItem{e.path, base::readable_path(e.path),
                             services::change_kind_from_status(e), true, e.orig_path});
  }
  return items;
}

FileNotes::FileNotes(const std::map<std::string, std::string>& vars) {
  auto it = vars.find("file_notes");
  if (it == vars.end()) return;
  // A path may hold a tab, a kind never does: the last tab ends the path.
  for (const auto& record : nul_separated(it->second)) {
    const std::size_t tab = record.rfind('\t');
    if (tab != std::string::npos) kinds_[record.substr(0, tab)].push_back(record.substr(tab + 1));
  }
}

std::string FileNotes::kind_of(const std::string& path) const { return kind_of(path, 0); }

std::string FileNotes::kind_of(const std::string& path, std::size_t occurrence) const {
  auto it = kinds_.find(path);
  if (it == kinds_.end()) return "modified";
  return occurrence < it->second.size() ? it->second[occurrence] : it->second.front();
}

std::string file_note_for_path(const std::map<std::string, std::string>& vars,
                               const std::string& path) {
  return FileNotes(vars).kind_of(path);
}

StepOutcome run_scan_changes(const std::string& repo, const RunState& state) {
  auto branch = services::current_branch(repo);
  if (!branch.ok()) return outcome_from_message(branch.error());
  auto listed = working_tree_files(repo);
  if (!listed.ok()) return outcome_from_message(listed.error());
  if (listed->empty()) return scan_clean_tree(repo, *branch, state);
  const auto& entries = *listed;

  auto stat = services::run_cli(repo, cmd::git_diff_head_stat());
  if (!stat.ok()) return outcome_from_message(stat.error());
  const std::string stat_text = base::trim(stat.value());
  auto diff = collect_working_diff(repo, entries);
  if (!diff.ok()) return outcome_from_message(diff.error());

  std::vector<std::string> notes, changes;
  for (const auto& e : entries) {
    notes.push_back(file_note_line(e));
    changes.push_back(change_list_line(e));
  }

  StepDone d;
  d.summary = format("{} file(s) changed on {}", entries.size(), *branch);
  d.detail = format("branch: {}\n\n{}\n\n{}\n", *branch, stat_text, base::join(changes, "\n"));
  d.artifacts = {
      {"branch", *branch},
      {"stat", stat_text},
      {"diff", diff.value()},
      {"commit_paths", nul_joined(entry_paths(entries))},
      {"file_notes", nul_joined(notes)},
      {"untracked", nul_joined(entry_paths(untracked_paths(entries)))},
  };
  d.files = file_items_from_status(entries);
  return d;
}

}  // namespace quenlith::flow
