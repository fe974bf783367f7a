// Starting and ending runs, the repository refresh after a run, the base
// branch and the branch list, and the shipped commit flow end to end.

#include "ui/state/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "ui/run_harness.h"
#include "ui/state/config_saves.h"
#include "ui/state/run_state.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;
using flow::RunKey;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::ModelServer;
using quenlith::testing::RunHarness;
using quenlith::testing::test_node;
using quenlith::testing::TestRepo;
using runtime::Millis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRepo = "/repo/a";

// Two nodes, with two depending on one, so a complete run executes one and then two.
flow::FlowDef two_step_flow(std::string id = "f") {
  return flow::FlowDef{std::move(id), "F", {test_node("one", {}), test_node("two", {"one"})}};
}

// settings.json with a model name the defaults do not have.
void save_marked_settings() {
  // Tests tell whether settings.json was read by finding this model name instead of the default
  // LlmConfig.
  services::LlmConfig c;
  c.ollama_model = "from-file";
  EXPECT_TRUE(services::save_settings(c).ok());
}

TEST(StartRun, NothingSelectedDoesNothingAtAll) {
  save_marked_settings();
  RunHarness h({two_step_flow()});
  h.start();
  EXPECT_EQ(h.ws.settings.peek(), services::LlmConfig{});  // settings.json not read
  EXPECT_TRUE(h.ws.runs.peek().empty());
}

TEST(StartRun, UnknownFlowOnlyReloadsSettings) {
  save_marked_settings();
  RunHarness h({two_step_flow()});
  h.select(kRepo, "gone");
  // The flow id names no flow in the book, so the settings reload is all that happens.
  h.start();
  EXPECT_EQ(h.ws.settings.peek().ollama_model, "from-file");
  EXPECT_TRUE(h.ws.runs.peek().empty());
  EXPECT_TRUE(h.ws.active_runs.peek().empty());
}

// settings.json is read on the pool, after any save on its way there: the
// window does not wait for it, nor does a worker; the run does, and its
// steps get the settings as saved when it started.
TEST(StartRun, TheRunWaitsForTheSettingsNotTheWindow) {
  save_marked_settings();
  RunHarness h({two_step_flow()});
  h.select(kRepo, "f");
  // Holds a settings.json save open until end() is called below; until then the settings read is
  // not queued.
  auto save_on_its_way = std::make_unique<ConfigSaveUnderWay>("settings.json");
  // Three presses while the save is held; the checks below show three settings reads but a single
  // pass over the steps.
  for (int press = 0; press < 3; ++press) start_run(h.ws);
  h.scheduler.run_ready();
  const RunKey key{kRepo, "f", ""};
  EXPECT_EQ(h.ws.settings.peek(), services::LlmConfig{});  // not read on the window's thread
  // The record exists with one Pending as soon as the press is handled; only the step waits.
  EXPECT_EQ(h.status(key, "one"), NodeStatus::Pending);
  EXPECT_EQ(h.scheduler.pending_jobs(), 0u);  // nor on a worker that waits for the save

  services::LlmConfig saved;
  saved.ollama_model = "saved-since";
  ASSERT_TRUE(services::save_settings(saved).ok());
  save_on_its_way->end();
  h.scheduler.run_ready();
  EXPECT_EQ(h.scheduler.pending_jobs(), 3u);  // each press reads the settings
  // The first read finishes and the run starts its first step with the settings saved meanwhile.
  ASSERT_TRUE(h.scheduler.run_next_job());
  EXPECT_EQ(h.ws.settings.peek().ollama_model, "saved-since");
  EXPECT_EQ(h.status(key, "one"), NodeStatus::Running);
  h.scheduler.run_all_jobs();
  // Two executor calls, one per step, despite three presses: one driver ran the flow.
  ASSERT_EQ(h.exec->calls.size(), 2u);
  EXPECT_EQ(h.exec->calls.front().llm.ollama_model, "saved-since");
}

