/*
 * Builds the Workspace's state in two ways that fill the same fields. make_workspace_state fills
 * every signal directly from what it is handed. use_workspace_state creates them through hooks in
 * the Workspace's hook order and reads the flow book, per-repository flows, bases and layout on
 * the first render. default_run_services binds the run services to the real executor, probe and
 * git. show_found_repos hands in the scan's repositories once the folder has been looked through.
 */
#include "ui/state/workspace_state.h"

#include <utility>

#include "flow/executor.h"
#include "services/git.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {

// Each lambda forwards to the real call. read_branch turns a failed read into the empty text, the
// same value it gives for no branch, so callers handle both as one case.
RunServices default_run_services() {
  RunServices s;
  s.run_step = [](const flow::RunNode& node, const std::string& repo,
                  const services::LlmConfig& llm, const flow::RunState& state,
                  const flow::OutputSink& sink) {
    return flow::run_step(node, repo, llm, state, sink);
  };
  s.probe = [](const std::string& repo) { return services::probe_repo(repo); };
  s.read_branch = [](const std::string& repo) {
    auto branch = services::current_branch(repo);
    return branch.ok() ? std::move(*branch) : std::string();
  };
  s.window_in_front = [] { return true; };
  s.show_notification = [](const std::string&, const std::string&) {};
  return s;
}

// Returns the id of the first flow whose validation reports nothing. With an empty book, or none
// valid, it returns the empty text, so no flow starts selected.
std::string first_runnable_flow(const std::vector<flow::FlowDef>& book) {
  for (const auto& f : book) {
    if (flow::validate_flow(f).empty()) return f.id;
  }
  return {};
}

WorkspaceState make_workspace_state(std::vector<services::RepoEntry> repos,
                                    std::vector<flow::FlowDef> book,
                                    runtime::Signal<services::LlmConfig> settings,
                                    runtime::Spawn spawn, RunServices services) {
  // Taken before `book` is moved into its signal below, as the moved-from vector could no longer
  // be read.
  std::string first = first_runnable_flow(book);
  // One default Layout feeds the layout signal and both widths, so the widths start equal to its
  // fields.
  const services::Layout layout;
  // Built from `repos` before `repos` is moved into its signal; every row starts unprobed.
  SidebarRows rows = SidebarRows::for_repos(repos);
  return WorkspaceState{
      .repos = runtime::Signal<std::vector<services::RepoEntry>>(std::move(repos)),
      .repo_status = runtime::Signal<RepoStatuses>(),
      .pending_probes = runtime::Signal<std::uint64_t>(0),
      .auto_selected = runtime::Signal<bool>(false),
      .runs = runtime::Signal<Runs>(),
      .selected_repo = runtime::Signal<std::optional<std::string>>(),
      .flow_book = runtime::Signal<std::vector<flow::FlowDef>>(std::move(book)),
      .selected_flow = runtime::Signal<std::string>(std::move(first)),
      .selected_pr = runtime::Signal<std::string>(),
      .selected_node = runtime::Signal<std::string>(),
      .active_runs = runtime::Signal<ActiveRuns>(),
      .show_settings = runtime::Signal<bool>(false),
      .show_setup = runtime::Signal<bool>(false),
      .repo_flows = runtime::Signal<services::RepoFlows>(),
      .hide_target = runtime::Signal<std::optional<HideTarget>>(),
      .branches_repo = runtime::Signal<std::optional<std::string>>(),
      .branch_list = runtime::Signal<BranchList>(BranchListLoading{}),
      .repo_bases = runtime::Signal<services::RepoBases>(),
      .branch_error = runtime::Signal<std::optional<std::string>>(),
      .busy_branch = runtime::Signal<std::optional<std::string>>(),
      .base_modal_repo = runtime::Signal<std::optional<std::string>>(),
      .base_input = runtime::Signal<std::string>(),
      .hidden_open = runtime::Signal<bool>(false),
      .layout = runtime::Signal<services::Layout>(layout),
      .sidebar_width = runtime::Signal<double>(layout.sidebar),
      .middle_width = runtime::Signal<double>(layout.middle),
      .drag = runtime::Signal<Drag>(Drag::None),
      .drag_origin = runtime::Signal<DragOrigin>(),
      .base_error = runtime::Signal<std::optional<std::string>>(),
      .cancelled_commits = runtime::Signal<CancelledCommits>(),
      .book_notice = runtime::Signal<std::string>(),
      .sidebar_rows = runtime::Signal<SidebarRows>(std::move(rows)),
      .scanning = runtime::Signal<bool>(false),
      .config_error = runtime::Signal<std::string>(),
      .settings = std::move(settings),
      .spawn = std::move(spawn),
      .services = std::move(services),
  };
}

