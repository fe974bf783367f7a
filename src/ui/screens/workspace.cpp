/*
 * Draws the screen of a window opened on a folder. The state is built from the settings and the
 * run services; a task scans the folder on a worker, shows the rows, waits until the sidebar has
 * had time to draw, then probes every repository. The screen is a top bar, a notice for failed
 * config writes, and a body with the sidebar, a divider and either a placeholder or the graph
 * column, a second divider and the detail pane; the settings panel, branches panel and dialogs are
 * drawn after it. Column drags start by recording an origin, are clamped while moving and are
 * saved on the pool when they end. Setup replaces the whole screen, and closing it reloads the
 * flows.
 */
#include "ui/screens/workspace.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/text.h"
#include "runtime/window.h"
#include "services/notify.h"
#include "services/repo_scan.h"
#include "ui/components/branches_panel.h"
#include "ui/components/detail_pane.h"
#include "ui/components/flow_tabs.h"
#include "ui/components/repo_head.h"
#include "ui/components/repo_sidebar.h"
#include "ui/components/settings_panel.h"
#include "ui/desktop.h"
#include "ui/screens/setup.h"
#include "ui/state/config_saves.h"
#include "ui/state/repo_probe.h"
#include "ui/state/run_controls.h"
#include "ui/state/workspace_callbacks.h"
#include "ui/window_root.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;

std::string model_label(const services::LlmConfig& settings) {
  return settings.kind == services::LlmKind::DeepSeek ? settings.deepseek_model
                                                      : settings.ollama_model;
}

void start_sidebar_drag(const WorkspaceState& ws, double x) {
  ws.drag_origin.set(DragOrigin{x, ws.sidebar_width.peek()});
  ws.drag.set(Drag::Sidebar);
}

void start_middle_drag(const WorkspaceState& ws, double x) {
  ws.drag_origin.set(DragOrigin{x, ws.middle_width.peek()});
  ws.drag.set(Drag::Middle);
}

// Both columns grow as the pointer moves right. Example: an origin of (100, 260) and a pointer at
// 150 give a sidebar width of 310, before clamping.
void drag_divider(const WorkspaceState& ws, double x) {
  const Drag d = ws.drag.peek();
  if (d == Drag::None) return;
  const DragOrigin o = ws.drag_origin.peek();
  const double w = o.width + (x - o.x);
  if (d == Drag::Sidebar) {
    ws.sidebar_width.set(std::clamp(w, kSidebarMinWidth, kSidebarMaxWidth));
  } else {
    ws.middle_width.set(std::clamp(w, kMiddleMinWidth, kMiddleMaxWidth));
  }
}

void end_drag(const WorkspaceState& ws) {
  if (ws.drag.peek() == Drag::None) return;
  ws.drag.set(Drag::None);
  // Without a scheduler the drag still ends but the layout is not saved.
  if (runtime::Scheduler* scheduler = ws.spawn.scheduler()) {
    save_layout_on_pool(*scheduler,
                        services::Layout{ws.sidebar_width.peek(), ws.middle_width.peek()});
  }
}