// A save of another file that waits (on a lock another copy holds, say)
// holds no run up: the run waits for settings.json's saves alone.
TEST(StartRun, TheRunWaitsForNoOtherFilesSaves) {
  save_marked_settings();
  RunHarness h({two_step_flow()});
  h.select(kRepo, "f");
  ConfigSaveUnderWay layout_waits("layout.json");
  ConfigSaveUnderWay flows_wait("flows.toml");
  start_run(h.ws);
  h.scheduler.run_ready();
  ASSERT_TRUE(h.scheduler.run_next_job());  // reads the settings at once
  const RunKey key{kRepo, "f", ""};
  EXPECT_EQ(h.ws.settings.peek().ollama_model, "from-file");
  EXPECT_EQ(h.status(key, "one"), NodeStatus::Running);
  // The held saves are finished so none is left open when the test ends.
  layout_waits.end();
  flows_wait.end();
}

TEST(StartRun, BuildsTheRecordAndMarksItActive) {
  // The first node's step is unknown: it is left out of the run but still
  // counts as the flow's entry node.
  flow::FlowDef def{"review_and_merge",
                    "R",
                    {test_node("mystery", {}, false, "no_such_step"), test_node("one", {}),
                     test_node("two", {"one"})}};
  RunHarness h({def});
  // The chosen pull request number becomes part of the run key and of vars as selected_pr_number.
  h.select(kRepo, "review_and_merge", "42");
  start_run(h.ws);
  const RunKey key{kRepo, "review_and_merge", "42"};
  const auto* run = h.run(key);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(run->started);
  EXPECT_NE(run->generation, 0u);
  EXPECT_EQ(run->vars, (std::map<std::string, std::string>{{"selected_pr_number", "42"}}));
  EXPECT_THAT(run->nodes, ElementsAre(::testing::Key("one"), ::testing::Key("two")));
  EXPECT_EQ(h.ws.selected_node.peek(), "mystery");
  // active_runs maps the key to the run's generation, the value a later clear must match.
  EXPECT_EQ(h.ws.active_runs.peek(), (ActiveRuns{{key, run->generation}}));

  // The same flow with no pull request chosen is a run of its own.
  h.ws.selected_pr.set("");
  start_run(h.ws);
  const RunKey plain{kRepo, "review_and_merge", ""};
  ASSERT_NE(h.run(plain), nullptr);
  EXPECT_TRUE(h.run(plain)->vars.empty());
  EXPECT_EQ(h.ws.runs.peek().size(), 2u);
  // Each key keeps its own record and its own active mark.
  EXPECT_EQ(h.ws.active_runs.peek().size(), 2u);
}

TEST(StartRun, SecondPressWhileDrivenChangesNothing) {
  RunHarness h({two_step_flow()});
  h.select(kRepo, "f");
  h.start();
  const RunKey key{kRepo, "f", ""};
  // A copy taken while one is running, to compare the whole record after the second press.
  const flow::RunState before = *h.run(key);
  ASSERT_EQ(before.nodes.at("one").status, NodeStatus::Running);
  save_marked_settings();
  // Changing the selected node shows that the second press does not reset it to the entry node.
  h.ws.selected_node.set("two");
  start_run(h.ws);
  h.scheduler.run_ready();
  EXPECT_EQ(*h.run(key), before);
  EXPECT_EQ(h.ws.selected_node.peek(), "two");
  // The step under way and the settings read: no second driver.
  EXPECT_EQ(h.scheduler.pending_jobs(), 2u);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.ws.settings.peek().ollama_model, "from-file");  // reloaded all the same
  // Each step ran exactly once.
  EXPECT_EQ(h.exec->ran(), (std::vector<std::string>{"one", "two"}));
}

TEST(StartRun, EndOfRunClearsTheMarkAndRefreshesOnce) {
  RunHarness h({two_step_flow()});
  h.select(kRepo, "f");
  services::RepoStatus probed;
  probed.changed_files = 3;
  h.probes->statuses[kRepo] = probed;
  // Step two writes a line of output and then fails; the run still ends and gets its refresh.
  h.exec->script["two"] = [](const auto&, const flow::OutputSink& sink) {
    sink("out");
    return flow::StepOutcome(flow::StepFailed{"broken", {}});
  };
  h.start();
  h.scheduler.run_all_jobs();
  const RunKey key{kRepo, "f", ""};
  EXPECT_FALSE(h.active(key));
  // The repository was probed once, when the run ended, and the probe's answer became its
  // repo_status.
  EXPECT_THAT(h.probes->probed, ElementsAre(kRepo));
  EXPECT_EQ(h.ws.repo_status.peek().at(kRepo), probed);
  // The record stays, showing the outcome.
  EXPECT_EQ(h.status(key, "two"), NodeStatus::Failed);
  // A decision put into the old record, to show that the next start does not carry it over.
  h.ws.runs.update([&](Runs& all) { all[key].decisions["one"] = true; });

  // Starting again replaces the whole record.
  h.exec->script.clear();
  start_run(h.ws);
  const auto* fresh = h.run(key);
  EXPECT_TRUE(fresh->decisions.empty());
  // two's failed record is replaced by a default one.
  EXPECT_EQ(fresh->nodes.at("two"), flow::NodeRun{});
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.status(key, "two"), NodeStatus::Done);
  // The second run's end adds a second probe.
  EXPECT_EQ(h.probes->probed.size(), 2u);
}

