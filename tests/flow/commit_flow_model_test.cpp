// The shipped "Commit → PR" flow from preflight to the opened pull request,
// every node through run_step: a real repository whose pushes land in a
// local bare origin, a fake gh, and the loopback model server writing the
// commit message and the pull request.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/catalogue.h"
#include "flow/executor.h"
#include "flow/flowdef.h"
#include "flow/outcome_printers.h"
#include "flow/previews.h"
#include "services/store.h"

namespace quenlith::flow {
namespace {

using nlohmann::json;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::ModelServer;
using quenlith::testing::RecordedRequest;
using quenlith::testing::TestRepo;

// What the fake gh prints for pr create; the pr_url artifact must equal it without the trailing
// newline.
constexpr const char* kPrUrl = "https://github.com/acme/widget/pull/7";
// The model's PR reply is this body plus a newline; pr_body and gh's stdin must both equal it
// without that newline.
const std::string kPrBody =
    "## What changed\nAdds app.txt.\n\n## Why\nStart-up reads it.\n\n## How to test\nStart the "
    "app.";

// Content of the first chat message, the system prompt; the model handler uses it to tell the
// commit draft from the PR draft.
std::string system_text(const RecordedRequest& r) {
  return json::parse(r.body)["messages"][0]["content"].get<std::string>();
}
// Content of the second chat message, the user prompt built from the artifacts; the tests compare
// it with the scanned stat and diff.
std::string user_text(const RecordedRequest& r) {
  return json::parse(r.body)["messages"][1]["content"].get<std::string>();
}

// What the run driver does, minus the interface: the first pending node in
// flow order whose dependencies are done runs next; a gated node first gets
// its approval's file list, which `approve` may change.
struct Driver {
  // Repository path handed to every run_step call.
  std::string repo;
  services::LlmConfig llm;
  // Node records and artifact values, accumulated across steps; each artifact lands in vars under
  // its name.
  RunState state;
  // Every line any step streams to its sink; the first test expects none.
  std::vector<std::string> sunk;

