#include "ui/screens/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/flowdef.h"
#include "flow/review.h"
#include "flow/scan_step.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/components/diff_view.h"
#include "ui/highlighter.h"
#include "ui/run_harness.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using runtime::Event;

TEST(Dividers, DragsStayWithinTheirLimitsAndSaveOnRelease) {
  struct Case {
    const char* name;
    bool sidebar;
    double from, to;
    double want;
  };
  const Case cases[] = {
      {"sidebar far right", true, 100, 600, 480},
      {"sidebar far left", true, 400, 100, 150},
      {"sidebar keeps fractions", true, 10, 60.5, 274.5},
      {"sidebar at the upper limit", true, 0, 256, 480},
      {"graph column far right", false, 0, 1000, 640},
      {"graph column far left", false, 500, 0, 220},
      {"graph column a little", false, 300, 280, 310},
  };
  testing::VirtualScheduler scheduler;
  auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
  for (const auto& c : cases) {
    fs::remove_all(services::config_dir());
    WorkspaceState ws = make_workspace_state({}, {}, runtime::Signal<services::LlmConfig>(),
                                             runtime::Spawn(owner), RunServices{});
    // Releasing without a drag writes nothing.
    end_drag(ws);
    scheduler.run_all_jobs();
    EXPECT_FALSE(fs::exists(services::config_dir() / "layout.json")) << c.name;

    c.sidebar ? start_sidebar_drag(ws, c.from) : start_middle_drag(ws, c.from);
    EXPECT_EQ(ws.drag.peek(), c.sidebar ? Drag::Sidebar : Drag::Middle) << c.name;
    drag_divider(ws, c.from + 7);  // an intermediate move does not shift the origin
    drag_divider(ws, c.to);
    const double other = c.sidebar ? ws.middle_width.peek() : ws.sidebar_width.peek();
    EXPECT_EQ(c.sidebar ? ws.sidebar_width.peek() : ws.middle_width.peek(), c.want) << c.name;
    EXPECT_EQ(other, c.sidebar ? 330.0 : 224.0) << c.name;
    EXPECT_FALSE(fs::exists(services::config_dir() / "layout.json")) << c.name;

    end_drag(ws);
    EXPECT_EQ(ws.drag.peek(), Drag::None);
    scheduler.run_all_jobs();  // saved on the pool
    const services::Layout want =
        c.sidebar ? services::Layout{c.want, 330.0} : services::Layout{224.0, c.want};
    EXPECT_EQ(services::load_layout(), want) << c.name;
    EXPECT_EQ(ws.layout.peek(), services::Layout{}) << c.name;  // only seeds the widths

    // Moves after the release change nothing.
    drag_divider(ws, c.from + 50);
    EXPECT_EQ(c.sidebar ? ws.sidebar_width.peek() : ws.middle_width.peek(), c.want) << c.name;
  }
}

TEST(ModelLabel, FollowsTheProvider) {
  services::LlmConfig s;
  s.ollama_model = "llama-x";
  s.deepseek_model = "deep-y";
  EXPECT_EQ(model_label(s), "llama-x");
  s.kind = services::LlmKind::DeepSeek;
  EXPECT_EQ(model_label(s), "deep-y");
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(services::config_dir());
    folder = (dir / "repos").string();
    testing::git_init(dir / "repos" / "alpha");
    testing::git_init(dir / "repos" / "beta");
    auto s = std::make_shared<RunServices>();
    s->run_step = [](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                     const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
      return flow::StepDone{.summary = node.id};
    };
    s->probe = [probes = probes](const std::string& repo) { return (*probes)(repo); };
    s->window_in_front = [] { return true; };
    s->show_notification = [](const std::string&, const std::string&) {};
    services = s;
  }

  // Mounts the Workspace and lets layout.json, read on the pool, come in.
  std::unique_ptr<testing::TestApp> mount() {
    auto app = std::make_unique<testing::TestApp>(
        runtime::component(Workspace, WorkspaceProps{.folder = folder,
                                                     .settings = settings,
                                                     .light = light,
                                                     .theme_pinned = pinned,
                                                     .on_leave = [this] { ++left; },
                                                     .services = services}));
    app->scheduler().run_next_job();
    return app;
  }

  std::string repo(const char* name) const { return (fs::path(folder) / name).string(); }

  // A flow whose scan is the real one and whose commit waits for approval,
  // the other steps standing in; returns "alpha", with one commit.
  fs::path commit_after_a_real_scan() {
    flow::NodeDef scan = flow::node_def_new("scan", "scan_changes_auto");
    scan.deps = {"preflight"};
    flow::NodeDef draft = flow::node_def_new("draft", "draft_commit");
    draft.deps = {"scan"};
    flow::NodeDef commit = flow::node_def_new("commit", "commit");
    commit.deps = {"draft"};
    commit.gated = true;
    EXPECT_TRUE(
        flow::save_flow_book(
            {flow::FlowDef{
                "f", "F", {flow::node_def_new("preflight", "preflight"), scan, draft, commit}}})
            .ok());
    const fs::path alpha = repo("alpha");
    testing::write_file(alpha / "README.md", "# alpha\n");
    testing::sh(alpha, {"git", "add", "README.md"});
    testing::sh(alpha, {"git", "commit", "-q", "-m", "initial"});
    auto s = std::make_shared<RunServices>(*services);
    s->run_step = [](const flow::RunNode& node, const std::string& repo, const services::LlmConfig&,
                     const flow::RunState& state, const flow::OutputSink&) -> flow::StepOutcome {
      if (node.id != "scan") return flow::StepDone{.summary = node.id};
      return flow::run_scan_changes(repo, state);
    };
    services = s;
    return alpha;
  }

  // Mounts, picks the repository `name` and presses the primary action;
  // returns once the run stands still.
  std::unique_ptr<testing::TestApp> start_run_in(const char* name) {
    auto app = mount();
    app->scheduler().run_all_jobs();
    app->click(app->get_text(".sidebar-label", name));
    app->click(app->get(".col-head .btn-primary"));
    app->scheduler().run_all_jobs();
    app->settle();
    return app;
  }

  testing::TempDir dir;
  std::string folder;
  std::shared_ptr<testing::FakeProbes> probes = std::make_shared<testing::FakeProbes>();
  std::shared_ptr<const RunServices> services;
  runtime::Signal<services::LlmConfig> settings;
  runtime::Signal<bool> light{true};
  runtime::Signal<bool> pinned{false};
  int left = 0;
};