TEST(StartRun, FlowThatCannotStartEndsAtOnce) {
  flow::FlowDef def{"f", "F", {test_node("a", {"b"}), test_node("b", {"a"})}};
  RunHarness h({def});
  h.select(kRepo, "f");
  h.start();
  const RunKey key{kRepo, "f", ""};
  // No node can start, so no entry node is selected.
  EXPECT_EQ(h.ws.selected_node.peek(), "");
  EXPECT_FALSE(h.active(key));
  // Both records stay Pending; nothing is blocked because nothing failed.
  EXPECT_EQ(h.run(key)->nodes.at("a").status, NodeStatus::Pending);
  EXPECT_EQ(h.run(key)->nodes.at("b").status, NodeStatus::Pending);
  EXPECT_TRUE(h.exec->ran().empty());
}

TEST(Branches, BaseBranchAndReload) {
  TestRepo repo;
  repo.branch("feature");
  RunHarness h({two_step_flow()});
  std::vector<std::string> bases;
  for (const std::optional<std::string>& override_branch :
       {std::optional<std::string>("develop"), std::optional<std::string>()}) {
    // override_branch is captured by copy so each task keeps its own value.
    h.ws.spawn([&, override_branch]() -> runtime::Task<> {
      bases.push_back(co_await base_branch_for(override_branch, repo.path_text()));
    });
  }
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  // With an override the name comes back as given; without one the repository's own answer is
  // used, main here.
  EXPECT_THAT(bases, ElementsAre("develop", "main"));

  h.ws.branches_repo.set(repo.path_text());
  // A leftover error, to show that reload_branches replaces it with BranchListLoading at once,
  // before any job runs.
  h.ws.branch_list.set(BranchList(std::string("old error")));
  reload_branches(h.ws, repo.path_text(), std::nullopt, services::Forge::no_remote());
  EXPECT_TRUE(std::holds_alternative<BranchListLoading>(h.ws.branch_list.peek()));
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  const auto* rows = std::get_if<std::vector<services::BranchRow>>(&h.ws.branch_list.peek());
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  // The list holds the repository's branches: the feature branch made above and main.
  EXPECT_THAT(names, ElementsAre("feature", "main"));

  quenlith::testing::TempDir not_a_repo;
  h.ws.branches_repo.set(not_a_repo.path().string());
  // A directory that is not a git repository: the list ends as an error string even with a base
  // branch given.
  reload_branches(h.ws, not_a_repo.path().string(), std::string("main"),
                  services::Forge::no_remote());
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  EXPECT_TRUE(std::holds_alternative<std::string>(h.ws.branch_list.peek()));
}