  // Resolves every node up front, and ASSERT_TRUE stops the run on a step the catalogue lacks. It
  // then runs one ready node per pass until none is ready.
  void run(const FlowDef& flow, const std::function<void(const RunNode&, NodeRun&)>& approve) {
    std::vector<RunNode> nodes;
    for (const auto& def : flow.node) {
      auto node = resolve_node(def);
      ASSERT_TRUE(node.has_value()) << def.id;
      nodes.push_back(*node);
      state.nodes[def.id] = NodeRun{};
    }
    // A node is ready only while pending with every dependency Done. A Skipped or Failed
    // dependency keeps its dependants waiting, and the loop then ends with them not run.
    const auto ready = [&](const RunNode& n) {
      if (state.nodes[n.id].status != NodeStatus::Pending) return false;
      for (const auto& d : n.deps) {
        if (state.nodes[d].status != NodeStatus::Done) return false;
      }
      return true;
    };
    // Each pass scans from the start of the flow, so among ready nodes the earlier one in flow
    // order always runs first.
    for (;;) {
      const RunNode* next = nullptr;
      for (const auto& n : nodes) {
        if (ready(n)) {
          next = &n;
          break;
        }
      }
      if (!next) return;
      NodeRun& record = state.nodes[next->id];
      // The gate's rows are built from the state so far and handed to approve before the step
      // runs, so an untick there is what the step reads.
      if (next->gated) {
        record.files = commit_file_items(*next, state);
        approve(*next, record);
      }
      // Taken after approve has edited the record, so the step sees the chosen rows. The step
      // reads this copy while the record reference into state is updated afterwards.
      const RunState snapshot = state;
      const auto outcome = run_step(*next, repo, llm, snapshot,
                                    [&](const std::string& line) { sunk.push_back(line); });
      // A failed step marks its node Failed, reports the error and ends the whole run; later nodes
      // stay pending.
      if (!is_done(outcome)) {
        record.status = NodeStatus::Failed;
        ADD_FAILURE() << next->id << " failed: " << failed_of(outcome).error;
        return;
      }
      const auto& done = done_of(outcome);
      record.summary = done.summary;
      record.detail = done.detail;
      // The approval's rows stay unless the step returns a list of its own.
      if (!done.files.empty()) record.files = done.files;
      for (const auto& [name, value] : done.artifacts) state.vars[name] = value;
      // nothing_to_do yields Skipped, which dependants do not treat as Done.
      record.status = done.nothing_to_do ? NodeStatus::Skipped : NodeStatus::Done;
    }
  }
};

TEST(CommitFlowWithModel, DraftsCommitsPushesAndOpensThePullRequest) {
  EXPECT_TRUE(services::save_repo_bases({}).ok());
  TestRepo repo;
  // Fetches would go to the forge; pushes land in the local bare origin.
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  repo.git({"remote", "set-url", "--push", "origin", repo.origin().string()});
  repo.write("README.md", "# widget\n\nNow with an app file.\n");
  repo.write("app.txt", "start-up settings\n");
  // Written but unticked at the commit gate: it appears in the scanned diff, and must not reach
  // the commit or the PR prompt.
  repo.write("scratch.txt", "not for this commit\n");

  FakeTools tools;
  // gh answers only these three commands; the argv check at the end shows which steps called them
  // and with which arguments.
  tools.on("gh", {"--version"}, {"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n"});
  tools.on("gh", {"auth", "status"},
           {"", "github.com\n  \xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n"});
  tools.on("gh", {"pr", "create"}, {std::string(kPrUrl) + "\n"});

  ModelServer server;
  server.answer("GET", "/api/tags", ModelServer::ollama_tags({"qwen2.5-coder:14b"}));
  // One handler serves both drafts: a system prompt starting "You write git commit messages" gets
  // the commit reply, anything else the PR reply.
  server.handle("POST", "/api/chat", [](const RecordedRequest& r) {
    if (base::starts_with(system_text(r), "You write git commit messages")) {
      // The reply is wrapped in a json code fence and names the branch "Feat/Add App File";
      // branch_name must come out as feat/add-app-file, so the fence is stripped and the name
      // normalised.
      return ModelServer::ollama_chat(
          "```json\n{\"subject\":\"feat: add the app file\",\"body\":\"Start-up reads it.\","
          "\"branch\":\"Feat/Add App File\"}\n```");
    }
    return ModelServer::ollama_chat(
        json{{"title", "Add the app file"}, {"body", kPrBody + "\n"}}.dump());
  });

  const auto flows = shipped_flows();
  const FlowDef* flow = find_flow(flows, "commit_and_pr");
  ASSERT_NE(flow, nullptr);
  // Aggregate order: repository path, model config, empty state, empty list of streamed lines.
  Driver driver{repo.path_text(), server.ollama_config(), {}, {}};
  // Only the commit's gate changes anything: it unticks scratch.txt and keeps every other row as
  // commit_file_items made it.
  driver.run(*flow, [](const RunNode& node, NodeRun& record) {
    if (node.kind != StepKind::Commit) return;
    for (auto& f : record.files) {
      if (f.path == "scratch.txt") f.included = false;
    }
  });

  // Every node must end Done; a Skipped node would fail here.
  for (const auto& def : flow->node) {
    EXPECT_EQ(driver.state.nodes[def.id].status, NodeStatus::Done) << def.id;
  }
  const auto& vars = driver.state.vars;
  EXPECT_EQ(vars.at("forge"), "github");
  EXPECT_EQ(vars.at("base"), "main");
  EXPECT_EQ(vars.at("branch_name"), "feat/add-app-file");
  EXPECT_EQ(vars.at("commit_subject"), "feat: add the app file");
  EXPECT_EQ(vars.at("work_branch"), "feat/add-app-file");
  EXPECT_EQ(vars.at("pr_title"), "Add the app file");
  EXPECT_EQ(vars.at("pr_body"), kPrBody);
  EXPECT_EQ(vars.at("pr_url"), kPrUrl);
  EXPECT_TRUE(driver.sunk.empty());

  // The commit message was drafted from the scanned diff unchanged, the
  // unticked file included.
  const auto requests = server.requests();
  // Three requests in order: the tags listing, the commit draft, the PR draft.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/tags");
  // The commit prompt is "Diffstat:\n", the stat, a blank line, "Diff:\n" and the diff, with the
  // scanned artifacts unchanged.
  EXPECT_EQ(user_text(requests[1]),
            "Diffstat:\n" + vars.at("stat") + "\n\nDiff:\n" + vars.at("diff"));
  EXPECT_NE(vars.at("diff").find("+start-up settings"), std::string::npos);
  EXPECT_NE(vars.at("diff").find("+not for this commit"), std::string::npos);
  // The pull request's draft got the commit subject and what was committed:
  // the ticked files only.
  const std::string pr_ask = user_text(requests[2]);
  // The stat here counts two files, 4 insertions and 1 deletion, so the PR draft reads what was
  // committed rather than the whole scan.
  const std::string pr_head =
      "Commit subject: feat: add the app file\n\nDiffstat:\nREADME.md | 4 +++-\n app.txt   | 1 "
      "+\n 2 files changed, 4 insertions(+), 1 deletion(-)\n\nDiff:\ndiff --git a/README.md "
      "b/README.md\n";
  EXPECT_EQ(pr_ask.substr(0, pr_head.size()), pr_head);
  EXPECT_NE(pr_ask.find("+Now with an app file."), std::string::npos) << pr_ask;
  EXPECT_NE(pr_ask.find("diff --git a/app.txt b/app.txt\nnew file mode 100644\n"),
            std::string::npos)
      << pr_ask;
  EXPECT_EQ(pr_ask.find("scratch"), std::string::npos) << pr_ask;

  // The commit went to a topic branch off main, without the unticked file,
  // and reached origin.
  EXPECT_EQ(repo.current_branch(), "feat/add-app-file");
  // Subject, a blank line, then the body; %B ends the message with one more newline.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}),
            "feat: add the app file\n\nStart-up reads it.\n\n");
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "README.md\napp.txt\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? scratch.txt\n");
  // The bare origin holds the topic branch at the new HEAD, so the push landed.
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat/add-app-file"}), repo.head_sha() + "\n");