TEST_F(WorkspaceTest, OpeningProbesEveryRepositoryAndSelectsTheMostUrgent) {
  services::RepoStatus dirty;
  dirty.branch = "main";
  dirty.changed_files = 2;
  probes->statuses[repo("beta")] = dirty;
  auto app = mount();

  // The folder is looked through on a worker: the window is drawn first,
  // busy, and says nothing about the folder's content yet.
  EXPECT_EQ(app->scheduler().pending_jobs(), 1u);
  EXPECT_FALSE(app->has(".sidebar-row"));
  EXPECT_FALSE(app->has(".sidebar-empty"));
  EXPECT_TRUE(app->get(".sidebar-switch").has_class("spinning"));
  EXPECT_EQ(app->get(".placeholder-sub").text(), "Looking for repositories in this folder…");
  EXPECT_EQ(app->get(".topbar-path").text(), folder);
  ASSERT_TRUE(app->scheduler().run_next_job());

  std::vector<std::string> rows;
  for (auto* n : app->dom().query_all(".sidebar-label")) rows.push_back(n->text());
  EXPECT_EQ(rows, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(app->get(".placeholder-title").text(), "Pick a repository");
  EXPECT_EQ(app->get(".placeholder-sub").text(),
            "2 found in this folder. Selecting one shows the flow it will run.");
  EXPECT_EQ(app->scheduler().pending_jobs(), 2u);

  app->scheduler().run_all_jobs();
  EXPECT_EQ(probes->probed.size(), 2u);
  EXPECT_FALSE(app->has(".placeholder"));
  EXPECT_TRUE(app->get(".sidebar-row-on").text().find("beta") != std::string::npos);
  EXPECT_EQ(app->get(".graph-col").attr("style"), "width: 330px;");
  EXPECT_EQ(app->get(".col-title").text(), "beta");
  EXPECT_EQ(app->get(".col-head .btn-primary").text(), "Commit 2 files");
  EXPECT_TRUE(app->has(".detail-col"));
  EXPECT_EQ(app->dom().query_all(".body > .divider").size(), 2u);

  // Picking the other repository in the sidebar shows it.
  app->click(app->get_text(".sidebar-label", "alpha"));
  EXPECT_EQ(app->get(".col-title").text(), "alpha");
  EXPECT_EQ(app->get(".col-head .btn-primary").text(), "Nothing to commit");
}

// A probe result draws its own row: the other rows keep their markup, and
// what the interface thread does for it (components rendered and placed) is
// the same in a folder of 40 repositories as in one of 4.
// A folder of `count` repositories r100, r101, … each of which probes as
// uncommitted, and a Workspace on it.
struct ProbedFolder {
  explicit ProbedFolder(int count) {
    for (int i = 0; i < count; ++i) testing::git_init(folder / ("r" + std::to_string(100 + i)));
    auto probes = std::make_shared<testing::FakeProbes>();
    services::RepoStatus dirty;
    dirty.branch = "main";
    dirty.changed_files = 3;
    for (int i = 0; i < count; ++i) {
      probes->statuses[(folder / ("r" + std::to_string(100 + i))).string()] = dirty;
    }
    auto s = std::make_shared<RunServices>(default_run_services());
    s->probe = [probes](const std::string& repo) { return (*probes)(repo); };
    app = std::make_unique<testing::TestApp>(runtime::component(
        Workspace, WorkspaceProps{.folder = folder.string(),
                                  .settings = runtime::Signal<services::LlmConfig>(),
                                  .light = runtime::Signal<bool>(true),
                                  .theme_pinned = runtime::Signal<bool>(false),
                                  .services = s}));
  }
  testing::TempDir dir;
  fs::path folder = dir / "repos";
  std::unique_ptr<testing::TestApp> app;
};

TEST(WorkspaceProbes, AResultDrawsItsOwnRowWhateverTheFolderSize) {
  std::optional<runtime::RenderCounts> first_cost;
  for (const int count : {4, 40}) {
    SCOPED_TRACE(count);
    ProbedFolder probed(count);
    testing::TestApp& app = *probed.app;
    ASSERT_TRUE(app.scheduler().run_next_job());  // layout.json
    ASSERT_TRUE(app.scheduler().run_next_job());  // the folder's scan
    ASSERT_EQ(app.scheduler().pending_jobs(), static_cast<std::size_t>(count));
    const auto rows = [&] {
      std::vector<std::string> out;
      for (auto* n : app.dom().query_all(".sidebar-row")) out.push_back(n->html());
      return out;
    };
    // A first result, so the round's first steps are behind.
    app.scheduler().run_next_job();
    app.settle();
    const std::vector<std::string> before = rows();
    const runtime::RenderCounts start = runtime::render_counts();
    app.scheduler().run_next_job();
    app.settle();
    const runtime::RenderCounts end = runtime::render_counts();
    const std::vector<std::string> after = rows();

    ASSERT_EQ(after.size(), before.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] != before[i]) changed.push_back(i);
    }
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NE(after[changed[0]].find("uncommitted"), std::string::npos);
    const runtime::RenderCounts cost{end.renders - start.renders, end.placed - start.placed};
    if (!first_cost) {
      first_cost = cost;
    } else {
      EXPECT_EQ(cost.renders, first_cost->renders);
      EXPECT_EQ(cost.placed, first_cost->placed);
    }
  }
}