namespace {

// The real services of a window: the executor and probe, the window's own
// focus, and the desktop's notifier.
RunServices window_services(runtime::Window& window) {
  RunServices s = default_run_services();
  // Only a window that is a WindowFocus sets this check; any other keeps what default_run_services
  // put there.
  if (auto* focus = dynamic_cast<services::WindowFocus*>(&window)) {
    s.window_in_front = [focus] { return focus->window_is_in_front(); };
  }
  // Notifications go through the desktop, not through the window.
  s.show_notification = [](const std::string& title, const std::string& body) {
    desktop().show_notification(title, body);
  };
  return s;
}

Element top_bar(const WorkspaceProps& p, const WorkspaceState& ws) {
  const std::string model = model_label(p.settings.get());
  const bool light = p.light.get();
  auto pinned = p.theme_pinned;
  auto light_signal = p.light;
  return h(
      "div", {cls("topbar")}, h("span", {cls("topbar-brand")}, "Quenlith"),
      h("div", {cls("topbar-title")},
        h("span", {cls("topbar-path"), runtime::attr("title", p.folder)}, p.folder)),
      h("div", {cls("topbar-right")},
        h("button", {cls("btn", "btn-ghost"), runtime::on_click([ws] { ws.show_setup.set(true); })},
          "Setup"),
        h("button",
          {cls("btn", "btn-ghost"), runtime::on_click([ws] { ws.show_settings.set(true); })},
          model),
        h("button", {cls("btn", "btn-ghost"), runtime::on_click([pinned, light_signal] {
                       toggle_theme(pinned, light_signal);
                     })},
          light ? "Dark" : "Light")));
}

Element placeholder(const WorkspaceState& ws) {
  return h(
      "div", {cls("placeholder")}, h("div", {cls("placeholder-title")}, "Pick a repository"),
      h("div", {cls("placeholder-sub")},
        ws.scanning.get()
            ? std::string("Looking for repositories in this folder…")
            : base::format("{} found in this folder. Selecting one shows the flow it will run.",
                           ws.repos.get().size())));
}

// What a commit came to whose run was cancelled once it had begun: the
// cancel removed the run, not the commit.
Element cancelled_commit_notice(const WorkspaceState& ws, const flow::RunKey& key) {
  // Notices are keyed by RunKey (repository, flow and pull request), so only the shown run's
  // notice appears.
  const auto& all = ws.cancelled_commits.get();
  auto it = all.find(key);
  if (it == all.end()) return {};
  return h(
      "div", {cls("run-notice")}, h("span", {cls("run-notice-text")}, it->second),
      h("button",
        {cls("btn", "btn-ghost"), runtime::attr("title", "Dismiss"), runtime::on_click([ws, key] {
           // The key is captured by value, so Dismiss erases the notice the button was drawn for,
           // even after the selection has moved on.
           ws.cancelled_commits.update([&](CancelledCommits& notices) { notices.erase(key); });
         })},
        "Dismiss"));
}

// A change made in this window that did not reach its file, until
// dismissed.
Element config_error_notice(const WorkspaceState& ws) {
  const std::string& error = ws.config_error.get();
  if (error.empty()) return {};
  return h("div", {cls("run-notice")}, h("span", {cls("run-notice-text")}, error),
           h("button",
             {cls("btn", "btn-ghost"), runtime::attr("title", "Dismiss"),
              runtime::on_click([ws] { ws.config_error.set(std::string()); })},
             "Dismiss"));
}

// The pane's run controls keep one identity for the Workspace's life and call
// the ones of its latest render, so a render that leaves the pane's data
// alone does not render the pane (and its diff) again.
struct PaneControls {
  // Shared by the stable handlers and by each render, which overwrites what it points to.
  std::shared_ptr<RunControls> latest = std::make_shared<RunControls>();
  RunControls stable;
};

PaneControls make_pane_controls() {
  PaneControls c;
  auto latest = c.latest;
  // Each stable handler forwards to the same handler of `latest` at the moment it is called, not
  // at the moment it was made.
  c.stable.on_approve = [latest](const std::string& id) { latest->on_approve(id); };
  c.stable.on_reject = [latest](const std::string& id) { latest->on_reject(id); };
  c.stable.on_toggle_file = [latest](const std::string& id, const std::string& path) {
    latest->on_toggle_file(id, path);
  };
  c.stable.on_remedy = [latest](const std::string& id, std::size_t position) {
    latest->on_remedy(id, position);
  };
  c.stable.on_retry = [latest](const std::string& id) { latest->on_retry(id); };
  c.stable.on_cancel = [latest] { latest->on_cancel(); };
  return c;
}

std::vector<Element> main_area(const WorkspaceState& ws, const std::string& repo, bool light,
                               const PaneControls& pane) {
  const auto& book = ws.flow_book.get();
  const std::string& flow_id = ws.selected_flow.get();
  // The key that picks the shown run, its cancelled-commit notice and its controls.
  const flow::RunKey key{repo, flow_id, ws.selected_pr.get()};
  const auto nodes = shown_nodes(book, flow_id);
  const flow::RunState& run = shown_run(ws.runs.get(), key);
  const std::string node_id = effective_selected_node(book, flow_id, nodes, ws.selected_node.get());

  std::vector<Element> graph;
  graph.push_back(repo_head(ws, repo, run));
  graph.push_back(cancelled_commit_notice(ws, key));
  for (auto& e : flow_tabs(ws, repo)) graph.push_back(std::move(e));
  for (auto& e : pr_area(ws, repo)) graph.push_back(std::move(e));
  graph.push_back(node_cards(ws, nodes, run, node_id));
  graph.push_back(run_footer(nodes, run));

  DetailPaneProps detail;
  auto node = std::find_if(nodes.begin(), nodes.end(),
                           [&](const flow::RunNode& n) { return n.id == node_id; });
  // When no shown node matches, the detail pane gets default props: no node, diff or run.
  if (node != nodes.end()) {
    detail.node = *node;
    detail.diff = pane_diff(*node, run);
    if (auto r = run.nodes.find(node_id); r != run.nodes.end()) detail.run = r->second;
  }
  *pane.latest = make_run_controls(ws, key, nodes);
  const RunControls& controls = pane.stable;
  detail.on_approve = controls.on_approve;
  detail.on_reject = controls.on_reject;
  detail.on_toggle_file = controls.on_toggle_file;
  detail.on_remedy = controls.on_remedy;
  detail.on_retry = controls.on_retry;
  detail.on_cancel = controls.on_cancel;
  detail.light = light;

  std::vector<Element> out;
  out.push_back(
      h("div",
        {cls("graph-col"),
         runtime::attr("style", "width: " + runtime::number_text(ws.middle_width.get()) + "px;")},
        std::move(graph)));
  out.push_back(h("div", {cls("divider"), runtime::on("mousedown", [ws](const runtime::Event& e) {
                            start_middle_drag(ws, e.client_x);
                          })}));
  out.push_back(h("div", {cls("detail-col")}, runtime::component(DetailPane, std::move(detail))));
  return out;
}

}  // namespace

