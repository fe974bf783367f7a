/*
 * Builds a repository column's header and its base-branch dialog, along with the rules behind
 * them. primary_action and review_conflict work out the start button's label, tooltip and whether
 * it is enabled, from the repository's status, the selected flow and pull request, and the active
 * runs. repo_head combines these with whether this exact run is already active. The dialog is
 * opened by open_base_modal, edits base_input, and saves through store_base. store_base changes
 * repo_bases on screen at once, then updates repo_bases.json on the pool and posts the stored
 * record back to the interface thread.
 */
#include "ui/components/repo_head.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "runtime/component.h"
#include "services/release.h"
#include "ui/components/branches_panel.h"
#include "ui/components/flow_tabs.h"
#include "ui/components/forge_icon.h"
#include "ui/components/modal.h"
#include "ui/state/config_saves.h"
#include "ui/state/runs.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;

namespace {

// The flow whose button counts changed files, or commits ahead of the base.
constexpr const char* kCommitFlowId = "commit_and_pr";

// Example: plural(1, "file") is "1 file"; plural(0, "file") is "0 files".
std::string plural(std::uint64_t n, const char* noun) {
  return base::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

// A button that cannot be pressed, with a title saying why.
PrimaryAction disabled_action(std::string label, std::string title) {
  return PrimaryAction{std::move(label), std::move(title), false};
}

PrimaryAction no_pr_action(std::string title) {
  return disabled_action("No pull request", std::move(title));
}

// Example: with_again(true, "Start run") is "Start run again".
std::string with_again(bool started, const std::string& label) {
  return started ? base::format("{} again", label) : label;
}

PrimaryAction primary_action(const services::RepoStatus* status, std::uint64_t pending_probes,
                             const std::string& selected_flow, const std::string& selected_pr,
                             bool started) {
  // Only labels made by this helper gain " again"; disabled labels and the status-less "Start run"
  // never do.
  auto enabled = [started](const std::string& label) {
    return PrimaryAction{with_again(started, label), "", true};
  };
  // With no status yet, the button waits while probes are pending and otherwise offers a plain
  // start.
  if (!status) {
    if (pending_probes != 0) return disabled_action("Checking…", "Still reading this repository");
    return PrimaryAction{"Start run", "", true};
  }
  // In the commit flow, changed files come first ("Commit 3 files"). With a clean tree, commits
  // ahead of the base give "Push 2 commits & open PR", and zero of both disables the button.
  if (selected_flow == kCommitFlowId) {
    if (status->changed_files > 0) {
      return enabled("Commit " + plural(status->changed_files, "file"));
    }
    if (status->ahead_of_base == 0) {
      return disabled_action("Nothing to commit",
                             "The working tree is clean and the branch has nothing the base "
                             "branch does not — there is nothing for this flow to do");
    }
    return enabled("Push " + plural(status->ahead_of_base, "commit") + " & open PR");
  }
  if (selected_flow == kReviewFlowId) {
    // In the review flow the order is: the chosen pull request, then the branch's own, then
    // waiting on the forge, then a start when the lookup failed, and last no pull request.
    if (!selected_pr.empty()) return enabled("Review #" + selected_pr);
    if (status->current_pr) return enabled("Review #" + status->current_pr->number);
    // "No pull request" is the forge's word to say: until it has, nothing is
    // known; when it could not, the run asks it again and says what it hears.
    if (status->forge_pending) {
      return disabled_action("Checking…", "Still asking for this branch's pull request");
    }
    if (status->current_pr_error) return enabled("Start run");
    return no_pr_action(base::format("No open pull request for `{}`", status->branch));
  }
  return enabled("Start run");
}

// True only for the review flow, when a run of it on this repository is active for a different,
// non-empty pull request. A run on the same pull request, or with none, is not a conflict.
bool review_conflict(const ActiveRuns& active, const std::string& repo,
                     const std::string& selected_flow, const std::string& selected_pr) {
  if (selected_flow != kReviewFlowId) return false;
  return std::any_of(active.begin(), active.end(), [&](const auto& entry) {
    const flow::RunKey& k = entry.first;
    return k.repo == repo && k.flow_id == selected_flow && !k.pr.empty() && k.pr != selected_pr;
  });
}

// Leading blanks are trimmed first, so "  -x" is refused; any other text, blank included, passes.
std::optional<std::string> base_branch_refusal(const std::string& input) {
  if (!base::trim(input).starts_with('-')) return std::nullopt;
  return "A branch name can't start with \"-\" — git would read it as an option.";
}

// A value that is blank after trimming removes the repository's entry, so the header shows "Base:
// auto"; anything else is stored trimmed.
void set_repo_base(services::RepoBases& bases, const std::string& repo, const std::string& value) {
  std::string trimmed = base::trim(value);
  if (trimmed.empty()) {
    bases.base.erase(repo);
  } else {
    bases.base[repo] = std::move(trimmed);
  }
}

// A linear search of the repository list; an unknown path is shown as the path itself.
std::string repo_display(const std::vector<services::RepoEntry>& repos, const std::string& path) {
  for (const auto& r : repos) {
    if (r.path.string() == path) return r.display;
  }
  return path;
}

// The load id from begin_branch_load is handed to the task, and the previous error is cleared
// before the task is spawned.
void open_branches(const WorkspaceState& ws, const std::string& repo) {
  ws.branches_repo.set(repo);
  const std::uint64_t load = begin_branch_load(ws.branch_list);
  ws.branch_error.set(std::nullopt);
  ws.spawn(load_branches_task(branch_target(ws, repo), load, ws));
}

// Prefills the input with the stored base, or blank, and clears any old error before setting
// base_modal_repo, which is what makes the dialog draw.
void open_base_modal(const WorkspaceState& ws, const std::string& repo) {
  const auto& bases = ws.repo_bases.peek().base;
  auto it = bases.find(repo);
  ws.base_input.set(it == bases.end() ? std::string() : it->second);
  ws.base_error.set(std::nullopt);
  ws.base_modal_repo.set(repo);
}

void close_base_modal(const WorkspaceState& ws) { ws.base_modal_repo.set(std::nullopt); }

namespace {

// Made on repo_bases.json as it is then, on the pool (a large file would
// hold the window up). The map on screen keeps the change either way; a
// failed write keeps the dialog open to say why.
void store_base(const WorkspaceState& ws, const std::string& repo, const std::string& value) {
  // The on-screen map changes first, so the header shows the new base before the file is written;
  // with no scheduler, nothing is written.
  ws.repo_bases.update([&](services::RepoBases& b) { set_repo_base(b, repo, value); });
  runtime::Scheduler* scheduler = ws.spawn.scheduler();
  if (!scheduler) return;
  change_config_on_pool(*scheduler, "repo_bases.json", [scheduler, ws, repo, value]() mutable {
    // update_repo_bases returns both the record it stored and the result of the write.
    services::Updated<services::RepoBases> updated =
        services::update_repo_bases([&](services::RepoBases& b) { set_repo_base(b, repo, value); });
    // The result is copied out before updated is moved into the posted task, and is what
    // change_config_on_pool gets back.
    Result<void> saved = updated.saved;
    // The state is let go on the interface thread.
    scheduler->post([ws = std::move(ws), repo, updated = std::move(updated)]() mutable {
      // The stored record replaces the on-screen map whatever the dialog shows by now.
      ws.repo_bases.set(std::move(updated.record));
      // Only the dialog that asked is closed or told.
      if (ws.base_modal_repo.peek() != repo) return;
      if (!updated.saved.ok()) {
        ws.base_error.set(updated.saved.error());
        return;
      }
      ws.base_error.set(std::nullopt);
      ws.base_modal_repo.set(std::nullopt);
    });
    return saved;
  });
}

}  // namespace

// Empties the input as well and stores a blank, which removes the entry.
void clear_base_branch(const WorkspaceState& ws, const std::string& repo) {
  ws.base_input.set(std::string());
  store_base(ws, repo, "");
}

// A refused name is not saved; the dialog already shows the refusal and keeps Save disabled.
void save_base_branch(const WorkspaceState& ws, const std::string& repo) {
  const std::string input = ws.base_input.peek();
  if (base_branch_refusal(input)) return;
  store_base(ws, repo, input);
}

// The start button is disabled when primary_action says so, when another review conflicts, or when
// a run for this exact repository, flow and pull request is active. The conflict's tooltip
// replaces the action's.
Element repo_head(const WorkspaceState& ws, const std::string& repo, const flow::RunState& shown) {
  const RepoStatuses& statuses = ws.repo_status.get();
  auto it = statuses.find(repo);
  const services::RepoStatus* s = it == statuses.end() ? nullptr : &it->second;
  const std::string& flow_id = ws.selected_flow.get();
  const std::string& pr = ws.selected_pr.get();
  const ActiveRuns& active = ws.active_runs.get();
  const auto& bases = ws.repo_bases.get().base;
  const std::string display = repo_display(ws.repos.get(), repo);

  const PrimaryAction action =
      primary_action(s, ws.pending_probes.get(), flow_id, pr, shown.started);
  const bool conflict = review_conflict(active, repo, flow_id, pr);
  const bool running = active.contains(flow::RunKey{repo, flow_id, pr});
  auto base_it = bases.find(repo);

  Element release;
  // The release tag shows only for a repository that releases from here and has commits since its
  // tag.
  if (s && s->release.releases_here && s->release.commits_since_tag > 0) {
    const std::string text = "⬆ " + services::release_status_text(s->release);
    release = h("span", {cls("col-release"), runtime::attr("title", text)}, text);
  }
  return h(
      "div", {cls("col-head")},
      s ? runtime::component(ForgeIcon, ForgeIconProps{.forge = s->forge, .size = 16}) : Element{},
      h("div", {cls("col-head-main")},
        h("div", {cls("col-title"), runtime::attr("title", display)}, display),
        h("div", {cls("col-sub"), runtime::attr("title", repo)},
          s && !s->branch.empty()
              ? h("span", {cls("col-branch"), runtime::attr("title", s->branch)}, "⑂ " + s->branch)
              : Element{},
          std::move(release))),
      h("button",
        {cls("btn", "btn-ghost"),
         runtime::attr("title", "Local branches, and whether their pull request landed"),
         runtime::on_click([ws, repo] { open_branches(ws, repo); })},
        "Branches"),
      h("button",
        {cls("btn", "btn-ghost"),
         runtime::attr("title", "Which branch this repository's pull requests target"),
         runtime::on_click([ws, repo] { open_base_modal(ws, repo); })},
        base_it == bases.end() ? std::string("Base: auto") : "Base: " + base_it->second),
      h("button",
        {cls("btn", "btn-primary"), runtime::disabled(!action.enabled || conflict || running),
         runtime::attr("title", conflict ? "Another pull request review is already running for "
                                           "this repository — finish or cancel it first."
                                         : action.title),
         runtime::on_click([ws] { start_run(ws); })},
        running ? std::string("Running…") : action.label));
}

// Shows the pull-request link only when a started run has a record for every listed node with a
// status ordered after Awaiting, and has set pr_url. A node without a record keeps the footer
// hidden. With no nodes listed, only the start and pr_url matter.
Element run_footer(const std::vector<flow::RunNode>& nodes, const flow::RunState& shown) {
  if (!shown.started) return Element{};
  for (const auto& n : nodes) {
    auto it = shown.nodes.find(n.id);
    if (it == shown.nodes.end() || it->second.status <= flow::NodeStatus::Awaiting) {
      return Element{};
    }
  }
  auto url = shown.vars.find("pr_url");
  if (url == shown.vars.end()) return Element{};
  return h(
      "div", {cls("footer", "footer-ok")},
      h("a",
        {cls("footer-link"), runtime::attr("href", url->second), runtime::attr("target", "_blank")},
        url->second));
}

Element base_branch_dialog(const WorkspaceState& ws) {
  const std::optional<std::string>& open = ws.base_modal_repo.get();
  if (!open) return Element{};
  const std::string repo = *open;
  const std::string display = repo_display(ws.repos.get(), repo);
  // The refusal is worked out from the current input on each draw; it both shows its text and
  // disables Save.
  const std::optional<std::string> refusal = base_branch_refusal(ws.base_input.get());
  auto close = [ws] { close_base_modal(ws); };
  return h(
      "div", {cls("modal-backdrop"), runtime::on_click(close)},
      h("div", {cls("modal"), stop_click()},
        h("div", {cls("modal-head")}, h("span", {}, "Base branch — " + display),
          h("button", {cls("modal-close"), runtime::on_click(close)}, "×")),
        h("div", {cls("modal-body")},
          h("label", {cls("field")}, h("span", {}, "Target branch"),
            h("input",
              {runtime::value(ws.base_input.get()),
               runtime::attr("placeholder", "auto-detected (origin/HEAD, then main, then master)"),
               runtime::on_input([ws](const runtime::Event& e) { ws.base_input.set(e.value); }),
               // Enter saves, as the button does.
               runtime::on("keydown",
                           [ws, repo](const runtime::Event& e) {
                             // The keydown's value is written back before saving, because
                             // save_base_branch reads the text from base_input.
                             if (e.key != "Enter") return;
                             ws.base_input.set(e.value);
                             save_base_branch(ws, repo);
                           })})),
          h("p", {cls("field-note")},
            "Where this repository's pull requests go. Leave empty to let Quenlith detect it — "
            "set this only when a repository's pull requests target something other than its "
            "default branch, e.g. \"develop\"."),
          refusal ? h("div", {cls("pr-list-error")}, *refusal) : Element{},
          ws.base_error.get() ? h("div", {cls("pr-list-error")}, *ws.base_error.get()) : Element{},
          h("div", {cls("field-row")},
            h("button",
              {cls("btn"), runtime::on_click([ws, repo] { clear_base_branch(ws, repo); })},
              "Clear (use auto-detection)"),
            h("button",
              {cls("btn", "btn-primary"), runtime::disabled(refusal.has_value()),
               runtime::on_click([ws, repo] { save_base_branch(ws, repo); })},
              "Save")))));
}

}  // namespace quenlith::ui