WorkspaceState use_workspace_state(runtime::Signal<services::LlmConfig> settings,
                                   RunServices services) {
  // Each use_signal call is a hook, so the order of these lines is the Workspace's hook order and
  // follows WorkspaceState's field order; adding a signal anywhere but in step shifts every later
  // hook.
  auto repos = runtime::use_signal(std::vector<services::RepoEntry>{});
  auto repo_status = runtime::use_signal(RepoStatuses{});
  auto pending_probes = runtime::use_signal(std::uint64_t{0});
  auto auto_selected = runtime::use_signal(false);
  auto runs = runtime::use_signal(Runs{});
  auto selected_repo = runtime::use_signal(std::optional<std::string>{});
  std::string notice;  // filled by the flow book's hook, on the first render only
  // This initialiser captures `notice` by reference and leaves the load's notice there, for
  // book_notice's initialiser further down in the same call.
  auto flow_book = runtime::use_signal([&] {
    flow::FlowBookLoad loaded = flow::load_flow_book_noting();
    notice = std::move(loaded.notice);
    return std::move(loaded.flows);
  });
  // Seeded from the book the hook above just produced, so the first selection follows flows.toml
  // as read on mount.
  auto selected_flow = runtime::use_signal([&] { return first_runnable_flow(flow_book.peek()); });
  auto selected_pr = runtime::use_signal(std::string());
  auto selected_node = runtime::use_signal(std::string());
  auto active_runs = runtime::use_signal(ActiveRuns{});
  auto show_settings = runtime::use_signal(false);
  auto show_setup = runtime::use_signal(false);
  auto repo_flows = runtime::use_signal([] { return services::load_repo_flows(); });
  auto hide_target = runtime::use_signal(std::optional<HideTarget>{});
  auto branches_repo = runtime::use_signal(std::optional<std::string>{});
  auto branch_list = runtime::use_signal(BranchList{BranchListLoading{}});
  auto repo_bases = runtime::use_signal([] { return services::load_repo_bases(); });
  auto branch_error = runtime::use_signal(std::optional<std::string>{});
  auto busy_branch = runtime::use_signal(std::optional<std::string>{});
  auto base_modal_repo = runtime::use_signal(std::optional<std::string>{});
  auto base_input = runtime::use_signal(std::string());
  auto hidden_open = runtime::use_signal(false);
  // Read on the pool, as the widths start from the defaults.
  auto layout = runtime::use_signal(services::Layout{});
  // Both widths start from the default Layout. read_layout, awaited in the task below, is handed
  // all three signals.
  auto sidebar_width = runtime::use_signal([&] { return layout.peek().sidebar; });
  auto middle_width = runtime::use_signal([&] { return layout.peek().middle; });
  runtime::use_task([layout, sidebar_width, middle_width]() -> runtime::Task<> {
    co_await read_layout(layout, sidebar_width, middle_width);
  });
  auto drag = runtime::use_signal(Drag::None);
  auto drag_origin = runtime::use_signal(DragOrigin{});
  auto base_error = runtime::use_signal(std::optional<std::string>{});
  auto cancelled_commits = runtime::use_signal(CancelledCommits{});
  // Moves out the text the flow book's initialiser left in `notice`; both initialisers run in this
  // same call.
  auto book_notice = runtime::use_signal([&] { return std::move(notice); });
  auto sidebar_rows = runtime::use_signal(SidebarRows{});
  // Starts true, unlike make_workspace_state, because no repositories are known until
  // show_found_repos clears it.
  auto scanning = runtime::use_signal(true);
  auto config_error = runtime::use_signal(std::string());
  // runtime::use_spawn() is called while the struct is built, after every signal above has been
  // created.
  return WorkspaceState{
      .repos = repos,
      .repo_status = repo_status,
      .pending_probes = pending_probes,
      .auto_selected = auto_selected,
      .runs = runs,
      .selected_repo = selected_repo,
      .flow_book = flow_book,
      .selected_flow = selected_flow,
      .selected_pr = selected_pr,
      .selected_node = selected_node,
      .active_runs = active_runs,
      .show_settings = show_settings,
      .show_setup = show_setup,
      .repo_flows = repo_flows,
      .hide_target = hide_target,
      .branches_repo = branches_repo,
      .branch_list = branch_list,
      .repo_bases = repo_bases,
      .branch_error = branch_error,
      .busy_branch = busy_branch,
      .base_modal_repo = base_modal_repo,
      .base_input = base_input,
      .hidden_open = hidden_open,
      .layout = layout,
      .sidebar_width = sidebar_width,
      .middle_width = middle_width,
      .drag = drag,
      .drag_origin = drag_origin,
      .base_error = base_error,
      .cancelled_commits = cancelled_commits,
      .book_notice = book_notice,
      .sidebar_rows = sidebar_rows,
      .scanning = scanning,
      .config_error = config_error,
      .settings = std::move(settings),
      .spawn = runtime::use_spawn(),
      .services = std::move(services),
  };
}

void show_found_repos(const WorkspaceState& ws, std::vector<services::RepoEntry> repos) {
  // The rows are built from `repos` before `repos` is moved into its signal. scanning is cleared
  // last, so the list and its rows are already set when the scan reads as ended.
  ws.sidebar_rows.set(SidebarRows::for_repos(repos));
  ws.repos.set(std::move(repos));
  ws.scanning.set(false);
}

}  // namespace quenlith::ui