  // auth status gains --hostname github.com, and the title goes as an argument while the body goes
  // through --body-file -.
  EXPECT_EQ(tools.argv("gh"), (std::vector<std::vector<std::string>>{
                                  {"--version"},
                                  {"auth", "status", "--hostname", "github.com"},
                                  {"pr", "create", "--base", "main", "--head", "feat/add-app-file",
                                   "--title", "Add the app file", "--body-file", "-"}}));
  // The body on stdin has the model's trailing newline removed, and gh runs in the repository
  // directory.
  EXPECT_EQ(tools.calls("gh").back().stdin_text, kPrBody);
  EXPECT_EQ(tools.calls("gh").back().cwd, repo.dir());
}

// The texts the user approves are the texts git and gh receive: a model
// reply with a NUL, line breaks, bidirectional controls and a branch name git refuses, in a
// repository where the drafted branch would meet an existing one.
TEST(CommitFlowWithModel, WhatTheApprovalShowsIsWhatGitAndTheForgeGet) {
  EXPECT_TRUE(services::save_repo_bases({}).ok());
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  repo.git({"remote", "set-url", "--push", "origin", repo.origin().string()});
  // An existing "feat" branch blocks any branch below "feat/", so the drafted name has to change.
  repo.branch("feat");
  repo.write("app.txt", "start-up settings\n");

  FakeTools tools;
  tools.on("gh", {"--version"}, {"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n"});
  tools.on("gh", {"auth", "status"},
           {"", "github.com\n  \xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n"});
  tools.on("gh", {"pr", "create"}, {std::string(kPrUrl) + "\n"});

  using namespace std::string_literals;
  ModelServer server;
  server.answer("GET", "/api/tags", ModelServer::ollama_tags({"qwen2.5-coder:14b"}));
  server.handle("POST", "/api/chat", [](const RecordedRequest& r) {
    if (base::starts_with(system_text(r), "You write git commit messages")) {
      // The subject carries a NUL, bidirectional override and isolate controls and a trailing
      // newline; the body carries CRLF, a tab and a NUL; "Feat/.X.lock" is a name git refuses. The
      // expected results below show which of these survive: only the tab.
      return ModelServer::ollama_chat(json{
          {"subject", "feat: keep\0 the \u202Eliat\u202C\u2067 tail\u2069\n"s},
          {"body", "Why:\r\n\tit matters\0."s},
          {"branch", "Feat/.X.lock"}}.dump());
    }
    // The title has a NUL, right-to-left and Arabic letter marks and a line break; it must come
    // out as "Keep the rest", with the break turned into a space.
    return ModelServer::ollama_chat(
        json{{"title", "Keep\0 the\u200F\nrest\u061C"s}, {"body", "## Why\r\nbecause\0"s}}.dump());
  });

  const auto flows = shipped_flows();
  const FlowDef* flow = find_flow(flows, "commit_and_pr");
  ASSERT_NE(flow, nullptr);
  Driver driver{repo.path_text(), server.ollama_config(), {}, {}};
  // The preview of each gated kind, captured at its approval, to compare with what git and gh
  // later received.
  std::map<StepKind, std::string> shown;
  driver.run(*flow, [&](const RunNode& node, NodeRun&) {
    shown[node.kind] = approval_preview(node, driver.state, repo.path_text());
  });
  for (const auto& def : flow->node) {
    EXPECT_EQ(driver.state.nodes[def.id].status, NodeStatus::Done) << def.id;
  }

  // The commit preview shows the same cleaned subject and body that git log reports below, with
  // the branch already renamed to feat-x.
  EXPECT_EQ(shown[StepKind::Commit],
            "git checkout -b feat-x\ngit add -- <the files below>\ngit commit -m \"feat: keep the "
            "liat tail\" -m \"Why:\n\tit matters.\"");
  // The title is single-quoted in the command line and repeated under "Title:"; the body under
  // "Body:" has its CRLF and NUL gone.
  EXPECT_EQ(
      shown[StepKind::OpenPr],
      "gh pr create --base main --head feat-x --title 'Keep the rest' --body-file -\n\nTitle:\n "
      " Keep the rest\n\nBody:\n## Why\nbecause");
  // "feat" is a branch, so "feat/x" cannot be made below it.
  EXPECT_EQ(repo.current_branch(), "feat-x");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}),
            "feat: keep the liat tail\n\nWhy:\n\tit matters.\n\n");
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat-x"}), repo.head_sha() + "\n");
  EXPECT_EQ(tools.argv("gh").back(),
            (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feat-x",
                                      "--title", "Keep the rest", "--body-file", "-"}));
  // gh's stdin equals the body the preview showed.
  EXPECT_EQ(tools.calls("gh").back().stdin_text, "## Why\nbecause");
}

}  // namespace
}  // namespace quenlith::flow