// A long folder's rows are drawn a slice a frame, and its first round of
// probes (git on every core) waits until they all are, so the page draws them
// with the machine to itself; a short folder is probed at once.
TEST(WorkspaceProbes, AFoldersFirstRoundWaitsForItsRowsToBeDrawn) {
  for (const int count : {3, 160}) {
    SCOPED_TRACE(count);
    ProbedFolder probed(count);
    testing::TestApp& app = *probed.app;
    app.scheduler().set_frame(runtime::Millis(16));
    ASSERT_TRUE(app.scheduler().run_next_job());  // layout.json
    ASSERT_TRUE(app.scheduler().run_next_job());  // the folder's scan
    const auto drawn = [&] { return app.dom().query_all(".sidebar-row").size(); };
    if (count <= 100) {
      EXPECT_EQ(app.scheduler().pending_jobs(), static_cast<std::size_t>(count));
      continue;
    }
    EXPECT_EQ(app.scheduler().pending_jobs(), 0u) << "probed before the rows were drawn";
    EXPECT_LT(drawn(), static_cast<std::size_t>(count));
    // One frame for each slice of the 60 rows past the first 100.
    for (int frame = 0; frame < 2 && app.scheduler().pending_jobs() == 0; ++frame) {
      app.advance(runtime::Millis(16));
    }
    EXPECT_EQ(drawn(), static_cast<std::size_t>(count));
    EXPECT_EQ(app.scheduler().pending_jobs(), static_cast<std::size_t>(count));
  }
}

// A folder kept in git that holds a failed clone (an empty `.git`): git would
// run every command of that clone in the folder's repository, so only the
// folder and its real repositories are listed and probed.
TEST_F(WorkspaceTest, AFolderWhoseDotGitIsEmptyIsNeitherListedNorProbed) {
  testing::TestRepo outer;
  testing::git_init(outer.dir() / "tools");
  fs::create_directories(outer.dir() / "vendor" / ".git");
  folder = outer.path_text();
  auto app = mount();
  ASSERT_TRUE(app->scheduler().run_next_job());  // the folder's scan
  std::vector<std::string> rows;
  for (auto* n : app->dom().query_all(".sidebar-label")) rows.push_back(n->text());
  EXPECT_EQ(rows, (std::vector<std::string>{"repo", "tools"}));
  app->scheduler().run_all_jobs();
  std::sort(probes->probed.begin(), probes->probed.end());
  EXPECT_EQ(probes->probed, (std::vector<std::string>{folder, repo("tools")}));
}

TEST_F(WorkspaceTest, CleanRepositoriesKeepThePlaceholderAndLeaveGoesBack) {
  auto app = mount();
  app->scheduler().run_all_jobs();
  EXPECT_TRUE(app->has(".placeholder"));
  app->click(app->get("button[title='Open a different folder in this window']"));
  EXPECT_EQ(left, 1);
}

TEST_F(WorkspaceTest, DividersFollowThePointerAndSaveWhenTheDragEnds) {
  auto app = mount();
  auto& body = app->get("div.body");
  EXPECT_EQ(body.class_name(), "body");

  // A mouseup with no drag writes nothing.
  app->fire(body, Event{.type = "mouseup", .client_x = 40});
  app->scheduler().run_all_jobs();
  EXPECT_FALSE(fs::exists(services::config_dir() / "layout.json"));

  app->fire(*app->dom().query_all(".body > .divider").at(0),
            Event{.type = "mousedown", .client_x = 100});
  EXPECT_EQ(app->get("div.body").class_name(), "body body-dragging");
  app->fire(app->get(".sidebar"), Event{.type = "mousemove", .client_x = 150.5});
  EXPECT_EQ(app->get(".sidebar").attr("style"), "width: 274.5px;");

  // Leaving the window ends the drag and saves both widths.
  app->fire(app->get("div.body"), Event{.type = "mouseleave", .client_x = 0});
  EXPECT_EQ(app->get("div.body").class_name(), "body");
  app->scheduler().run_all_jobs();  // saved on the pool
  EXPECT_EQ(services::load_layout(), (services::Layout{274.5, 330.0}));

  // A later Workspace starts from the saved widths.
  app.reset();
  auto again = mount();
  EXPECT_EQ(again->get(".sidebar").attr("style"), "width: 274.5px;");
}

TEST_F(WorkspaceTest, TopBarButtonsFollowSettingsThemeAndOpenScreens) {
  auto app = mount();
  auto model_button = [&]() -> testing::DomNode& {
    return *app->dom().query_all(".topbar-right button").at(1);
  };
  EXPECT_EQ(model_button().text(), "qwen2.5-coder:14b");
  settings.update([](services::LlmConfig& c) { c.kind = services::LlmKind::DeepSeek; });
  app->settle();
  EXPECT_EQ(model_button().text(), "deepseek-chat");

  auto& theme = app->get_text(".topbar-right button", "Dark");
  app->click(theme);
  EXPECT_TRUE(pinned.peek());
  EXPECT_FALSE(light.peek());
  EXPECT_NE(app->dom().query_text(".topbar-right button", "Light"), nullptr);

  app->click(model_button());
  EXPECT_TRUE(app->has(".modal"));
  EXPECT_TRUE(app->has(".screen"));

  // The flow editor takes the whole window: no sidebar, no dialogs.
  app->click(app->get_text(".topbar-right button", "Setup"));
  EXPECT_EQ(app->get(".topbar-brand").text(), "Setup");
  EXPECT_EQ(app->dom().query_text(".sidebar-title", "Repositories"), nullptr);
  EXPECT_FALSE(app->has(".modal"));
  EXPECT_EQ(app->dom().query_text(".topbar-brand", "Quenlith"), nullptr);
}