// The shipped commit flow through the real executor, approving every gate.
TEST(ShippedFlow, CommitAndPrEndToEnd) {
  TestRepo repo;
  // Read as a GitHub remote; pushes go to the local origin.
  repo.git({"remote", "set-url", "origin", "https://github.com/o/r.git"});
  repo.git({"remote", "set-url", "--push", "origin", repo.origin().string()});
  // README.md goes into the commit; notes.txt is unticked at the commit gate below.
  repo.write("README.md", "# test\n\nA greeting.\n");
  repo.write("notes.txt", "keep out of the commit\n");

  FakeTools tools;
  // gh answers three ways: a logged-in auth status, a pull request URL for pr create, and a
  // version line for anything else.
  tools
      .on("gh", {"auth", "status"},
          FakeAnswer{"",
                     "github.com\n  \xE2\x9C\x93 Logged in to github.com as tester (GH_TOKEN)\n"})
      .on("gh", {"pr", "create"}, FakeAnswer{"https://github.com/o/r/pull/7\n"})
      .otherwise("gh", FakeAnswer{"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n"});
  ModelServer model;
  services::LlmConfig llm = model.ollama_config();
  model.answer("GET", "/api/tags", ModelServer::ollama_tags({llm.ollama_model}));
  // Two one-shot chat answers: the first gives branch and commit message, the second the pull
  // request title and body.
  model.answer_once(
      "POST", "/api/chat",
      ModelServer::ollama_chat(
          R"({"branch":"feat/greeting","subject":"feat: add a greeting","body":"Says hello."})"));
  model.answer_once("POST", "/api/chat",
                    ModelServer::ollama_chat(R"({"title":"Add a greeting","body":"A greeting."})"));
  // The run reads settings.json, so the model server's config is saved there first.
  EXPECT_TRUE(services::save_settings(llm).ok());

  RunHarness h(flow::shipped_flows(), {{repo.dir(), "repo"}});
  h.ws.services = default_run_services();
  // With the window reported as not in front, the test expects one notification per gate, four in
  // all.
  h.ws.services.window_in_front = [] { return false; };
  std::vector<std::string> notified;
  h.ws.services.show_notification = [&](const std::string& title, const std::string& body) {
    notified.push_back(title + " | " + body);
  };
  h.scheduler.set_inline_jobs(true);
  h.select(repo.path_text(), "commit_and_pr");
  const RunKey key{repo.path_text(), "commit_and_pr", ""};
  start_run(h.ws);

  std::vector<std::string> gates;
  // At most 100 rounds, so a run that stalls ends the loop and fails the ASSERT below instead of
  // hanging.
  for (int round = 0; round < 100 && h.active(key); ++round) {
    h.scheduler.run_ready();
    for (const auto& [id, node] : h.run(key)->nodes) {
      // A gate already decided is skipped, so each one is recorded and approved once.
      if (node.status != NodeStatus::Awaiting || h.run(key)->decisions.contains(id)) continue;
      gates.push_back(id);
      if (id == "commit") {
        h.ws.runs.update([&](Runs& all) {
          // Unticking notes.txt before approval keeps it out of the commit, as the git show check
          // below confirms.
          for (auto& f : all.at(key).nodes.at("commit").files) f.included = f.path != "notes.txt";
        });
      }
      h.decide(key, id, true);
    }
    // Moves the scheduler's clock on by 120 ms so work waiting on time can go ahead.
    h.scheduler.advance(Millis(120));
  }
  ASSERT_FALSE(h.active(key));

  const auto* run = h.run(key);
  for (const auto& [id, node] : run->nodes) {
    // Every node must end Done; the node's detail is printed when one does not.
    EXPECT_EQ(node.status, NodeStatus::Done) << id << ": " << node.detail;
  }
  EXPECT_THAT(gates, ElementsAre("scan", "commit", "push", "open_pr"));
  EXPECT_EQ(notified.size(), 4u);
  // The title names the repository by the label it was given in the harness setup.
  EXPECT_EQ(notified.front(), "repo needs you | Scan changes is waiting for approval");
  EXPECT_THAT(run->nodes.at("scan").review_diff, HasSubstr("+A greeting."));
  EXPECT_EQ(run->vars.at("pr_url"), "https://github.com/o/r/pull/7");
  EXPECT_EQ(repo.current_branch(), "feat/greeting");
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=%s", "HEAD"}),
            "feat: add a greeting\n\nREADME.md\n");
  // The pushed branch at origin points at the local HEAD commit.
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat/greeting"}), repo.head_sha() + "\n");
  std::vector<quenlith::testing::FakeCall> creates;
  for (const auto& call : tools.calls("gh")) {
    if (call.args.size() > 1 && call.args[0] == "pr" && call.args[1] == "create") {
      creates.push_back(call);
    }
  }
  // The pull request is created exactly once, with its body handed over on stdin through
  // --body-file -.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_THAT(creates[0].args,
              ElementsAre("pr", "create", "--base", "main", "--head", "feat/greeting", "--title",
                          "Add a greeting", "--body-file", "-"));
  EXPECT_EQ(creates[0].stdin_text, "A greeting.");
  // The run ended with a fresh probe of the repository.
  EXPECT_EQ(h.ws.repo_status.peek().at(repo.path_text()).branch, "feat/greeting");
}

}  // namespace
}  // namespace quenlith::ui
