/*
 * Runs the branches dialog's operations for one repository: branch_target gathers the workspace's
 * chosen base and probed forge, and the tasks work from that snapshot. The git work of a delete or
 * push runs on a background worker through runtime::background. Each then ends in
 * finish_branch_task, which writes the error and reloads the list only while the dialog still
 * shows the task's repository. A forced delete reads its merged head before its coroutine starts,
 * and the pull request's title and body come from the branch's commit subjects through
 * split_commit_message.
 */
#include "ui/state/branch_tasks.h"

#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "services/branches.h"
#include "services/commands.h"
#include "services/forge.h"
#include "services/process.h"
#include "services/release.h"
#include "ui/state/runs.h"

namespace quenlith::ui {

PrText split_commit_message(const std::string& subjects, const std::string& branch) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The <= makes the text after the last newline, or an empty input, be read once; start then
  // passes size() and the loop ends.
  while (start <= subjects.size()) {
    std::size_t end = subjects.find('\n', start);
    if (end == std::string::npos) end = subjects.size();
    std::string line = base::trim(std::string_view(subjects).substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  PrText out;
  // Example: "Fix a\n\nAdd b\n" gives the lines ["Fix a", "Add b"] and the title "Fix a"; blank or
  // empty input falls back to the branch name.
  out.title = lines.empty() ? branch : lines.front();
  // The body bullets every line, the title's too, and stays empty for a single commit.
  if (lines.size() >= 2) out.body = base::join(services::bullet_lines(lines), "\n");
  return out;
}

BranchTarget branch_target(const WorkspaceState& ws, const std::string& repo) {
  BranchTarget t;
  t.repo = repo;
  const auto& bases = ws.repo_bases.peek().base;
  // A repository with no chosen base keeps base_override empty, so the base is detected; one not
  // yet probed keeps a default Forge.
  if (auto it = bases.find(repo); it != bases.end()) t.base_override = it->second;
  const auto& statuses = ws.repo_status.peek();
  if (auto it = statuses.find(repo); it != statuses.end()) t.forge = it->second.forge;
  return t;
}

runtime::Task<> load_branches_task(BranchTarget target, std::uint64_t load, WorkspaceState ws) {
  co_await reload_branches_task(std::move(target.repo), std::move(target.base_override),
                                std::move(target.forge), load, std::move(ws));
}

namespace {

// The end of a delete or push: its error and the reload go to the dialog
// only while it still shows the task's repository.
void finish_branch_task(const BranchTarget& target, const std::string& name,
                        std::optional<std::string> error, const WorkspaceState& ws) {
  // The dialog has moved on: the busy mark is cleared only if it is still this branch's, so a mark
  // set for another branch stays.
  if (!branch_dialog_shows(ws, target.repo)) {
    if (ws.busy_branch.peek() == name) ws.busy_branch.set(std::nullopt);
    return;
  }
  // The error is set before busy_branch clears and the reload starts, so the dialog shows it with
  // the fresh list.
  if (error) ws.branch_error.set(std::move(error));
  ws.busy_branch.set(std::nullopt);
  reload_branches(ws, target.repo, target.base_override, target.forge);
}

runtime::Task<> run_delete(BranchTarget target, std::string name, std::string merged_head,
                           WorkspaceState ws) {
  // A previous operation's error is cleared before the new one starts.
  ws.branch_error.set(std::nullopt);
  auto job = [repo = target.repo, name, merged_head] {
    return services::delete_branch(repo, name, merged_head);
  };
  auto r = co_await runtime::background(job);
  finish_branch_task(target, name,
                     r.ok()
                         ? std::nullopt
                         : std::optional(base::format("Couldn't delete {}: {}", name, r.error())),
                     ws);
}

// The head a forced delete insists on: the one the dialog showed the branch
// merged at, read at the click (the task starts later, and a reload may have
// begun by then). None lets git decide.
std::string merged_head_shown(const WorkspaceState& ws, const BranchTarget& target,
                              const std::string& name) {
  if (!branch_dialog_shows(ws, target.repo)) return {};
  // The list may hold an error instead of rows; no head is insisted on then.
  const auto* rows = std::get_if<std::vector<services::BranchRow>>(&ws.branch_list.peek());
  if (!rows) return {};
  for (const auto& row : *rows) {
    // A branch not merged at its tip gives an empty head, as does a name missing from the rows.
    if (row.name == name) return row.merged_at_tip ? row.merged_head : std::string();
  }
  return {};
}

}  // namespace

runtime::Task<> delete_branch_task(BranchTarget target, std::string name, bool force,
                                   WorkspaceState ws) {
  // This function is not a coroutine, so the head is read now, at the click, before run_delete's
  // body runs.
  std::string merged_head = force ? merged_head_shown(ws, target, name) : std::string();
  return run_delete(std::move(target), std::move(name), std::move(merged_head), std::move(ws));
}

runtime::Task<> push_and_open_pr_task(BranchTarget target, std::string name, WorkspaceState ws) {
  ws.branch_error.set(std::nullopt);
  // The base is resolved first, on this task, so the worker and the refusal check use the same
  // name.
  const std::string base_branch = co_await base_branch_for(target.base_override, target.repo);
  auto job = [repo = target.repo, name, base_branch,
              forge = target.forge]() -> Result<std::string> {
    const std::string base_ref = services::resolve_base_ref(repo, base_branch);
    // Each subject cut as the release reading cuts it: one of 200 MB is
    // read past, never held.
    std::string subjects;
    const bool read = services::read_log_subjects(
        repo, base::format("{}..refs/heads/{}", base_ref, name), [&](std::string_view subject) {
          subjects.append(subject);
          subjects += '\n';
          return true;
        });
    // A failed subject read leaves the text empty, so the title falls back to the branch name and
    // the body stays empty.
    const PrText text = split_commit_message(read ? base::lossy_utf8(subjects) : "", name);
    // A text the forge's tool would refuse stops the click before the push.
    if (auto refused = services::pull_request_refusal(forge, base_branch, name, text.title)) {
      return err(*refused);
    }
    auto pushed = services::run_cli(repo, services::cmd::git_push_upstream(name));
    // A failed push stops before any pull request is opened.
    if (!pushed.ok()) return err(pushed.error());
    return services::open_pull_request(forge, repo, base_branch, name, text.title, text.body);
  };
  auto r = co_await runtime::background(job);
  finish_branch_task(target, name,
                     r.ok() ? std::nullopt
                            : std::optional(base::format("Couldn't open a pull request for {}: {}",
                                                         name, r.error())),
                     ws);
}

}  // namespace quenlith::ui