TEST_F(WorkspaceTest, ClosingTheFlowEditorShowsTheFlowsAsSaved) {
  auto app = mount();
  app->scheduler().run_all_jobs();
  app->click(app->get_text(".sidebar-label", "alpha"));
  auto tabs = [&] {
    std::vector<std::string> out;
    for (auto* n : app->dom().query_all(".flow-tab-main")) out.push_back(n->text());
    return out;
  };
  EXPECT_EQ(tabs(), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));

  app->click(app->get_text(".topbar-right button", "Setup"));
  auto book = flow::shipped_flows();
  book[1].label = "Review it";
  EXPECT_TRUE(flow::save_flow_book(book).ok());
  app->click(app->get_text("button", "Done"));
  app->scheduler().run_all_jobs();  // read on the pool
  EXPECT_EQ(app->get(".col-title").text(), "alpha");
  EXPECT_EQ(tabs(), (std::vector<std::string>{"Commit → PR", "Review it"}));

  // Closed while its last edit is still on its way to the file: the flows
  // are read once it has landed.
  app->click(app->get_text(".topbar-right button", "Setup"));
  app->input(app->get("input.flow-name"), "Commit it");
  app->click(app->get_text("button", "Done"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(tabs(), (std::vector<std::string>{"Commit it", "Review it"}));
}

// A flows.toml with one mistake is not used, and the shipped flows stand in
// under the same ids and labels: the graph column says so above the tabs, in
// Setup's words, and stops saying it once the file is fixed there.
TEST_F(WorkspaceTest, AnUnusableFlowsFileIsNamedAboveTheTabs) {
  const fs::path file = services::config_dir() / "flows.toml";
  std::string text = flow::serialize_flow_book(flow::shipped_flows()).value();
  const std::size_t at = text.find("\nstep = ");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 1, "gated = \"true\"\n");
  testing::write_file(file, text);
  const std::string reason = flow::flow_book_refusal(text).value_or("");
  const std::vector<std::string> notice = {"Not using " + file.string() + ": " + reason +
                                           ". The shipped flows are shown instead."};
  std::unique_ptr<testing::TestApp> app;
  auto texts = [&](const char* selector) {
    std::vector<std::string> out;
    for (auto* n : app->dom().query_all(selector)) out.push_back(n->text());
    return out;
  };
  app = mount();
  app->scheduler().run_all_jobs();
  app->click(app->get_text(".sidebar-label", "alpha"));
  EXPECT_THAT(reason, ::testing::HasSubstr("gated"));
  EXPECT_EQ(texts(".graph-col > .pr-list-error"), notice);
  EXPECT_EQ(texts(".flow-tab-main"), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));

  // Setup says the same; its first edit replaces the file, and closing it
  // reads the file again.
  app->click(app->get_text(".topbar-right button", "Setup"));
  EXPECT_EQ(texts(".screen > .pr-list-error").front(), notice.front());
  app->input(app->get("input.flow-name"), "Commit it");
  app->click(app->get_text("button", "Done"));
  app->scheduler().run_all_jobs();  // the save, then the flows read again
  EXPECT_EQ(texts(".graph-col > .pr-list-error"), std::vector<std::string>{});
  EXPECT_EQ(texts(".flow-tab-main"), (std::vector<std::string>{"Commit it", "Review → Merge"}));

  // Broken again while Setup is open: closing it says so once more.
  app->click(app->get_text(".topbar-right button", "Setup"));
  testing::write_file(file, text);
  app->click(app->get_text("button", "Done"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(texts(".graph-col > .pr-list-error"), notice);
  EXPECT_EQ(texts(".flow-tab-main"), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
}

// A new file too big to show is noted at the scan with its size, and its row
// at the commit's approval, where it is ticked, gives the same size and says
// its diff was not shown.
TEST_F(WorkspaceTest, ABigNewFilesRowAtTheCommitGivesItsSize) {
  const fs::path alpha = commit_after_a_real_scan();
  testing::write_file(alpha / "small.txt", "small\n");
  std::ofstream(alpha / "huge.bin").close();
  fs::resize_file(alpha / "huge.bin", std::uint64_t{300} << 20);  // sparse: no disk taken
  auto app = start_run_in("alpha");
  ASSERT_EQ(app->get(".detail-col .detail-status").text(), "needs approval");
  EXPECT_EQ(app->get(".detail-col .items-count").text(), "2 of 2 selected");
  app->click(app->get(".detail-col button.items-toggle"));
  std::vector<std::string> rows;
  for (auto* row : app->dom().query_all(".detail-col .items > label")) rows.push_back(row->text());
  EXPECT_EQ(rows, (std::vector<std::string>{"newhuge.bin300.0 MBdiff not shown", "newsmall.txt"}));
  EXPECT_EQ(app->get(".detail-col .item-size").text(), "300.0 MB");
  EXPECT_EQ(app->get(".detail-col .item-unseen").text(), "diff not shown");

  app->click(app->get_text(".node-card .node-title", "Scan changes (auto)"));
  EXPECT_EQ(app->get(".detail-col .diff-note").text(),
            "Not shown: a new file of 300.0 MB, too big to show (not read).");
}

// Many new files past the cap: the scan reads as many as fill it and says
// what the rest hold without reading them; at the commit's approval, each row
// whose diff the scan did not show is marked so, the others not.
TEST_F(WorkspaceTest, NewFilesPastTheCapAreMeasuredAndTheirRowsMarkedAtTheCommit) {
  const fs::path alpha = commit_after_a_real_scan();
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "a line of a new file, forty bytes long.\n";
  for (int i = 0; i < 161; ++i) {
    testing::write_file(alpha / base::format("new/f{}.txt", 100 + i), lines);
  }
  auto app = start_run_in("alpha");
  ASSERT_EQ(app->get(".detail-col .detail-status").text(), "needs approval");
  app->click(app->get(".detail-col button.items-toggle"));
  std::size_t not_shown = 0, cut_off = 0, whole = 0;
  std::string first_not_shown;
  for (auto* row : app->dom().query_all(".detail-col .items > label")) {
    const std::string text = row->text();
    if (base::ends_with(text, "diff not shown")) {
      if (++not_shown == 1) first_not_shown = text;
    } else if (base::ends_with(text, "diff cut off")) {
      ++cut_off;
    } else {
      ++whole;
    }
  }
  EXPECT_EQ(not_shown + cut_off + whole, 161u);
  EXPECT_EQ(cut_off, 1u);  // the file the cut falls in
  EXPECT_GT(whole, 20u);
  EXPECT_GT(not_shown, 100u);

  // The scan's note says the size of what it read, and what it did not.
  app->click(app->get_text(".node-card .node-title", "Scan changes (auto)"));
  EXPECT_THAT(app->get(".detail-col .diff-cut-head").text(),
              ::testing::MatchesRegex("Only part of this diff is shown: the first 60000 of the "
                                      "6[0-9]{4} bytes read\\. [0-9]+ more new files "
                                      "\\([0-9.]+ KB on disk\\) were not read at all, so the "
                                      "whole diff is larger\\."));
  EXPECT_EQ(app->get_text(".detail-col .diff-cut-line",
                          base::format("Not shown at all ({} files):", not_shown))
                .text(),
            base::format("Not shown at all ({} files):", not_shown));
  EXPECT_EQ(first_not_shown,
            "new" + base::format("new/f{}.txt", 100 + whole + cut_off) + "diff not shown");
}

// A merge stopped on a conflict: the scan's approval could only end in the
// commit's refusal, so the scan says it at once and asks nothing; once the
// merge is aborted, a retry shows the diff to approve.
TEST_F(WorkspaceTest, AMergeInProgressIsSaidAtTheScanBeforeAnyApproval) {
  const fs::path alpha = repo("alpha");
  testing::stop_in_merge_conflict(alpha);
  auto ran = std::make_shared<std::vector<std::string>>();
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [ran](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                      const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
    ran->push_back(node.id);
    return flow::StepDone{.summary = node.id};
  };
  auto shown = std::make_shared<std::vector<std::string>>();
  s->window_in_front = [] { return false; };
  s->show_notification = [shown](const std::string& title, const std::string&) {
    shown->push_back(title);
  };
  services = s;
  auto app = start_run_in("alpha");

  EXPECT_EQ(app->get(".detail-col .detail-title").text(), "Scan changes");
  EXPECT_EQ(app->get(".detail-col .detail-status").text(), "failed");
  EXPECT_EQ(app->get(".detail-col pre.log-error").text(),
            "a merge is in progress in this repository: finish it (git commit) or abort it (git "
            "merge --abort) with git, then run the commit again; nothing was changed");
  EXPECT_FALSE(app->has(".detail-col .approval"));
  EXPECT_EQ(*ran, std::vector<std::string>{"preflight"});
  EXPECT_EQ(*shown, std::vector<std::string>{"alpha failed"});  // and none for an approval

  testing::sh(alpha, {"git", "merge", "--abort"});
  testing::write_file(alpha / "c.txt", "changed\n");
  app->click(app->get_text(".detail-col .remedy-actions button", "Retry this step"));
  app->scheduler().run_all_jobs();
  app->settle();
  EXPECT_EQ(app->get(".detail-col .detail-status").text(), "needs approval");
  EXPECT_TRUE(app->has(".detail-col .approval .diff-file"));
}

// The detail column shows the shown run's record of the effective node, and
// its controls act on that run: approve, retry and cancel through the pane.
TEST_F(WorkspaceTest, DetailColumnShowsTheSelectedNodeOfTheShownRunAndSteersIt) {
  auto script_node = [](std::string id, std::string title, std::vector<std::string> deps,
                        bool gated) {
    flow::NodeDef n = flow::node_def_new(std::move(id), "run_script");
    n.title = std::move(title);
    n.deps = std::move(deps);
    n.gated = gated;
    n.config["command"] = "true";
    return n;
  };
  EXPECT_TRUE(flow::save_flow_book({flow::FlowDef{"checks",
                                                  "Checks",
                                                  {script_node("a", "Build", {}, true),
                                                   script_node("b", "Ship", {"a"}, false)}}})
                  .ok());
  auto ran = std::make_shared<std::vector<std::string>>();
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [ran](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                      const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
    ran->push_back(node.id);
    if (node.id == "b") return flow::StepFailed{"boom", {}};
    return flow::StepDone{.summary = "built", .detail = "a ran"};
  };
  services = s;

  auto app = mount();
  app->scheduler().run_all_jobs();
  app->click(app->get_text(".sidebar-label", "alpha"));
  auto status = [&] { return app->get(".detail-col .detail-status").text(); };
  auto primary = [&]() -> testing::DomNode& { return app->get(".col-head .btn-primary"); };
  // No run yet: the entry node with an empty record.
  EXPECT_EQ(app->get(".detail-col .detail-title").text(), "Build");
  EXPECT_EQ(status(), "pending");

  app->click(primary());
  app->settle();
  app->scheduler().run_next_job();  // settings.json
  EXPECT_EQ(status(), "needs approval");
  EXPECT_EQ(app->get(".detail-col .approval-head").text(), "This will run:");
  EXPECT_EQ(primary().text(), "Running…");

  app->click(app->get_text(".detail-col .approval-actions button", "Approve"));
  app->advance(runtime::Millis(120));
  app->scheduler().run_all_jobs();
  // The pane followed the run to the node that failed; a card click goes back.
  EXPECT_EQ(app->get(".detail-col .detail-title").text(), "Ship");
  app->click(app->get_text(".node-card .node-title", "Build"));
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(app->get(".detail-col pre.log").text(), "a ran");

  // The other card shows its failure, and the pane's retry reaches the same run.
  app->click(app->get_text(".node-card .node-title", "Ship"));
  EXPECT_EQ(app->get(".detail-col .detail-title").text(), "Ship");
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(app->get(".detail-col pre.log-error").text(), "boom");
  app->click(app->get_text(".detail-col .remedy-actions button", "Retry this step"));
  app->settle();
  app->scheduler().run_all_jobs();
  EXPECT_EQ(*ran, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(primary().text(), "Start run again");

  // Cancel drops the run: every card is back to an empty record.
  app->click(app->get_text(".detail-col .remedy-actions button", "Cancel run"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(status(), "pending");
  EXPECT_FALSE(app->has(".detail-col .remedies"));
  EXPECT_FALSE(app->has(".detail-col pre.log"));
  EXPECT_EQ(primary().text(), "Start run");
  EXPECT_FALSE(primary().attr("disabled").has_value());
}

// A cancel once the commit has begun: the run is gone, and where it was the
// Workspace says what the commit came to.
TEST_F(WorkspaceTest, ACancelledRunSaysWhatItsCommitCameTo) {
  // A lint beside the commit fails first, so the run can be cancelled while
  // the commit runs.
  auto node = [](std::string id, std::string step, std::vector<std::string> deps) {
    flow::NodeDef n = flow::node_def_new(id, std::move(step));
    n.title = std::move(id);
    n.deps = std::move(deps);
    n.gated = false;
    return n;
  };
  flow::NodeDef lint = node("lint", "run_script", {"draft"});
  lint.config["command"] = "false";
  EXPECT_TRUE(flow::save_flow_book({flow::FlowDef{"ship",
                                                  "Ship",
                                                  {node("preflight", "preflight", {}),
                                                   node("scan", "scan_changes", {"preflight"}),
                                                   node("draft", "draft_commit", {"scan"}), lint,
                                                   node("commit", "commit", {"draft"})}}})
                  .ok());
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                   const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
    if (node.id == "lint") return flow::StepFailed{"lint failed", {}};
    if (node.id != "commit") return flow::StepDone{.summary = node.id};
    return flow::StepDone{.summary = "abc1234 on feat/x",
                          .artifacts = {{"work_branch", "feat/x"}, {"commit_sha", "abc1234"}}};
  };
  services = s;

  auto app = mount();
  app->scheduler().run_all_jobs();
  app->click(app->get_text(".sidebar-label", "alpha"));
  app->click(app->get(".col-head .btn-primary"));
  app->settle();
  ASSERT_TRUE(app->scheduler().run_next_job());  // settings.json
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(app->scheduler().run_next_job());
  // The lint failed; the commit runs.
  app->click(app->get_text(".node-card .node-title", "lint"));
  app->click(app->get_text(".detail-col .remedy-actions button", "Cancel run"));
  EXPECT_FALSE(app->has(".run-notice"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(app->get(".graph-col .run-notice-text").text(),
            "the commit was already under way: made abc1234 on feat/x");

  app->click(app->get_text(".run-notice button", "Dismiss"));
  EXPECT_FALSE(app->has(".run-notice"));
}

// Counts the files the diff view highlights: each draw of the diff starts
// two states per file.
struct CountingHighlighter : Highlighter {
  std::shared_ptr<int> starts = std::make_shared<int>(0);
  struct Plain : HighlightState {
    base::Result<std::vector<StyledRun>> highlight(std::string_view line) override {
      return std::vector<StyledRun>{StyledRun{std::string(line), ""}};
    }
  };
  std::optional<std::string> syntax_by_extension(std::string_view) override { return std::nullopt; }
  std::optional<std::string> syntax_by_first_line(std::string_view) override {
    return std::nullopt;
  }
  std::string plain_text_syntax() override { return "Plain"; }
  std::unique_ptr<HighlightState> start(const std::string&, std::string_view) override {
    ++*starts;
    return std::make_unique<Plain>();
  }
};

TEST_F(WorkspaceTest, RendersThatLeaveThePaneAloneDoNotDrawItsDiffAgain) {
  auto counting = std::make_shared<CountingHighlighter>();
  install_highlighter(counting);
  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes_auto");
  scan.deps = {"preflight"};
  EXPECT_TRUE(flow::save_flow_book(
                  {flow::FlowDef{"f", "F", {flow::node_def_new("preflight", "preflight"), scan}}})
                  .ok());
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                   const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
    if (node.id != "scan") return flow::StepDone{.summary = "ok"};
    return flow::StepDone{
        .summary = "scanned",
        .artifacts = {{"diff", "diff --git a/x.txt b/x.txt\n@@ -1 +1 @@\n-a\n+b\n"}},
        .files = {flow::FileItem{"x.txt", "x.txt", "modified", true}}};
  };
  services = s;
  auto app = start_run_in("alpha");
  ASSERT_TRUE(app->has(".detail-col .diff-file"));
  const int drawn = *counting->starts;

  // A divider drag and a re-check of every repository render the Workspace.
  app->fire(*app->dom().query_all(".body > .divider").at(0),
            Event{.type = "mousedown", .client_x = 100});
  app->fire(app->get("div.body"), Event{.type = "mousemove", .client_x = 130});
  app->fire(app->get("div.body"), Event{.type = "mouseup", .client_x = 130});
  app->click(app->get("button[title='Re-check every repository']"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(*counting->starts, drawn);

  // The diff's checkbox still reaches the run: the file is left out, its
  // block drawn off with the lines highlighted before.
  app->toggle(app->get(".detail-col .diff-file-check"));
  EXPECT_EQ(app->get(".detail-col .diff-file").class_name(), "diff-file diff-file-off");
  EXPECT_EQ(*counting->starts, drawn);
  EXPECT_EQ(app->get(".detail-col .items-count").text(), "0 of 1 files selected");
  install_highlighter(nullptr);
}

// `git mv old.txt new.txt` and then an edit or a removal of new.txt: the
// list has one row, new.txt, while the diff shows old.txt's deletion as a
// block of its own. Its checkbox is the rename's: it leaves out the row, and
// the blocks of that row are drawn off together.
TEST_F(WorkspaceTest, ARenamesDeletedOriginalInTheDiffTogglesTheRenamesRow) {
  struct Case {
    const char* name;
    bool remove_new;  // else new.txt is edited past recognition
    std::vector<std::string> on, off;
  };
  const Case cases[] = {
      {"renamed and edited",
       false,
       {"diff-file|README.md", "diff-file|new.txt", "diff-file|old.txt"},
       {"diff-file|README.md", "diff-file diff-file-off|new.txt",
        "diff-file diff-file-off|old.txt"}},
      {"renamed and removed",
       true,
       {"diff-file|README.md", "diff-file|old.txt"},
       {"diff-file|README.md", "diff-file diff-file-off|old.txt"}},
  };
  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes_auto");
  scan.deps = {"preflight"};
  EXPECT_TRUE(flow::save_flow_book(
                  {flow::FlowDef{"f", "F", {flow::node_def_new("preflight", "preflight"), scan}}})
                  .ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRepo repo({.with_origin = false});
    repo.commit_file("old.txt", "one\n", "old");
    repo.write("README.md", "changed\n");
    repo.git({"mv", "old.txt", "new.txt"});
    c.remove_new ? repo.remove("new.txt") : repo.write("new.txt", "two\n");
    auto s = std::make_shared<RunServices>(*services);
    // The real scan of the real repository stands in for the fake folder's.
    s->run_step = [dir = repo.path_text()](const flow::RunNode& node, const std::string&,
                                           const services::LlmConfig&, const flow::RunState& state,
                                           const flow::OutputSink&) -> flow::StepOutcome {
      if (node.id != "scan") return flow::StepDone{.summary = "ok"};
      return flow::run_scan_changes(dir, state);
    };
    services = s;
    auto app = start_run_in("alpha");
    auto blocks = [&] {
      const auto files = app->dom().query_all(".detail-col .diff-file");
      const auto paths = app->dom().query_all(".detail-col .diff-file-path");
      std::vector<std::string> out;
      for (std::size_t i = 0; i < files.size() && i < paths.size(); ++i) {
        out.push_back(files[i]->class_name() + "|" + paths[i]->text());
      }
      return out;
    };
    auto count = [&] { return app->get(".detail-col .items-count").text(); };
    ASSERT_EQ(blocks(), c.on);
    EXPECT_EQ(count(), "2 of 2 files selected");

    app->toggle(*app->dom().query_all(".detail-col .diff-file-check").back());
    EXPECT_EQ(blocks(), c.off);
    EXPECT_EQ(count(), "1 of 2 files selected");
    EXPECT_FALSE(app->dom().query_all(".detail-col .diff-file-check").back()->checked);

    app->toggle(*app->dom().query_all(".detail-col .diff-file-check").back());
    EXPECT_EQ(blocks(), c.on);
    EXPECT_EQ(count(), "2 of 2 files selected");
  }
}

// The commit's own hook refuses: the pane stays on the failure while the
// draft of the pull request beside it runs, and "Retry this step" asks again
// with the files the user left out still left out.
TEST_F(WorkspaceTest, AFailedCommitStaysInViewAndItsRetryKeepsTheFilesLeftOut) {
  auto node = [](std::string id, std::string step, std::vector<std::string> deps) {
    flow::NodeDef n = flow::node_def_new(std::move(id), std::move(step));
    n.deps = std::move(deps);
    return n;
  };
  flow::NodeDef commit = node("commit", "commit", {"draft"});
  commit.gated = true;
  ASSERT_TRUE(flow::save_flow_book({flow::FlowDef{"f",
                                                  "F",
                                                  {node("preflight", "preflight", {}),
                                                   node("scan", "scan_changes_auto", {"preflight"}),
                                                   node("draft", "draft_commit", {"scan"}), commit,
                                                   node("draft_pr", "draft_pr", {"draft"})}}})
                  .ok());
  const fs::path alpha = repo("alpha");
  testing::write_file(alpha / "README.md", "# alpha\n");
  testing::sh(alpha, {"git", "add", "README.md"});
  testing::sh(alpha, {"git", "commit", "-q", "-m", "initial"});
  for (const char* name : {"a.txt", "b.txt", "c.txt", "secret.env"}) {
    testing::write_file(alpha / name, std::string(name) + "\n");
  }
  const fs::path hook = alpha / ".git" / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  testing::write_file(hook, "#!/bin/sh\necho 'lint: 2 problems' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);

  auto ran = std::make_shared<std::vector<std::string>>();
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [ran](const flow::RunNode& node, const std::string& repo,
                      const services::LlmConfig& llm, const flow::RunState& state,
                      const flow::OutputSink& sink) -> flow::StepOutcome {
    ran->push_back(node.id);
    if (node.id == "scan" || node.id == "commit")
      return flow::run_step(node, repo, llm, state, sink);
    if (node.id == "draft") {
      return flow::StepDone{.summary = "drafted",
                            .artifacts = {{"commit_subject", "Add the notes"},
                                          {"commit_body", ""},
                                          {"branch_name", "feat/notes"}}};
    }
    return flow::StepDone{.summary = node.id};
  };
  services = s;
  auto app = start_run_in("alpha");
  auto title = [&] { return app->get(".detail-col .detail-title").text(); };
  auto status = [&] { return app->get(".detail-col .detail-status").text(); };
  auto secret_box = [&]() -> testing::DomNode& {
    return *app->get_text(".detail-col .items > label", "newsecret.env").children.at(0);
  };
  ASSERT_EQ(title(), "Commit");
  ASSERT_EQ(status(), "needs approval");
  app->click(app->get(".detail-col button.items-toggle"));
  app->toggle(secret_box());
  EXPECT_EQ(app->get(".detail-col .items-count").text(), "3 of 4 selected");

  app->click(app->get_text(".detail-col .approval-actions button", "Approve"));
  app->advance(runtime::Millis(120));
  app->scheduler().run_all_jobs();
  app->settle();
  // The draft beside the commit ran after it failed; the pane stayed.
  EXPECT_EQ(ran->back(), "draft_pr");
  EXPECT_EQ(title(), "Commit");
  EXPECT_EQ(status(), "failed");
  EXPECT_THAT(app->get(".detail-col pre.log-error").text(),
              ::testing::HasSubstr("lint: 2 problems"));
  EXPECT_TRUE(app->has(".detail-col .remedy-actions"));

  // The hook is mended; the retry asks again, the secret still left out.
  fs::remove(hook);
  app->click(app->get_text(".detail-col .remedy-actions button", "Retry this step"));
  app->scheduler().run_all_jobs();
  app->settle();
  ASSERT_EQ(title(), "Commit");
  ASSERT_EQ(status(), "needs approval");
  EXPECT_EQ(app->get(".detail-col .items-count").text(), "3 of 4 selected");
  EXPECT_FALSE(secret_box().checked);

  app->click(app->get_text(".detail-col .approval-actions button", "Approve"));
  app->advance(runtime::Millis(120));
  app->scheduler().run_all_jobs();
  app->settle();
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(testing::sh(alpha, {"git", "show", "--name-only", "--format=", "HEAD"}),
            "a.txt\nb.txt\nc.txt\n");
  EXPECT_EQ(testing::sh(alpha, {"git", "status", "--porcelain"}), "?? secret.env\n");
}

// A scan's diff past the output cap: above and below the diff, the gate says
// how much is shown of how much, which file the cut falls in, and names every
// file not shown: the changed files past the cut, and the new files that were
// never diffed. Every one of the 40 files is either shown or named.
TEST_F(WorkspaceTest, TheScansCutDiffNamesEveryFileItLeavesOut) {
  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes");
  scan.deps = {"preflight"};
  ASSERT_TRUE(flow::save_flow_book(
                  {flow::FlowDef{"f", "F", {flow::node_def_new("preflight", "preflight"), scan}}})
                  .ok());
  const fs::path alpha = repo("alpha");
  // 30 changed files of about 3.5 KB of diff each, then 10 new ones.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(base::format("notes/n{}{}.txt", i < 10 ? "0" : "", i));
    if (i < 30) testing::write_file(alpha / names.back(), "old\n");
  }
  testing::sh(alpha, {"git", "add", "notes"});
  testing::sh(alpha, {"git", "commit", "-q", "-m", "initial"});
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int line = 0; line < 50; ++line) text += base::format("{} line {} of a note\n", i, line);
    testing::write_file(alpha / names[static_cast<std::size_t>(i)],
                        text + std::string(2500, 'x') + "\n");
  }
  auto app = start_run_in("alpha");
  ASSERT_EQ(app->get(".detail-col .detail-status").text(), "needs approval");

  const auto notes = app->dom().query_all(".detail-col .approval .diff-cut");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->text(), notes[1]->text());
  const std::string head = app->get(".detail-col .diff-cut-head").text();
  // The tracked files' diff fills the cap: the new files are measured, not read.
  const std::string prefix = "Only part of this diff is shown: the first 60000 of the ";
  ASSERT_TRUE(head.starts_with(prefix)) << head;
  EXPECT_GT(std::stoul(head.substr(prefix.size())), 100000u);
  EXPECT_THAT(head, ::testing::HasSubstr(" bytes read. 10 more new files (34.6 KB on disk) were "
                                         "not read at all, so the whole diff is larger."));

  std::vector<std::string> shown;
  for (auto* p : app->dom().query_all(".detail-col .approval .diff-file-path")) {
    shown.push_back(p->text());
  }
  ASSERT_FALSE(shown.empty());
  const auto lines = app->dom().query_all(".detail-col .diff-cut-line");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]->text(), "Cut off partway: " + shown.back());
  const std::vector<std::string> rest(names.begin() + static_cast<std::ptrdiff_t>(shown.size()),
                                      names.end());
  EXPECT_EQ(lines[1]->text(), base::format("Not shown at all ({} files):", rest.size()));
  EXPECT_EQ(std::vector<std::string>(names.begin(),
                                     names.begin() + static_cast<std::ptrdiff_t>(shown.size())),
            shown);
  // More names than are listed at first: the rest come on demand.
  ASSERT_GT(rest.size(), kCutNamesAtFirst);
  app->click(app->get(".detail-col .diff-cut-more"));
  EXPECT_EQ(app->get(".detail-col .diff-cut-files").text(), base::join(rest, "\n"));
}

// A pull request's diff past the cap, fetched from a real origin: its gate
// names the file cut short and the file not shown, and so does the diff the
// step hands on to the review.
TEST_F(WorkspaceTest, APullRequestsCutDiffNamesTheFileNotShown) {
  const fs::path alpha = repo("alpha");
  const fs::path origin = dir / "origin.git";
  testing::sh(dir.path(), {"git", "init", "-q", "--bare", "-b", "main", origin.string()});
  testing::write_file(alpha / "README.md", "# alpha\n");
  testing::sh(alpha, {"git", "add", "README.md"});
  testing::sh(alpha, {"git", "commit", "-q", "-m", "initial"});
  testing::sh(alpha, {"git", "remote", "add", "origin", origin.string()});
  testing::sh(alpha, {"git", "push", "-q", "origin", "main"});
  testing::sh(alpha, {"git", "checkout", "-q", "-b", "feat"});
  std::string big;
  for (int i = 0; i < 2000; ++i) big += base::format("line {} of a big file, padded out ....\n", i);
  testing::write_file(alpha / "big.txt", big);
  testing::write_file(alpha / "small.txt", "small\n");
  testing::sh(alpha, {"git", "add", "big.txt", "small.txt"});
  testing::sh(alpha, {"git", "commit", "-q", "-m", "big and small"});
  testing::sh(alpha, {"git", "push", "-q", "origin", "feat"});
  testing::sh(alpha, {"git", "checkout", "-q", "main"});

  flow::NodeDef diff = flow::node_def_new("diff", "pr_diff");
  diff.deps = {"find"};
  diff.gated = true;
  flow::NodeDef find = flow::node_def_new("find", "find_pr");
  find.deps = {"preflight"};
  ASSERT_TRUE(
      flow::save_flow_book(
          {flow::FlowDef{"r", "R", {flow::node_def_new("preflight", "preflight"), find, diff}}})
          .ok());
  auto s = std::make_shared<RunServices>(*services);
  s->run_step = [](const flow::RunNode& node, const std::string& repo, const services::LlmConfig&,
                   const flow::RunState& state, const flow::OutputSink&) -> flow::StepOutcome {
    if (node.id == "diff") return flow::run_pr_diff(repo, state);
    if (node.id == "preflight") return flow::StepDone{.summary = "ok"};
    return flow::StepDone{
        .summary = "#7",
        .artifacts = {{"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "feat"}}};
  };
  services = s;
  auto app = start_run_in("alpha");
  ASSERT_EQ(app->get(".detail-col .detail-status").text(), "needs approval");
  auto words = [&] {
    std::vector<std::string> out;
    for (auto* n : app->dom().query_all(".detail-col .diff-cut > div")) out.push_back(n->text());
    return out;
  };
  const std::string head =
      base::format("Only part of this diff is shown: the first 60000 of {} bytes.",
                   testing::sh(alpha, {"git", "diff", "--no-color", "main...feat"}).size());
  const std::vector<std::string> said = {head, "Cut off partway: big.txt",
                                         "Not shown at all (1 file):", "small.txt"};
  std::vector<std::string> twice = said;
  twice.insert(twice.end(), said.begin(), said.end());
  EXPECT_EQ(words(), twice);

  app->click(app->get_text(".detail-col .approval-actions button", "Approve"));
  app->advance(runtime::Millis(120));
  app->scheduler().run_all_jobs();
  app->settle();
  ASSERT_EQ(app->get(".detail-col .detail-status").text(), "done");
  EXPECT_EQ(words(), twice);
}

}  // namespace
}  // namespace quenlith::ui