Element Workspace(const WorkspaceProps& props) {
  runtime::Window& window = runtime::use_window();
  // Services given in the props win; otherwise the window's own services are built.
  RunServices services = props.services ? *props.services : window_services(window);
  const WorkspaceState ws = use_workspace_state(props.settings, std::move(services));
  // The folder is looked through on a worker, so a folder of a thousand
  // repositories (or a slow disk) never holds the window; then every
  // repository is probed once.
  runtime::use_task([ws, folder = props.folder]() -> runtime::Task<> {
    // A named job: g++ 12 destroys a capturing temporary in co_await twice.
    auto scan = [folder] { return services::discover_repos(folder); };
    // The scan returns the repository entries, which are moved into the state.
    std::vector<services::RepoEntry> found = co_await runtime::background(scan);
    const std::size_t rows = found.size();
    show_found_repos(ws, std::move(found));
    // A long folder's rows are drawn a slice a frame; its first round of
    // probes, which keeps every core busy with git, waits for them, so the
    // page draws them with the machine to itself.
    const runtime::Millis drawing = sidebar_drawing_time(rows, runtime::task_scheduler().frame());
    // A zero drawing time skips the wait, and the probes start at once.
    if (drawing.count() > 0) co_await runtime::sleep(drawing);
    recheck_all_repos(ws);
  });

  auto on_select = runtime::use_callback([ws](const std::string& path) { select_repo(ws, path); });
  auto on_recheck = runtime::use_callback([ws] { recheck_all_repos(ws); });
  auto leave = props.on_leave;
  auto on_leave = runtime::use_callback([leave] { leave(); });
  auto on_reload = runtime::use_callback([ws] { reload_flows(ws); });
  auto on_close_settings = runtime::use_callback([ws] { close_settings(ws); });
  auto on_close_branches = runtime::use_callback([ws] { close_branches(ws); });
  // The branches repository is read when the handler runs; with no panel open, nothing is deleted.
  auto on_delete = runtime::use_callback([ws](const std::string& name, bool force) {
    if (auto repo = ws.branches_repo.peek())
      delete_branch(ws, branch_target(ws, *repo), name, force);
  });
  auto on_push_pr = runtime::use_callback([ws](const std::string& name) {
    if (auto repo = ws.branches_repo.peek()) push_and_open_pr(ws, branch_target(ws, *repo), name);
  });

  // The constant key means the controls are made once and kept for the Workspace's life.
  const PaneControls& pane = runtime::use_memo(0, make_pane_controls);

  // Every hook call comes before this return; Setup's close callback reloads the flows.
  if (ws.show_setup.get()) return runtime::component(Setup, SetupProps{on_reload});

  const auto& selected = ws.selected_repo.get();
  const Drag drag = ws.drag.get();
  const bool light = props.light.get();

  Element sidebar = runtime::component(
      RepoSidebar, RepoSidebarProps{.repos = ws.sidebar_rows.get(),
                                    .runs = run_summaries(ws.runs.get(), ws.selected_flow.get()),
                                    .folder = props.folder,
                                    .selected = selected,
                                    .on_select = on_select,
                                    .on_recheck = on_recheck,
                                    .on_leave = on_leave,
                                    .busy = ws.pending_probes.get(),
                                    .width = ws.sidebar_width.get(),
                                    .scanning = ws.scanning.get()});

  std::vector<Element> body;
  body.push_back(std::move(sidebar));
  body.push_back(h("div", {cls("divider"), runtime::on("mousedown", [ws](const runtime::Event& e) {
                             start_sidebar_drag(ws, e.client_x);
                           })}));
  // With no repository selected, the body ends at the placeholder, so the middle divider and the
  // detail pane are not drawn.
  if (selected) {
    for (auto& e : main_area(ws, *selected, light, pane)) body.push_back(std::move(e));
  } else {
    body.push_back(placeholder(ws));
  }

  auto move = [ws](const runtime::Event& e) { drag_divider(ws, e.client_x); };
  auto release = [ws] { end_drag(ws); };
  Element screen =
      h("div", {cls("screen")}, top_bar(props, ws), config_error_notice(ws),
        h("div",
          {cls("body", drag != Drag::None ? "body-dragging" : ""), runtime::on("mousemove", move),
           runtime::on("mouseup", release), runtime::on("mouseleave", release)},
          std::move(body)));

  Element settings_panel;
  if (ws.show_settings.get()) {
    settings_panel = runtime::component(
        SettingsPanel, SettingsPanelProps{props.settings, on_close_settings, ws.config_error});
  }
  Element branches;
  if (const auto& repo = ws.branches_repo.get()) {
    branches = runtime::component(
        BranchesPanel, BranchesPanelProps{.branches = ws.branch_list.get(),
                                          .repo_name = repo_display(ws.repos.get(), *repo),
                                          .error = ws.branch_error.get(),
                                          .busy = ws.busy_branch.get(),
                                          .on_close = on_close_branches,
                                          .on_delete = on_delete,
                                          .on_push_pr = on_push_pr});
  }
  // The panels and dialogs follow the screen in this order; an element that was not built stays
  // empty.
  return h("div", {}, std::move(screen), std::move(settings_panel), std::move(branches),
           base_branch_dialog(ws), hide_flow_dialog(ws));
}

}  // namespace quenlith::ui
