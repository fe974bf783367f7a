// The shipped "Commit → PR" flow from the scan to the opened pull request,
// node by node through run_step, on a real repository with a local origin
// and a fake gh. Preflight and the two model drafts are stood in for by the
// artifacts they would have written.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/commit_record.h"
#include "flow/commit_steps.h"
#include "flow/executor.h"
#include "flow/previews.h"
#include "flow/scan_step.h"
#include "flow/scratch_dir.h"
#include "services/diff_parse.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TestRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kNewFile = "newdir/h\xC3\xA9llo world.txt";

TEST(CommitFlow, ScanCommitPushOpenPr) {
  TestRepo repo;
  FakeTools tools;
  tools.on("gh", {"pr", "create"}, FakeAnswer{"https://github.com/o/r/pull/7\n"});
  repo.write("README.md", "# test\n\nA greeting.\n");
  repo.write(kNewFile, "hello\n");
  repo.write("newdir/.env", "SECRET=1\n");
  repo.write("scratch.txt", "not for the commit\n");
  const std::string main_before = repo.head_sha();

  const auto flows = shipped_flows();
  const FlowDef* flow = find_flow(flows, "commit_and_pr");
  ASSERT_NE(flow, nullptr);
  const std::map<std::string, std::map<std::string, std::string>> stand_ins = {
      {"preflight",
       {{"remote_url", repo.origin().string()}, {"forge", "github"}, {"base", "main"}}},
      {"draft_commit",
       {{"branch_name", "feat/greeting"},
        {"commit_subject", "feat: add a greeting"},
        {"commit_body", "Says hello in the README and a new guide."}}},
      {"draft_pr", {{"pr_title", "feat: add a greeting"}, {"pr_body", "## Summary\nA greeting."}}},
  };

  RunState run;
  std::vector<std::string> streamed;
  const OutputSink sink = [&](const std::string& line) { streamed.push_back(line); };
  std::map<std::string, std::string> previews;
  for (const auto& def : flow->node) {
    SCOPED_TRACE(def.id);
    const auto node = resolve_node(def);
    ASSERT_TRUE(node.has_value());
    if (auto it = stand_ins.find(def.id); it != stand_ins.end()) {
      for (const auto& [name, value] : it->second) run.vars[name] = value;
      run.nodes[def.id].status = NodeStatus::Done;
      continue;
    }
    // The approval: what it shows, and the user's choices.
    if (node->gated) {
      previews[def.id] = approval_preview(*node, run, repo.path_text());
      auto files = commit_file_items(*node, run);
      for (auto& f : files) f.included = f.included && f.path != "scratch.txt";
      if (!files.empty()) run.nodes[def.id].files = files;
    }
    const RunState snapshot = run;
    const auto outcome = run_step(*node, repo.path_text(), services::LlmConfig{}, snapshot, sink);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& done = done_of(outcome);
    ASSERT_FALSE(done.nothing_to_do);
    auto& record = run.nodes[def.id];
    record.summary = done.summary;
    record.detail = done.detail;
    if (!done.files.empty()) record.files = done.files;
    for (const auto& [name, value] : done.artifacts) run.vars[name] = value;
    record.status = NodeStatus::Done;
    // The user unticks one file of the new folder in the scan's diff view,
    // which finds the file by the path its diff block shows.
    if (def.id == "scan") {
      for (auto& f : record.files) f.included = f.path != "newdir/.env";
    }
  }

  // The scan saw every file, each one in the new folder on its own.
  EXPECT_EQ(run.nodes["scan"].summary, "4 file(s) changed on main");
  EXPECT_EQ(run_var(run, "commit_paths"),
            nul_joined({"README.md", "newdir/.env", kNewFile, "scratch.txt"}));
  std::vector<std::string> blocks;
  for (const auto& f : services::parse_unified_diff(run_var(run, "diff"))) {
    blocks.push_back(f.new_path);
  }
  EXPECT_THAT(blocks, ElementsAre("README.md", "newdir/.env", kNewFile, "scratch.txt"));
  EXPECT_THAT(run_var(run, "diff"), HasSubstr("+hello\n"));
  EXPECT_THAT(run_var(run, "diff"), HasSubstr("+A greeting.\n"));

  EXPECT_THAT(previews["commit"], StartsWith("git checkout -b feat/greeting\n"));
  EXPECT_EQ(previews["push"],
            "git push -u --end-of-options origin refs/heads/feat/greeting:refs/heads/feat/greeting"
            "\n\nThis publishes the branch to origin.");
  EXPECT_EQ(
      previews["open_pr"],
      "gh pr create --base main --head feat/greeting --title 'feat: add a greeting' --body-file "
      "-\n\nTitle:\n  feat: add a greeting\n\nBody:\n"
      "## Summary\nA greeting.");

  // The commit went to a topic branch, with the ticked files only.
  EXPECT_EQ(repo.current_branch(), "feat/greeting");
  EXPECT_EQ(run_var(run, "work_branch"), "feat/greeting");
  EXPECT_EQ(repo.git({"rev-parse", "main"}), main_before + "\n");
  EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=%s", "HEAD"}),
            "feat: add a greeting\n\nREADME.md\n" + kNewFile + "\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? newdir/.env\n?? scratch.txt\n");
  EXPECT_EQ(run_var(run, "commit_sha"), base::trim(repo.git({"rev-parse", "--short", "HEAD"})));

  // Pushed to origin and tracking it.
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat/greeting"}), repo.head_sha() + "\n");
  EXPECT_EQ(run.nodes["push"].summary, "pushed feat/greeting");

  // The pull request was opened from the pushed branch.
  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args,
              ElementsAre("pr", "create", "--base", "main", "--head", "feat/greeting", "--title",
                          "feat: add a greeting", "--body-file", "-"));
  EXPECT_EQ(calls[0].stdin_text, "## Summary\nA greeting.");
  EXPECT_EQ(calls[0].cwd, repo.dir());
  EXPECT_EQ(run_var(run, "pr_url"), "https://github.com/o/r/pull/7");
  EXPECT_EQ(run.nodes["open_pr"].summary, "https://github.com/o/r/pull/7");

  EXPECT_THAT(streamed, ::testing::IsEmpty());
  EXPECT_THAT(run.nodes["commit"].detail, Not(HasSubstr("scratch.txt")));
}

// The shipped "Commit → PR" flow node by node, preflight and the drafts
// stood in for by `stand_ins`; returns the run and what each approval showed.
RunState commit_and_pr(const TestRepo& repo,
                       const std::map<std::string, std::map<std::string, std::string>>& stand_ins,
                       std::map<std::string, std::string>& previews) {
  const auto flows = shipped_flows();
  const FlowDef* flow = find_flow(flows, "commit_and_pr");
  RunState run;
  if (flow == nullptr) {
    ADD_FAILURE() << "no commit_and_pr flow";
    return run;
  }
  for (const auto& def : flow->node) {
    SCOPED_TRACE(def.id);
    const auto node = resolve_node(def);
    if (auto it = stand_ins.find(def.id); it != stand_ins.end()) {
      for (const auto& [name, value] : it->second) run.vars[name] = value;
      continue;
    }
    if (node->gated) {
      previews[def.id] = approval_preview(*node, run, repo.path_text());
      if (auto files = commit_file_items(*node, run); !files.empty()) {
        run.nodes[def.id].files = files;
      }
    }
    const auto outcome = run_step(*node, repo.path_text(), services::LlmConfig{}, run, {});
    if (!is_done(outcome)) {
      ADD_FAILURE() << failed_of(outcome).error;
      return run;
    }
    run.nodes[def.id].summary = done_of(outcome).summary;
    for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
  }
  return run;
}

// On a detached HEAD the commit opens the drafted topic branch, so the push
// and the pull request have a branch to take: nothing is committed on no
// branch, and no refspec is built from an empty name.
TEST(CommitFlow, ADetachedHeadCommitsOnATopicBranch) {
  struct Case {
    std::string name;
    bool committed_before;  // a commit ahead of main and a clean tree
    std::string scan_summary;
  } cases[] = {
      {"changes in the tree", false, "1 file(s) changed on a detached HEAD"},
      {"a commit ahead of main", true, "1 commit already on a detached HEAD, ready to push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    FakeTools tools;
    tools.on("gh", {"pr", "create"}, FakeAnswer{"https://github.com/o/r/pull/8\n"});
    const std::string main_before = repo.head_sha();
    repo.detach();
    if (c.committed_before) {
      repo.commit_file("a.txt", "a\n", "feat: a");
    } else {
      repo.write("a.txt", "a\n");
    }

    std::map<std::string, std::string> previews;
    const RunState run =
        commit_and_pr(repo,
                      {{"preflight", {{"forge", "github"}, {"base", "main"}}},
                       {"draft_commit", {{"branch_name", "feat/a"}, {"commit_subject", "feat: a"}}},
                       {"draft_pr", {{"pr_title", "Add a"}, {"pr_body", "b"}}}},
                      previews);

    EXPECT_EQ(run.nodes.at("scan").summary, c.scan_summary);
    EXPECT_THAT(previews["commit"], StartsWith("git checkout -b feat/a\n"));
    EXPECT_EQ(previews["push"],
              "git push -u --end-of-options origin refs/heads/feat/a:refs/heads/feat/a\n\nThis "
              "publishes the branch to origin.");
    EXPECT_EQ(repo.current_branch(), "feat/a");
    EXPECT_EQ(run_var(run, "work_branch"), "feat/a");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "feat: a\n");
    EXPECT_EQ(repo.git({"rev-parse", "main"}), main_before + "\n");
    EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat/a"}), repo.head_sha() + "\n");
    const auto calls = tools.calls("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].args, ElementsAre("pr", "create", "--base", "main", "--head", "feat/a",
                                           "--title", "Add a", "--body-file", "-"));
  }
}

// A push with no branch named runs nothing rather than a refspec of no name.
TEST(CommitFlow, APushWithoutABranchRunsNothing) {
  TestRepo repo;
  FakeTools tools;
  tools.pass_through("git");
  const auto node = resolve_node(node_def_new("push", "push"));
  EXPECT_EQ(approval_preview(*node, RunState{}, repo.path_text()),
            "Nothing will run: there is no branch to push: no commit step of this run has named "
            "one.");
  EXPECT_EQ(run_step(*node, repo.path_text(), services::LlmConfig{}, RunState{}, {}),
            StepOutcome(StepFailed{
                "there is no branch to push: no commit step of this run has named one", {}}));
  EXPECT_THAT(tools.calls("git"), ::testing::IsEmpty());
}

// --- names of any bytes, from the scan through the gate to the commit ------------

// The scan and the gated commit of one repository, as the run driver calls
// them: the scan's list (where the user may leave files out in the diff
// view), then the gate's list built by commit_file_items, then the commit.
struct GatedCommit {
  explicit GatedCommit(const TestRepo& r) : repo(r) {
    run.vars = {{"base", "main"}, {"branch_name", "feat/x"}, {"commit_subject", "feat: x"}};
  }

  // Scans and returns the scan's file list.
  std::vector<FileItem> scan() {
    const auto node = resolve_node(node_def_new("scan", "scan_changes"));
    const auto outcome = run_step(*node, repo.path_text(), services::LlmConfig{}, run, {});
    if (!is_done(outcome)) {
      ADD_FAILURE() << failed_of(outcome).error;
      return {};
    }
    for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
    run.nodes["scan"].files = done_of(outcome).files;
    return run.nodes["scan"].files;
  }
  void leave_out(const std::vector<std::string>& paths) {
    for (auto& f : run.nodes["scan"].files) {
      if (std::find(paths.begin(), paths.end(), f.path) != paths.end()) f.included = false;
    }
  }
  std::vector<FileItem> gate() {
    run.nodes["commit"].files = commit_file_items(*commit_node(), run);
    return run.nodes["commit"].files;
  }
  StepOutcome commit() {
    return run_step(*commit_node(), repo.path_text(), services::LlmConfig{}, run, {});
  }
  static std::optional<RunNode> commit_node() {
    NodeDef def = node_def_new("commit", "commit");
    def.gated = true;
    return resolve_node(def);
  }

  const TestRepo& repo;
  RunState run;
};

// git's NUL-separated answer, byte for byte.
std::vector<std::string> git_names(const TestRepo& repo, std::vector<std::string> args) {
  auto r = services::run_cli_raw(repo.dir(), services::Command{"git", std::move(args)});
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? nul_separated(*r) : std::vector<std::string>{};
}

// The paths HEAD changed.
std::vector<std::string> committed_paths(const TestRepo& repo) {
  return git_names(repo, {"diff-tree", "-z", "-r", "--name-only", "--no-commit-id", "HEAD"});
}

// The paths git status reports changed, every file of a new folder on its own.
std::vector<std::string> changed_paths(const TestRepo& repo) {
  std::vector<std::string> out;
  for (const auto& entry : git_names(repo, {"status", "--porcelain", "-z", "-uall"})) {
    out.push_back(entry.substr(3));
  }
  return out;
}

TEST(CommitFlow, NamesOfAnyBytesCommitExactlyWhatIsTicked) {
  using Setup = std::function<void(const TestRepo&)>;
  const auto changed = [](std::string tracked) {
    return [tracked](const TestRepo& r) {
      r.commit_file(tracked, "before\n", "add " + tracked);
      r.write(tracked, "after\n");
    };
  };
  struct Row {
    const char* name;
    Setup setup;
    std::vector<std::string> created;    // new files
    std::vector<std::string> left_out;   // unticked in the scan's diff view
    std::vector<std::string> committed;  // as git lists HEAD's change
  };
  const std::vector<Row> rows = {
      {"line feed after a dot",
       changed("secret.env"),
       {".\nREADME.md"},
       {"secret.env"},
       {".\nREADME.md"}},
      {"an existing file's name, then a line",
       changed("notes"),
       {"notes\nextra"},
       {"notes"},
       {"notes\nextra"}},
      {"carriage return in a folder added whole",
       {},
       {"new/Icon\r", "new/a.txt", "new/b.txt"},
       {"new/b.txt"},
       {"new/Icon\r", "new/a.txt"}},
      {"tab", changed("tab"), {"tab\tnew"}, {"tab"}, {"tab\tnew"}},
      {"double quote", {}, {"say \"hi\".txt", "other.txt"}, {"other.txt"}, {"say \"hi\".txt"}},
      {"backslash", {}, {"back\\slash.txt", "back"}, {"back"}, {"back\\slash.txt"}},
      {"not UTF-8", {}, {"caf\xE9.txt", "caf\xC3\xA9.txt"}, {"caf\xC3\xA9.txt"}, {"caf\xE9.txt"}},
      {"leading dash", {}, {"-A", "secret.txt"}, {"secret.txt"}, {"-A"}},
      {"leading colon", changed("keep"), {":!keep"}, {"keep"}, {":!keep"}},
      {"trailing space beside the name without it",
       changed("notes"),
       {"notes "},
       {"notes"},
       {"notes "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestRepo repo;
    if (row.setup) row.setup(repo);
    for (const auto& path : row.created) repo.write(path, "new content\n");
    const auto changed_before = changed_paths(repo);

    GatedCommit flow(repo);
    const auto scanned = flow.scan();
    flow.leave_out(row.left_out);
    const auto gate = flow.gate();

    // One row per changed file, its label on one line, its choice carried over.
    EXPECT_EQ(gate.size(), changed_before.size());
    for (std::size_t i = 0; i < std::min(gate.size(), scanned.size()); ++i) {
      const auto& item = gate[i];
      EXPECT_EQ(item.path, scanned[i].path);
      EXPECT_EQ(item.kind, scanned[i].kind);
      EXPECT_EQ(item.label, base::readable_path(item.path));
      EXPECT_EQ(item.label.find_first_of("\n\r"), std::string::npos) << item.label;
      const bool out = std::count(row.left_out.begin(), row.left_out.end(), item.path) > 0;
      EXPECT_EQ(item.included, !out) << item.label;
    }

    // The diff view finds each new file's block by the same bytes.
    std::vector<std::string> blocks;
    for (const auto& f : services::parse_unified_diff(run_var(flow.run, "diff"))) {
      blocks.push_back(f.new_path);
    }
    for (const auto& path : row.created) {
      EXPECT_EQ(std::count(blocks.begin(), blocks.end(), path), 1) << base::readable_path(path);
    }

    const auto outcome = flow.commit();
    if (!is_done(outcome)) {
      ADD_FAILURE() << failed_of(outcome).error;
      continue;
    }
    EXPECT_EQ(committed_paths(repo), row.committed);
    EXPECT_EQ(changed_paths(repo), row.left_out);
    EXPECT_EQ(done_of(outcome).detail.find('\r'), std::string::npos);
  }
}

// A folder added whole brings its nested repository in as the gitlink the
// per-path add makes of it, and the log counts it.
TEST(CommitFlow, ANestedRepositoryInANewFolderIsCommitted) {
  TestRepo repo;
  repo.write("vendor/a.txt", "a\n");
  repo.write("vendor/b.txt", "b\n");
  repo.git({"init", "-q", "vendor/lib"});
  repo.write("vendor/lib/f.txt", "lib\n");
  repo.git({"-C", "vendor/lib", "add", "f.txt"});
  repo.git({"-C", "vendor/lib", "commit", "-qm", "lib"});

  GatedCommit flow(repo);
  flow.scan();
  const auto gate = flow.gate();
  ASSERT_EQ(gate.size(), 3u);
  EXPECT_EQ(gate[2].path, "vendor/lib/");
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail, HasSubstr("\nstaged 3 file(s)\n"));
  EXPECT_THAT(committed_paths(repo), ElementsAre("vendor/a.txt", "vendor/b.txt", "vendor/lib"));
  EXPECT_THAT(repo.git({"ls-tree", "HEAD", "vendor/lib"}), StartsWith("160000 commit "));
  EXPECT_THAT(changed_paths(repo), ::testing::IsEmpty());
}

// A new folder of thousands of files under long names: what git prints of
// the commit, and what it lists of the commit's changes, run past sixteen
// megabytes. The commit is made all the same, and says what it staged.
TEST(CommitFlow, AFolderWhoseListingRunsPastSixteenMegabytesIsCommitted) {
  TestRepo repo;
  std::string folder = "big";
  while (folder.size() < 3600) folder += "/" + std::string(200, 'd');
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) repo.write(folder + "/f" + std::to_string(10000 + i), "x\n");

  GatedCommit flow(repo);
  flow.scan();
  const auto rows = flow.gate();
  ASSERT_EQ(rows.size(), std::size_t{kFiles});
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error.substr(0, 400);
  EXPECT_THAT(done_of(outcome).detail, HasSubstr(base::format("\nstaged {} file(s)\n", kFiles)));
  // What git printed, a line per file, reaches the detail pane capped.
  EXPECT_LT(done_of(outcome).detail.size(), std::size_t{61000});
  EXPECT_EQ(repo.current_branch(), "feat/x");
  EXPECT_EQ(repo.git({"diff-tree", "--shortstat", "--no-commit-id", "HEAD"}),
            base::format(" {} files changed, {} insertions(+)\n", kFiles, kFiles));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// A ticked file that is gone by the time of the commit fails it, whether
// its folder's other files are ticked or not.
TEST(CommitFlow, ATickedFileThatVanishedFailsTheCommit) {
  struct Case {
    const char* name;
    std::vector<std::string> files, left_out;
  } cases[] = {
      {"folder added whole", {"new/a.txt", "new/b.txt", "new/c.txt"}, {}},
      {"files added one by one",
       {"new/a.txt", "new/b.txt", "new/c.txt", "new/d.txt", "new/e.txt"},
       {"new/c.txt", "new/d.txt", "new/e.txt"}},
  };
  const std::string want =
      "the index did not come out as ticked, so nothing was committed and the index is as it "
      "was:\n  new/b.txt: ticked, but not staged as it is on disk";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    for (const auto& f : c.files) repo.write(f, "x\n");
    const std::string head = repo.head_sha();
    GatedCommit flow(repo);
    flow.scan();
    flow.leave_out(c.left_out);
    flow.gate();
    repo.remove("new/b.txt");
    const auto outcome = flow.commit();
    ASSERT_FALSE(is_done(outcome));
    EXPECT_EQ(failed_of(outcome).error, want);
    EXPECT_EQ(repo.head_sha(), head);
  }
}

// --- the index holds exactly the ticked rows --------------------------------------

std::vector<std::string> row_labels(const std::vector<FileItem>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label + " (" + r.kind + ")");
  return out;
}

void untick_rows(GatedCommit& flow, const std::vector<std::pair<std::string, std::string>>& rows) {
  for (auto& f : flow.run.nodes["commit"].files) {
    for (const auto& [path, kind] : rows) {
      if (f.path == path && f.kind == kind) f.included = false;
    }
  }
}

// The repository as a refused commit must leave it.
// Every file of the working tree by path (nested repositories' own .git
// folders left out): a symbolic link as its target, a folder as "{folder}".
std::map<std::string, std::string> working_tree_bytes(const TestRepo& repo) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(repo.dir()); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    if (p.filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(p, repo.dir()).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel] = "{folder}";
    } else {
      out[rel] = quenlith::testing::read_file(p);
    }
  }
  return out;
}

struct RepoState {
  std::string index_bytes, head_ref, head, refs, index, status;
  std::map<std::string, std::string> tree;
  bool operator==(const RepoState&) const = default;
};
// The index file's bytes are read first: a status may refresh it.
RepoState repo_state(const TestRepo& repo) {
  const auto index = repo.dir() / ".git" / "index";
  RepoState s;
  s.index_bytes = std::filesystem::exists(index) ? quenlith::testing::read_file(index) : "(none)";
  auto ref =
      services::run_cli(repo.dir(), services::Command{"git", {"symbolic-ref", "-q", "HEAD"}});
  s.head_ref = ref.ok() ? *ref : "(detached)";
  auto head = services::run_cli(repo.dir(),
                                services::Command{"git", {"rev-parse", "-q", "--verify", "HEAD"}});
  s.head = head.ok() ? *head : "(no commit)";
  s.refs = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
  s.index = repo.git({"ls-files", "-s", "-z"});
  s.status = repo.git({"status", "--porcelain", "-z", "-uall"});
  s.tree = working_tree_bytes(repo);
  return s;
}

// The commit is refused with `error`, and every byte is as it was.
void expect_refused_unchanged(const TestRepo& repo, GatedCommit& flow, const std::string& error) {
  const RepoState before = repo_state(repo);
  const auto refused = flow.commit();
  ASSERT_FALSE(is_done(refused));
  EXPECT_EQ(failed_of(refused).error, error);
  EXPECT_EQ(repo_state(repo), before);
}

// A tracked file "docs" replaced by a folder: the gate lists each new file,
// the deletion commits alone, a file made after the gate stays out.
TEST(CommitIndex, AFileReplacedByAFolderListsAndCommitsEachFile) {
  TestRepo repo;
  repo.commit_file("docs", "a file\n", "docs as a file");
  repo.remove("docs");
  for (const char* f : {"docs/a", "docs/b", "docs/c"}) repo.write(f, "new\n");
  GatedCommit flow(repo);
  flow.scan();
  const auto gate = flow.gate();
  EXPECT_EQ(row_labels(gate), (std::vector<std::string>{"docs (deleted)", "docs/a (new)",
                                                        "docs/b (new)", "docs/c (new)"}));
  untick_rows(flow, {{"docs/a", "new"}, {"docs/b", "new"}, {"docs/c", "new"}});
  repo.write("docs/late", "after the gate\n");
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(committed_paths(repo), ElementsAre("docs"));
  EXPECT_THAT(done_of(outcome).detail, HasSubstr("\nstaged 1 file(s)\n"));
  EXPECT_THAT(changed_paths(repo), ElementsAre("docs/a", "docs/b", "docs/c", "docs/late"));
}

// A file and a folder that trade places: a ticked change that needs an
// unticked deletion is refused naming the pairs, and nothing moves.
TEST(CommitIndex, AFileAndAFolderTradingPlacesGoTogether) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> setup;
    std::vector<std::pair<std::string, std::string>> untick;
    std::string error;
  } cases[] = {
      {"file to folder",
       [](const TestRepo& r) {
         r.commit_file("docs", "a file\n", "docs");
         r.remove("docs");
         r.write("docs/a", "a\n");
         r.write("docs/b", "b\n");
       },
       {{"docs", "deleted"}, {"docs/b", "new"}},
       "a file and a folder of the same name trade places, so these changes go together: tick "
       "both or neither of each pair\n  docs/a with docs (deleted)"},
      {"folder to file",
       [](const TestRepo& r) {
         r.write("d/f", "f\n");
         r.write("d/g", "g\n");
         r.commit_all("d as a folder");
         r.remove("d/f");
         r.remove("d/g");
         r.remove("d");
         r.write("d", "a file now\n");
       },
       {{"d/f", "deleted"}, {"d/g", "deleted"}},
       "a file and a folder of the same name trade places, so these changes go together: tick "
       "both or neither of each pair\n  d with d/f (deleted)\n  d with d/g (deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    c.setup(repo);
    GatedCommit flow(repo);
    flow.scan();
    flow.gate();
    untick_rows(flow, c.untick);
    expect_refused_unchanged(repo, flow, c.error);
  }
}

// After `git rm --cached secret.env` the path has two rows, each labelled by
// its own record and each choice committed as made.
TEST(CommitIndex, APathWithTwoRowsCommitsEachChoice) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> untick;
    std::vector<std::string> committed;
    std::string left;  // git status of secret.env after the commit
  } cases[] = {
      {{{"secret.env", "deleted"}}, {"a.txt", "secret.env"}, ""},
      {{{"secret.env", "new"}}, {"a.txt", "secret.env"}, "?? secret.env\n"},
      // Both unticked: the deletion staged by hand stays staged.
      {{{"secret.env", "deleted"}, {"secret.env", "new"}},
       {"a.txt"},
       "D  secret.env\n?? secret.env\n"},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    repo.commit_file("secret.env", "TOKEN=1\n", "oops");
    repo.git({"rm", "-q", "--cached", "secret.env"});
    repo.write("secret.env", "TOKEN=2\n");
    repo.write("a.txt", "a\n");
    GatedCommit flow(repo);
    flow.scan();
    const auto gate = flow.gate();
    EXPECT_EQ(row_labels(gate), (std::vector<std::string>{"secret.env (deleted)", "a.txt (new)",
                                                          "secret.env (new)"}));
    untick_rows(flow, c.untick);
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(committed_paths(repo), c.committed);
    const bool kept =
        std::count(c.committed.begin(), c.committed.end(), "secret.env") > 0 && c.left.empty();
    if (kept) {
      EXPECT_EQ(repo.git({"show", "HEAD:secret.env"}), "TOKEN=2\n");
    }
    EXPECT_EQ(repo.git({"status", "--porcelain", "--", "secret.env"}), c.left);
  }
}

// diff.mnemonicPrefix and diff.noprefix must not change the names the diff
// view reads, nor what an untick there leaves out of the commit.
TEST(CommitIndex, DiffPrefixSettingsDoNotChangeTheChoices) {
  for (const char* setting : {"diff.mnemonicPrefix", "diff.noprefix"}) {
    SCOPED_TRACE(setting);
    TestRepo repo;
    repo.commit_file("b/inner.txt", "inner\n", "a folder named b");
    repo.git({"config", setting, "true"});
    repo.write("README.md", "changed\n");
    repo.write("b/inner.txt", "changed\n");
    repo.write("keep.txt", "new\n");
    GatedCommit flow(repo);
    flow.scan();
    std::vector<std::string> blocks;
    for (const auto& f : services::parse_unified_diff(run_var(flow.run, "diff"))) {
      blocks.push_back(f.new_path);
    }
    EXPECT_THAT(blocks, ElementsAre("README.md", "b/inner.txt", "keep.txt"));
    flow.leave_out({blocks.empty() ? std::string() : blocks.front()});
    flow.gate();
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_THAT(committed_paths(repo), ElementsAre("b/inner.txt", "keep.txt"));
  }
}

// A repository of its own at `dir`, with one commit, committed as a
// pointer in `repo`.
void commit_nested_repository(const TestRepo& repo, const std::string& dir) {
  repo.git({"init", "-q", dir});
  repo.write(dir + "/f.txt", "lib\n");
  repo.git({"-C", dir, "add", "f.txt"});
  repo.git({"-C", dir, "commit", "-qm", "lib"});
  repo.git({"add", dir});
  repo.git({"commit", "-qm", "add " + dir});
}

// A ticked nested repository whose only change is inside it: nothing can be
// staged for it, and the log says so instead of counting it.
TEST(CommitIndex, AChangeInsideANestedRepositoryIsNamedNotCounted) {
  TestRepo repo;
  commit_nested_repository(repo, "lib");
  repo.write("lib/f.txt", "edited inside\n");
  repo.write("a.txt", "a\n");
  GatedCommit flow(repo);
  flow.scan();
  EXPECT_EQ(row_labels(flow.gate()), (std::vector<std::string>{"lib (modified)", "a.txt (new)"}));
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail,
              HasSubstr("\nstaged 1 file(s)\nnothing staged for lib: its changes are inside it, "
                        "commit them there first\n"));
  EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
}

// With core.quotePath=false the commit's summary names files as the file
// list shows them, not as replacement characters.
TEST(CommitIndex, TheCommitLogShowsNamesAsTheFileListDoes) {
  TestRepo repo;
  repo.git({"config", "core.quotePath", "false"});
  const std::string latin1 = "caf\xE9.txt", utf8 = "na\xC3\xAFve.txt";
  repo.write(latin1, "x\n");
  repo.write(utf8, "y\n");
  GatedCommit flow(repo);
  flow.scan();
  const auto gate = flow.gate();
  ASSERT_EQ(gate.size(), 2u);
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const std::string& log = done_of(outcome).detail;
  EXPECT_THAT(log, HasSubstr(" create mode 100644 " + base::readable_path(latin1) + "\n"));
  EXPECT_THAT(log, HasSubstr(" create mode 100644 " + utf8 + "\n"));
  EXPECT_EQ(log.find("\xEF\xBF\xBD"), std::string::npos) << log;
}

// --- made exactly as approved, or nothing changed ----------------------------------

const std::string kNothingChanged =
    "\n\nnothing was changed: no commit, no new branch, and the index and the files are as they "
    "were";
const std::string kCommitLine =
    "\n\nwhile running: `git -c splitIndex.sharedIndexExpire=never -c core.quotePath=true commit "
    "--cleanup=verbatim -F -`";

void write_hook(const TestRepo& repo, const std::string& name, const std::string& body) {
  const auto file = repo.dir() / ".git" / "hooks" / name;
  quenlith::testing::write_file(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
}

// On main: a new file to commit, a file staged in part and edited further,
// and an edit, both left out.
void prepare_work(const TestRepo& repo, GatedCommit& flow) {
  repo.commit_file("part.txt", "one\ntwo\n", "part");
  repo.write("part.txt", "one\ntwo staged\n");
  repo.git({"add", "part.txt"});
  repo.write("part.txt", "one\ntwo staged\nthree on disk\n");
  repo.write("README.md", "an edit left out\n");
  repo.write("a.txt", "approved\n");
  flow.scan();
  flow.gate();
  untick_rows(flow, {{"part.txt", "modified"}, {"README.md", "modified"}});
}

// Stand-ins for link(2) where the repository's file system has no links
// (vfat: EPERM; some network mounts: ENOTSUP), or gives a file's second name
// an inode number of its own (a copy of the same bytes shows just that).
int link_not_permitted(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int link_not_supported(const char*, const char*) {
  errno = ENOTSUP;
  return -1;
}
int link_makes_a_copy(const char* from, const char* to) {
  std::error_code ec;
  if (std::filesystem::exists(to, ec)) {
    errno = EEXIST;
    return -1;
  }
  std::filesystem::copy_file(from, to, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return 0;
}

// On such file systems the commit is made as on any other, and a commit
// that git refuses (a failing hook) changes nothing and leaves no lock.
TEST(CommitRefusal, FileSystemsWithoutLinksOrInodeNumbersCommitAndRefuseCleanly) {
  struct Case {
    const char* name;
    services::LinkCall link;
  } cases[] = {{"no links (EPERM)", &link_not_permitted},
               {"no links (ENOTSUP)", &link_not_supported},
               {"each name its own inode number", &link_makes_a_copy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Restore {
      ~Restore() { services::set_link_call_for_tests(nullptr); }
    } restore;
    services::set_link_call_for_tests(c.link);
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    write_hook(repo, "pre-commit", "exit 1\n");
    const RepoState before = repo_state(repo);
    const auto refused = flow.commit();
    ASSERT_FALSE(is_done(refused));
    EXPECT_THAT(failed_of(refused).error, HasSubstr("nothing was changed"));
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
    EXPECT_EQ(repo_state(repo), before);

    std::filesystem::remove(repo.dir() / ".git/hooks/pre-commit");
    const auto made = flow.commit();
    ASSERT_TRUE(is_done(made)) << failed_of(made).error;
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
    for (const auto& e : std::filesystem::directory_iterator(repo.dir() / ".git")) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("quenlith")));
    }
  }
}

// Whatever git, a hook or a lock refuses, nothing moves; once the cause is
// gone, the retry makes the commit on the branch the approval named.
TEST(CommitRefusal, WhatGitRefusesLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> cause, lift;
    std::string error;
  } cases[] = {
      {"a failing pre-commit hook",
       [](const TestRepo& r) {
         write_hook(r, "pre-commit", "echo 'lint: a.txt has trailing spaces' >&2\nexit 1\n");
       },
       [](const TestRepo& r) { r.remove(".git/hooks/pre-commit"); },
       "lint: a.txt has trailing spaces" + kCommitLine + kNothingChanged},
      {"a commit-msg hook that rejects",
       [](const TestRepo& r) {
         write_hook(r, "commit-msg", "echo 'the subject must name a ticket' >&2\nexit 1\n");
       },
       [](const TestRepo& r) { r.remove(".git/hooks/commit-msg"); },
       "the subject must name a ticket" + kCommitLine + kNothingChanged},
      {"signing that fails",
       [](const TestRepo& r) {
         write_hook(r, "no-gpg", "echo 'no secret key' >&2\nexit 2\n");
         r.git({"config", "commit.gpgsign", "true"});
         r.git({"config", "gpg.program", (r.dir() / ".git/hooks/no-gpg").string()});
       },
       [](const TestRepo& r) {
         r.git({"config", "commit.gpgsign", "false"});
       },
       "error: gpg failed to sign the data\nfatal: failed to write commit object" + kCommitLine +
           kNothingChanged},
      {"a failing post-checkout hook",
       [](const TestRepo& r) {
         write_hook(r, "post-checkout", "echo 'git-lfs was not found on your PATH' >&2\nexit 2\n");
       },
       [](const TestRepo& r) { r.remove(".git/hooks/post-checkout"); },
       "Switched to a new branch 'feat/x'\ngit-lfs was not found on your PATH\n\nwhile running: "
       "`git -c splitIndex.sharedIndexExpire=never checkout -b feat/x`" +
           kNothingChanged},
      {"the index locked by another git process",
       [](const TestRepo& r) { r.write(".git/index.lock", ""); },
       [](const TestRepo& r) { r.remove(".git/index.lock"); },
       "another git process is using this repository; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    c.cause(repo);
    expect_refused_unchanged(repo, flow, c.error);

    c.lift(repo);
    const auto made = flow.commit();
    ASSERT_TRUE(is_done(made)) << failed_of(made).error;
    EXPECT_EQ(repo.current_branch(), "feat/x");
    EXPECT_EQ(repo.git({"branch", "--format=%(refname:short)"}), "feat/x\nmain\n");
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
    EXPECT_EQ(repo.read("part.txt"), "one\ntwo staged\nthree on disk\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
  }
}

// A formatter hook rewrites the ticked file and fails so that the user looks
// again: nothing is committed, and the refusal names the file the hook
// changed instead of saying the files are as they were.
TEST(CommitRefusal, FilesAHookChangedBeforeFailingAreNamed) {
  TestRepo repo;
  GatedCommit flow(repo);
  prepare_work(repo, flow);
  repo.write("a.txt", "approved   \n");
  // Shown so: the hook, not the user, changes it next.
  flow.scan();
  flow.gate();
  untick_rows(flow, {{"part.txt", "modified"}, {"README.md", "modified"}});
  write_hook(
      repo, "pre-commit",
      "sed -i 's/  *$//' a.txt\necho 'trim: files were modified by this hook' >&2\nexit 1\n");
  RepoState before = repo_state(repo);
  const auto refused = flow.commit();
  ASSERT_FALSE(is_done(refused));
  EXPECT_EQ(failed_of(refused).error,
            "trim: files were modified by this hook" + kCommitLine +
                "\n\nno commit was made, no branch was made, and the index is as it was; the "
                "repository's hooks changed 1 file(s) on disk, left as they are:\n  a.txt");
  EXPECT_EQ(repo.read("a.txt"), "approved\n");
  before.tree["a.txt"] = "approved\n";
  EXPECT_EQ(repo_state(repo), before);
}

// A run cancelled while git commits lets the step go, but not the commit
// halfway: it ends made as approved, its branch and the index with it. A run
// cancelled before the commit began changes nothing.
TEST(CommitRefusal, ACancelEndsTheCommitAsItBegan) {
  for (const bool midway : {true, false}) {
    SCOPED_TRACE(midway ? "cancelled while the pre-commit hook runs" : "cancelled before");
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    write_hook(repo, "pre-commit", "sleep 1\n");
    const RepoState before = repo_state(repo);
    auto stop = std::make_shared<services::StopWaiting>();
    if (!midway) stop->stop();
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop->stop();
    });
    StepOutcome outcome;
    {
      const services::StopWaitingScope watching(stop);
      outcome = flow.commit();
    }
    cancel.join();
    if (!midway) {
      ASSERT_FALSE(is_done(outcome));
      EXPECT_EQ(failed_of(outcome).error,
                "the run was cancelled before the commit began; nothing was changed");
      EXPECT_EQ(repo_state(repo), before);
      continue;
    }
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(repo.current_branch(), "feat/x");
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git" / "index.lock"));
  }
}

// A version staged by hand and left unticked stays staged, also when another
// git process wants the index while the commit is being built.
TEST(CommitIndex, WorkStagedByHandSurvivesTheCommit) {
  TestRepo probe;
  const std::string real_git =
      base::trim(quenlith::testing::sh(probe.dir(), {"sh", "-c", "command -v git"}));
  for (const bool contended : {false, true}) {
    SCOPED_TRACE(contended ? "another process wants the index lock" : "alone");
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    FakeTools tools;
    if (contended) {
      // Takes the lock as git does, when it is free, before the staging.
      tools.on("git", {"update-index", "--add"},
               FakeAnswer{.script = base::format(
                              "set -C; : > \"$({} rev-parse --absolute-git-dir)/index.lock\" "
                              "2>/dev/null; exec {} \"$@\"",
                              real_git, real_git)});
    }
    tools.pass_through("git");
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_THAT(done_of(outcome).detail,
                HasSubstr("created and switched to feat/x\nstaged 1 file(s)\n"));
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  }
}

// A merge, cherry-pick, revert or rebase begun while the commit awaited its
// approval, stopped on a conflict: the commit would end it or commit around
// it, so it is left to git. (One in progress at the scan is said there.)
TEST(CommitRefusal, AnOperationInProgressIsFinishedWithGitFirst) {
  const auto quietly = [](const TestRepo& r, std::vector<std::string> args) {
    (void)services::run_cli(r.dir(), services::Command{"git", std::move(args)});
  };
  struct Case {
    const char* name;
    std::string branch;
    std::function<void(const TestRepo&)> start;
    std::string error;
  } cases[] = {
      {"a merge on a topic branch", "topic",
       [&](const TestRepo& r) {
         quietly(r, {"merge", "other"});
       },
       "a merge is in progress in this repository: finish it (git commit) or abort it (git merge "
       "--abort) with git, then run the commit again; nothing was changed"},
      {"a merge on the base", "main",
       [&](const TestRepo& r) {
         quietly(r, {"merge", "other"});
       },
       "a merge is in progress in this repository: finish it (git commit) or abort it (git merge "
       "--abort) with git, then run the commit again; nothing was changed"},
      {"a cherry-pick", "topic",
       [&](const TestRepo& r) {
         quietly(r, {"cherry-pick", "other"});
       },
       "a cherry-pick is in progress in this repository: finish it (git cherry-pick --continue) "
       "or abort it (git cherry-pick --abort) with git, then run the commit again; nothing was "
       "changed"},
      {"a revert", "topic",
       [&](const TestRepo& r) {
         r.commit_file("c.txt", "mine again\n", "again");
         quietly(r, {"revert", "--no-edit", "HEAD~1"});
       },
       "a revert is in progress in this repository: finish it (git revert --continue) or abort "
       "it (git revert --abort) with git, then run the commit again; nothing was changed"},
      {"a rebase", "topic",
       [&](const TestRepo& r) {
         quietly(r, {"rebase", "other"});
       },
       "a rebase is in progress in this repository: finish it (git rebase --continue) or abort "
       "it (git rebase --abort) with git, then run the commit again; nothing was changed"},
      {"a cherry-pick sequence whose first pick was committed by hand", "topic",
       [&](const TestRepo& r) {
         r.checkout("other");
         r.commit_file("d.txt", "d\n", "other's second");
         r.checkout("topic");
         quietly(r, {"cherry-pick", "other~1", "other"});
         r.write("c.txt", "resolved\n");
         r.git({"add", "c.txt"});
         r.git({"commit", "-q", "--no-edit"});
       },
       "a cherry-pick is in progress in this repository: finish it (git cherry-pick --continue) "
       "or abort it (git cherry-pick --abort) with git, then run the commit again; nothing was "
       "changed"},
      {"a bisect", "topic",
       [&](const TestRepo& r) {
         quietly(r, {"bisect", "start", "HEAD", "HEAD~1"});
       },
       "a bisect is in progress in this repository: end it with git (git bisect reset), then run "
       "the commit again; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.write("c.txt", "base\n");
    repo.write("auto.txt", "auto\n");
    repo.commit_all("base");
    repo.checkout_new("other");
    repo.write("c.txt", "other\n");
    repo.write("auto.txt", "auto, changed on other\n");
    repo.commit_all("other");
    repo.checkout("main");
    if (c.branch != "main") repo.checkout_new(c.branch);
    repo.commit_file("c.txt", "mine\n", "mine");
    repo.write("note.txt", "approved\n");
    GatedCommit flow(repo);
    flow.scan();
    flow.gate();
    c.start(repo);
    // The user resolves the conflict.
    repo.write("c.txt", "resolved\n");
    repo.git({"add", "c.txt"});
    expect_refused_unchanged(repo, flow, c.error);
  }
}

// The user switches branch between the approval and the commit: the commit
// would land on a branch nobody approved, or the topic branch grow from it.
TEST(CommitRefusal, ABranchSwitchedSinceTheApprovalIsSwitchedBackFirst) {
  struct Case {
    const char* name;
    std::string approved, now;
    std::string error;
  } cases[] = {
      {"committing on the branch itself", "topic", "other",
       "the repository is on other now, not on topic as when the changes were approved: switch "
       "back to topic and run the commit again; nothing was changed"},
      {"a topic branch made from the base", "main", "other",
       "the repository is on other now, not on main as when the changes were approved: switch "
       "back to main and run the commit again; nothing was changed"},
      {"a detached HEAD since", "topic", "",
       "the repository is on a detached HEAD now, not on topic as when the changes were "
       "approved: switch back to topic and run the commit again; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    if (c.approved != "main") repo.checkout_new(c.approved);
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    // One commit ahead, with the same files: the changes carry over to it,
    // the hand-staged one too.
    const std::string ahead =
        base::trim(repo.git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "ahead"}));
    repo.git({"branch", "other", ahead});
    if (c.now.empty()) {
      repo.detach();
    } else {
      repo.git({"checkout", "-q", c.now});
    }
    expect_refused_unchanged(repo, flow, c.error);

    repo.git({"checkout", "-q", c.approved});
    const std::string approved_head = repo.head_sha();
    const auto made = flow.commit();
    ASSERT_TRUE(is_done(made)) << failed_of(made).error;
    const std::string branch = c.approved == "main" ? "feat/x" : c.approved;
    EXPECT_EQ(repo.current_branch(), branch);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), approved_head + "\n");
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
  }
}

// A ticked submodule whose pointer moved and that has edits inside: the
// pointer goes in and is counted; only the edits inside stay out.
TEST(CommitIndex, AMovedSubmoduleWithEditsInsideIsCounted) {
  TestRepo repo;
  commit_nested_repository(repo, "lib");
  repo.write("lib/f.txt", "moved\n");
  repo.git({"-C", "lib", "commit", "-qam", "move"});
  repo.write("lib/f.txt", "edited inside\n");
  repo.write("a.txt", "a\n");
  GatedCommit flow(repo);
  flow.scan();
  flow.gate();
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail,
              HasSubstr("created and switched to feat/x\nstaged 2 file(s)\n["));
  EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt", "lib"));
  EXPECT_EQ(repo.git({"rev-parse", "HEAD:lib"}), repo.git({"-C", "lib", "rev-parse", "HEAD"}));
}

// The user's pre-commit hook stages a file nobody ticked: its result is
// kept, and the log names what it added to the approved commit.
// The message goes to git on standard input: a body far past what one
// argument may hold (128 KiB) is committed whole, and every other message is
// committed, and seen by the user's hooks, exactly as two -m would give it.
TEST(CommitFlow, AMessageOfAnyLengthIsCommittedAsGitWouldTakeItFromTwoDashM) {
  std::string long_body;
  for (int i = 0; long_body.size() < 200 * 1024; ++i) {
    long_body += base::format("Line {} of a long explanation.\n", i);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"feat: a long body", long_body},
      {"feat: x", ""},
      {"feat: x", " \n\t"},
      {"# not a comment", "# nor this\n\n  indented  \n\n\n"},
      {"fix: trailing spaces  ", "\n\nstarts after blank lines"},
      {"feat: x\n", "body without a final line end"},
  };
  const std::string log_hooks =
      "printf '%s|' \"$2\" >> .git/hook-log\ncat \"$1\" >> .git/hook-log\n";
  const auto message_of = [](const TestRepo& r, const std::string& rev) {
    const std::string raw = r.git({"cat-file", "commit", rev});
    return raw.substr(raw.find("\n\n") + 2);
  };
  for (const auto& [subject, body] : cases) {
    SCOPED_TRACE(subject);
    TestRepo repo;
    repo.git({"config", "commit.cleanup", "strip"});
    write_hook(repo, "prepare-commit-msg", log_hooks);
    write_hook(repo, "commit-msg", log_hooks);
    repo.write("a.txt", "approved\n");
    GatedCommit flow(repo);
    flow.scan();
    flow.gate();
    flow.run.vars["commit_subject"] = subject;
    flow.run.vars["commit_body"] = body;
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error.substr(0, 300);
    const std::string ours = message_of(repo, "HEAD");
    const std::string hooks_saw = quenlith::testing::read_file(repo.dir() / ".git/hook-log");
    if (body.size() > 128 * 1024) {
      // Compared whole, said short: a failure need not print 200 KiB twice.
      EXPECT_TRUE(ours == subject + "\n\n" + body) << ours.size();
      EXPECT_TRUE(hooks_saw == "message|" + ours + "|" + ours) << hooks_saw.size();
      continue;
    }
    // The same message by hand, as two -m.
    std::filesystem::remove(repo.dir() / ".git/hook-log");
    std::vector<std::string> by_hand = {"commit", "-q",   "--allow-empty", "--cleanup=verbatim",
                                        "-m",     subject};
    if (!base::is_blank(body)) {
      by_hand.push_back("-m");
      by_hand.push_back(body);
    }
    repo.git(by_hand);
    EXPECT_EQ(ours, message_of(repo, "HEAD"));
    EXPECT_EQ(hooks_saw, quenlith::testing::read_file(repo.dir() / ".git/hook-log"));
  }
}

TEST(CommitIndex, WhatTheHooksAddIsNamed) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("generated.txt", "made by the hook\n");
  write_hook(repo, "pre-commit", "git add generated.txt\n");
  GatedCommit flow(repo);
  flow.scan();
  flow.gate();
  untick_rows(flow, {{"generated.txt", "new"}});
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail,
              HasSubstr("the repository's hooks changed 1 path(s) beyond the ticked rows; the "
                        "commit keeps them:\n  generated.txt\n"));
  EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt", "generated.txt"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// With no commit yet there is no HEAD to commit on: said in our words.
TEST(CommitRefusal, ARepositoryWithNoCommitYet) {
  TestRepo repo({.with_origin = false, .initial_commit = false});
  repo.write("a.txt", "a\n");
  RunState run;
  run.vars = {{"branch", "main"},
              {"base", "main"},
              {"branch_name", "feat/x"},
              {"commit_subject", "feat: x"}};
  run.nodes["commit"].files = {FileItem{"a.txt", "a.txt", "new", true}};
  const RepoState before = repo_state(repo);
  const auto outcome =
      run_step(*GatedCommit::commit_node(), repo.path_text(), services::LlmConfig{}, run, {});
  ASSERT_FALSE(is_done(outcome));
  EXPECT_EQ(failed_of(outcome).error,
            "this repository has no commit yet: make its first commit with git, then run the flow "
            "again; nothing was changed");
  EXPECT_EQ(repo_state(repo), before);
}

// Whatever ref the model names as the branch, the commit makes a branch of
// its own, and the user's own short names keep finding what they found.
TEST(CommitFlow, ADraftedBranchNameNamesOnlyABranch) {
  set_local_clock([] { return std::tm{.tm_sec = 5, .tm_min = 30, .tm_hour = 14}; });
  const struct ClockBack {
    ~ClockBack() { set_local_clock({}); }
  } clock_back;
  struct Case {
    std::string suggested, made;
  } cases[] = {
      {"refs/heads/main", "main-143005"},
      {"origin/main", "main-143005"},
      {"refs/tags/v1", "v1-143005"},
      {"remotes/origin/feat/x", "feat/x"},
      {"upstream/fix/y", "fix/y"},
      {"Origin", "quenlith/change"},
      {"HEAD", "quenlith/change"},
      {"stash", "stash-143005"},
      // What is left after a remote's name meets every rule again.
      {"origin/refs/heads/main", "main-143005"},
      {"origin/refs/tags/v1", "v1-143005"},
      {"origin/HEAD", "quenlith/change"},
      {"upstream/fetch_head", "quenlith/change"},
      {"upstream/refs/remotes/origin/main", "main-143005"},
      {"origin/heads/origin/feat/x", "feat/x"},
      {"origin/refs/heads/origin/head", "quenlith/change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    TestRepo repo;
    repo.tag("v1");
    repo.git({"remote", "add", "upstream", repo.origin().string()});
    repo.write("stashed.txt", "s\n");
    repo.git({"stash", "push", "-q", "-u"});
    repo.write("a.txt", "a\n");

    testing::ModelServer server;
    server.answer("POST", "/api/chat",
                  testing::ModelServer::ollama_chat(R"({"subject":"feat: a","body":"","branch":")" +
                                                    c.suggested + R"("})"));
    GatedCommit g(repo);
    const auto drafted = run_draft_commit(server.ollama_config(), g.run);
    ASSERT_TRUE(is_done(drafted)) << failed_of(drafted).error;
    for (const auto& [name, value] : done_of(drafted).artifacts) g.run.vars[name] = value;
    g.scan();
    g.gate();
    EXPECT_THAT(approval_preview(*GatedCommit::commit_node(), g.run, repo.path_text()),
                StartsWith("git checkout -b " + c.made + "\n"));
    const auto outcome = g.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(done_of(outcome).artifacts.at(0),
              (std::pair<std::string, std::string>{"work_branch", c.made}));
    EXPECT_EQ(repo.current_branch(), c.made);

    EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/heads/refs",
                        "refs/heads/heads", "refs/heads/remotes", "refs/heads/tags",
                        "refs/heads/origin", "refs/heads/upstream", "refs/heads/head"}),
              "");
    for (const auto& [name, full] : std::vector<std::pair<std::string, std::string>>{
             {"origin/main", "refs/remotes/origin/main"},
             {"v1", "refs/tags/v1"},
             {"stash", "refs/stash"},
             {"origin", "refs/remotes/origin/main"}}) {
      const auto r = services::run_captured(
          repo.dir(), services::Command{"git", {"rev-parse", "--symbolic-full-name", name}}, 4096);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->out, full + "\n") << name;
      EXPECT_EQ(r->err, "") << name;  // no "refname is ambiguous"
    }
  }
}

// A new file too big to show stands in the scan's diff as a note of its
// size: its content was never shown, so its row at the commit is marked as
// the rows past a cut are, wherever it stands and whatever its name.
TEST(CommitFlow, ANewFileTooBigToShowIsMarkedUnseenAtTheCommit) {
  namespace fs = std::filesystem;
  for (const std::string big : {"disk.img", "caf\xC3\xA9 disk.img", "z/last.bin"}) {
    SCOPED_TRACE(big);
    TestRepo repo;
    repo.write("README.md", "# test\nchanged\n");
    repo.write("a.txt", "a\n");
    repo.write(big, "");
    fs::resize_file(repo.dir() / big, std::uint64_t{50} << 20);  // sparse: no disk taken
    GatedCommit g(repo);
    g.scan();
    ASSERT_THAT(
        run_var(g.run, "diff"),
        ::testing::HasSubstr("Not shown: a new file of 50.0 MB, too big to show (not read)."));
    ASSERT_EQ(run_var(g.run, kDiffCut), "");  // the diff itself is whole
    std::vector<std::string> rows;
    for (const auto& f : g.gate()) rows.push_back(f.path + ": " + f.unseen);
    std::vector<std::string> expected = {"README.md: ", "a.txt: ", big + ": diff not shown"};
    std::sort(expected.begin(), expected.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  }
}

// --- randomized: shapes of a working tree, random choices --------------------------

// One working tree built from a seed: edits, deletions, new files and folders
// with unusual names, files and folders trading places, changes staged and
// edited again, a file taken out of the index, nested repositories, a
// rename edited after it was staged; with `merge`, on top of a merge that
// stopped on a conflict.
void build_tree(const TestRepo& repo, std::mt19937& rng, bool merge) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"plain.txt", "sp ace.txt", "caf\xC3\xA9.txt",
                                          "[id].tsx",  "-dash",      "tab\tname",
                                          "quote\"d",  "lat\xE9n1",  "line\nfeed"};
  // The base commit.
  for (int i = 0; i < 4; ++i) repo.write(base::format("t{}.txt", i), base::format("base {}\n", i));
  repo.write("docs", "a file\n");
  repo.write("d/f", "f\n");
  repo.write("d/g", "g\n");
  repo.write("secret.env", "TOKEN=1\n");
  repo.write("old.txt", "one\ntwo\nthree\nfour\n");
  repo.commit_all("base");
  if (merge) {
    const std::string here = repo.current_branch();
    repo.checkout_new("other");
    repo.commit_file("m.txt", "theirs\n", "theirs");
    repo.checkout(here);
    repo.commit_file("m.txt", "mine\n", "mine");
    (void)services::run_cli(repo.dir(), services::Command{"git", {"merge", "-q", "other"}});
  }

  if (pick(2)) repo.write("t0.txt", "edited\n");
  if (pick(2)) {  // staged in part, then edited further
    repo.write("t3.txt", "base 3\nstaged\n");
    repo.git({"add", "t3.txt"});
    repo.write("t3.txt", "base 3\nstaged\nand more on disk\n");
  }
  if (pick(2)) repo.remove("t1.txt");
  if (pick(2)) {  // staged, then edited again
    repo.write("t2.txt", "staged\n");
    repo.git({"add", "t2.txt"});
    if (pick(2)) repo.write("t2.txt", "edited after staging\n");
  }
  if (pick(2)) {  // a new file staged, then edited
    repo.write("staged-new.txt", "first\n");
    repo.git({"add", "staged-new.txt"});
    if (pick(2)) repo.write("staged-new.txt", "second\n");
  }
  const int fresh = pick(4);
  for (int i = 0; i < fresh; ++i) {
    const std::string& name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
    repo.write((pick(2) ? "new dir/" : "") + name, "new " + name + "\n");
  }
  if (pick(2)) {  // file to folder
    repo.remove("docs");
    for (int i = 0, n = 1 + pick(3); i < n; ++i) repo.write(base::format("docs/n{}", i), "n\n");
  }
  if (pick(2)) {  // folder to file
    repo.remove("d/f");
    repo.remove("d/g");
    repo.remove("d");
    repo.write("d", "a file now\n");
  }
  if (pick(2)) {  // taken out of the index
    repo.git({"rm", "-q", "--cached", "secret.env"});
    if (pick(2)) repo.write("secret.env", "TOKEN=2\n");
  }
  if (pick(2)) {  // renamed, then edited
    repo.git({"mv", "old.txt", "new.txt"});
    if (pick(2)) repo.write("new.txt", "one\ntwo\nthree\nfour\nfive\n");
  }
  if (pick(3) == 0) {  // a nested repository
    repo.git({"init", "-q", "nested"});
    repo.write("nested/x.txt", "x\n");
    repo.git({"-C", "nested", "add", "x.txt"});
    repo.git({"-C", "nested", "commit", "-qm", "x"});
  }
}

// The objects a commit holds by path, from one listing: each file's blob and
// each nested repository's commit; a folder or nothing has none.
std::map<std::string, std::string> tree_objects(const TestRepo& repo, const std::string& rev) {
  std::map<std::string, std::string> out;
  for (const auto& entry : git_names(repo, {"ls-tree", "-r", "-z", rev})) {
    // "<mode> <type> <object>\t<path>"
    const std::size_t tab = entry.find('\t');
    const std::size_t space = entry.rfind(' ', tab);
    out[entry.substr(tab + 1)] = entry.substr(space + 1, tab - space - 1);
  }
  return out;
}

std::optional<std::string> object_at(const std::map<std::string, std::string>& objects,
                                     const std::string& path) {
  const auto it = objects.find(path);
  if (it == objects.end()) return std::nullopt;
  return it->second;
}

// The blob each file on disk would be, from one git call; a path that is no
// file has none.
std::map<std::string, std::string> disk_blobs(const TestRepo& repo,
                                              const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(repo.dir() / p, ec)) files.push_back(p);
  }
  std::map<std::string, std::string> out;
  if (files.empty()) return out;
  std::vector<std::string> args = {"hash-object", "--no-filters", "--"};
  args.insert(args.end(), files.begin(), files.end());
  auto r = services::run_cli_raw(repo.dir(), services::Command{"git", std::move(args)});
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return out;
  const auto lines = base::split_lines(*r);
  EXPECT_EQ(lines.size(), files.size());
  for (std::size_t i = 0; i < files.size() && i < lines.size(); ++i) {
    out[files[i]] = std::string(lines[i]);
  }
  return out;
}

// Each index entry ("mode object stage") by path.
std::map<std::string, std::string> index_entries(const TestRepo& repo) {
  std::map<std::string, std::string> out;
  for (const auto& entry : git_names(repo, {"ls-files", "-s", "-z"})) {
    const std::size_t tab = entry.find('\t');
    out[entry.substr(tab + 1)] = entry.substr(0, tab);
  }
  return out;
}

std::optional<std::string> entry_object(const std::map<std::string, std::string>& entries,
                                        const std::string& path) {
  const auto it = entries.find(path);
  if (it == entries.end()) return std::nullopt;
  return it->second.substr(it->second.find(' ') + 1, 40);
}

// Where git may refuse the commit in a seed, when it does.
enum class Trouble { None, PreCommit, CommitMsg, PostCheckout, Signing, LockHeld };

void cause(const TestRepo& repo, Trouble trouble) {
  switch (trouble) {
    case Trouble::PreCommit:
      write_hook(repo, "pre-commit", "echo 'lint failed' >&2\nexit 1\n");
      break;
    case Trouble::CommitMsg:
      write_hook(repo, "commit-msg", "echo 'bad subject' >&2\nexit 1\n");
      break;
    case Trouble::PostCheckout:
      write_hook(repo, "post-checkout", "echo 'git-lfs not found' >&2\nexit 2\n");
      break;
    case Trouble::Signing:
      write_hook(repo, "no-gpg", "exit 2\n");
      repo.git({"config", "commit.gpgsign", "true"});
      repo.git({"config", "gpg.program", (repo.dir() / ".git/hooks/no-gpg").string()});
      break;
    case Trouble::LockHeld:
      repo.write(".git/index.lock", "");
      break;
    case Trouble::None:
      break;
  }
}

void lift(const TestRepo& repo) {
  for (const char* hook : {"pre-commit", "commit-msg", "post-checkout"}) {
    std::filesystem::remove(repo.dir() / ".git/hooks" / hook);
  }
  std::filesystem::remove(repo.dir() / ".git/index.lock");
  repo.git({"config", "commit.gpgsign", "false"});
}

bool allowed_refusal(const std::string& error) {
  return base::starts_with(error, "a file and a folder of the same name") ||
         error ==
             "nothing to commit: the ticked changes leave every file as the last commit has it";
}

// The process running the commit dies at the `point`-th moment before, at
// the start or at the end of a command (not at all when the step ends
// first): it runs in a forked child, killed there with SIGKILL.
unsigned points_left = 0;
// Whether git may have been started to make the topic branch before the
// death: shared with the forked child.
std::atomic<bool>* branch_asked_for = [] {
  void* page = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (page) std::atomic<bool>(false);
}();
void die_at_point(services::CommandPoint point, const services::Command& c) {
  // Dying here, git is not started; past here it may be, and may make the
  // branch before it is killed with us.
  if (point == services::CommandPoint::Before &&
      std::find(c.args.begin(), c.args.end(), "-b") != c.args.end()) {
    branch_asked_for->store(points_left != 1);
  }
  if (--points_left == 0) ::kill(::getpid(), SIGKILL);
}

// Runs `body` in a forked child; `kill` may end it from outside. Returns
// once the child has ended, whether it was killed.
bool in_child(const std::function<void()>& body, unsigned point = 0,
              const std::function<void(pid_t)>& kill = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (point > 0) {
      points_left = point;
      services::set_command_point_hook(&die_at_point);
    }
    body();
    ::_exit(0);
  }
  if (kill) kill(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status);
}

// The files of ours in the temporary folder and the records folder: none
// must be left once a commit has ended or been recovered.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (base::starts_with(e.path().filename().string(), "quenlith-commit-")) {
      out.push_back(e.path().string());
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(commit_records_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

// Nothing of ours is left: no name in the git folder, no scratch folder, no
// record.
void expect_nothing_of_ours_left(const TestRepo& repo) {
  for (const auto& e : std::filesystem::directory_iterator(repo.dir() / ".git")) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("quenlith")));
  }
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// With `dies`, the process dies at a point the seed picks, and the next
// start's recovery runs here.
// With `earlier` too, the version before this one is what died there.
void as_the_earlier_version_left_it();

void check_seed(unsigned seed, bool dies = false, bool earlier = false) {
  SCOPED_TRACE(base::format("seed {}", seed));
  std::mt19937 rng(seed);
  TestRepo repo({.with_origin = false});
  // On the base the commit makes a topic branch of its own.
  const bool on_base = rng() % 2 == 0;
  if (!on_base) repo.checkout_new("topic");
  const bool merge = rng() % 10 == 0;
  build_tree(repo, rng, merge);
  if (rng() % 3 == 0) {  // a diff driver that hides what files hold
    repo.write(".git/info/attributes", "*.txt diff=hide\n");
    repo.git({"config", "diff.hide.textconv", "sed s/.*/nothing-to-see/"});
  }
  const std::string head_before = repo.head_sha();

  GatedCommit flow(repo);
  flow.run.vars["base"] = "main";
  if (merge) {
    // Said at the scan, before anything is approved, in the commit's words.
    const RepoState before = repo_state(repo);
    const auto scan = resolve_node(node_def_new("scan", "scan_changes"));
    const auto refused = run_step(*scan, repo.path_text(), services::LlmConfig{}, flow.run, {});
    ASSERT_FALSE(is_done(refused));
    EXPECT_EQ(failed_of(refused).error,
              "a merge is in progress in this repository: finish it (git commit) or abort it "
              "(git merge --abort) with git, then run the commit again; nothing was changed");
    EXPECT_EQ(repo_state(repo), before);
    return;
  }
  flow.scan();
  if (flow.run.nodes["scan"].files.empty()) return;  // nothing changed
  auto& rows = flow.run.nodes["commit"].files = flow.gate();

  // Every path the status lists has a row.
  std::multiset<std::string> listed, shown;
  std::map<std::string, std::string> renamed_from;  // a rename's path, its original
  const auto status = git_names(repo, {"status", "--porcelain", "-z", "-uall"});
  for (std::size_t i = 0; i < status.size(); ++i) {
    listed.insert(status[i].substr(3));
    if (status[i][0] == 'R' && i + 1 < status.size()) {
      renamed_from[status[i].substr(3)] = status[i + 1];
      ++i;
    }
  }
  for (const auto& r : rows) shown.insert(r.path);
  for (const auto& p : listed) EXPECT_TRUE(shown.contains(p)) << base::readable_path(p);

  for (auto& r : rows) r.included = rng() % 3 != 0;
  if (std::none_of(rows.begin(), rows.end(), [](const FileItem& f) { return f.included; })) {
    rows.front().included = true;
  }
  std::map<std::string, std::vector<const FileItem*>> by_path;
  for (const auto& r : rows) by_path[r.path].push_back(&r);

  const auto trouble = static_cast<Trouble>(rng() % 10 < 5 ? rng() % 5 + 1 : 0);
  const RepoState before = repo_state(repo);
  const auto entries_before = index_entries(repo);
  cause(repo, trouble);
  std::string detail;
  if (dies) {
    // Dies anywhere from taking the lock to writing the user's index.
    const unsigned point = rng() % 64 + 1;
    SCOPED_TRACE(base::format("dies at point {}", point));
    branch_asked_for->store(false);
    const bool killed = in_child([&] { (void)flow.commit(); }, point);
    // Dead before git made the topic branch: the user makes one of that
    // name by hand meanwhile, which needs no lock, and sets it up.
    const bool by_hand = killed && on_base && !branch_asked_for->load() && rng() % 2 == 0;
    if (by_hand) {
      repo.git({"branch", "feat/x"});
      repo.git({"config", "branch.feat/x.description", "by hand"});
    }
    if (earlier) as_the_earlier_version_left_it();
    const auto recovered = recover_interrupted_commits();
    // git killed between making the branch and moving HEAD to it leaves a
    // branch nobody can tell from one made by hand: left, and said.
    const bool left = std::any_of(recovered.begin(), recovered.end(), [](const auto& r) {
      return r.message.find("that Quenlith had not made") != std::string::npos;
    });
    EXPECT_TRUE(!left || by_hand || branch_asked_for->load());
    if (by_hand) EXPECT_EQ(repo.git({"config", "branch.feat/x.description"}), "by hand\n");
    if (left || by_hand) {
      EXPECT_EQ(repo.git({"rev-parse", "feat/x"}), head_before + "\n");
      repo.git({"branch", "-D", "feat/x"});  // its settings go with it
    }
    const bool made = repo.head_sha() != head_before;
    // The lock a trouble made stays: it was never ours.
    EXPECT_EQ(std::filesystem::exists(repo.dir() / ".git/index.lock"),
              trouble == Trouble::LockHeld);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    lift(repo);
    EXPECT_LE(recovered.size(), killed ? 1u : 0u);
    for (const auto& r : recovered) {
      EXPECT_EQ(r.outcome,
                made ? CommitRecovery::Outcome::Finished : CommitRecovery::Outcome::PutBack)
          << r.message;
      detail = r.message;
    }
    if (!made) {
      EXPECT_EQ(repo_state(repo), before);
      return;
    }
  } else {
    // Made, or nothing changed: a refusal leaves every byte as it was.
    auto outcome = flow.commit();
    if (!is_done(outcome)) {
      const std::string& error = failed_of(outcome).error;
      lift(repo);
      EXPECT_EQ(repo_state(repo), before) << error;
      if (allowed_refusal(error)) return;
      // The lock is looked at first: nothing else is read before it is held.
      if (trouble == Trouble::LockHeld) {
        EXPECT_EQ(error, "another git process is using this repository; nothing was changed");
      } else {
        EXPECT_NE(trouble, Trouble::None) << error;
        EXPECT_THAT(error, ::testing::EndsWith(kNothingChanged));
      }
      // The retry commits on the branch the approval named.
      outcome = flow.commit();
    } else {
      // Only a hook that never runs may be in place.
      EXPECT_TRUE(trouble == Trouble::None || (trouble == Trouble::PostCheckout && !on_base))
          << static_cast<int>(trouble);
      lift(repo);
    }
    if (!is_done(outcome)) {
      const std::string& error = failed_of(outcome).error;
      EXPECT_TRUE(allowed_refusal(error)) << error;
      EXPECT_EQ(repo_state(repo), before);
      return;
    }
    detail = done_of(outcome).detail;
  }
  const std::string head = repo.head_sha();
  ASSERT_NE(head, head_before) << detail;
  // The files are as they were, and the index is no longer locked.
  EXPECT_EQ(working_tree_bytes(repo), before.tree);
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  // One new commit, on the named branch; the only new branch is that one.
  const std::string work_ref = on_base ? "refs/heads/feat/x" : "refs/heads/topic";
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), work_ref + "\n");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), head_before + "\n");
  std::string refs_want;
  for (const auto& line : base::split_lines(before.refs)) {
    if (!on_base && base::starts_with(line, work_ref + " ")) continue;
    refs_want += std::string(line) + "\n";
  }
  refs_want += work_ref + " " + head + "\n";
  std::vector<std::string> want_lines, have_lines;
  for (const auto& l : base::split_lines(refs_want)) want_lines.emplace_back(l);
  for (const auto& l :
       base::split_lines(repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}))) {
    have_lines.emplace_back(l);
  }
  std::sort(want_lines.begin(), want_lines.end());
  EXPECT_EQ(have_lines, want_lines);

  const auto now = tree_objects(repo, head);
  const auto was = tree_objects(repo, head_before);
  std::vector<std::string> keys;
  for (const auto& [path, its_rows] : by_path) keys.push_back(path);
  const auto on_disk = disk_blobs(repo, keys);

  std::set<std::string> may_change, ticked_keys;
  for (const auto& [path, its_rows] : by_path) {
    std::string key = path;
    if (!key.empty() && key.back() == '/') key.pop_back();
    bool ticked_change = false, ticked_deletion = false, unticked = false;
    for (const FileItem* r : its_rows) {
      if (!r->included)
        unticked = true;
      else if (r->kind == "deleted")
        ticked_deletion = true;
      else
        ticked_change = true;
    }
    may_change.insert(key);
    if (ticked_change || ticked_deletion) ticked_keys.insert(key);
    std::optional<std::string> want;
    if (ticked_change || (ticked_deletion && !unticked)) {
      if (key != path) {  // a nested repository: in as a gitlink
        EXPECT_TRUE(object_at(now, key).has_value()) << key;
        continue;
      }
      want = object_at(on_disk, key);
    } else if (ticked_deletion) {
      want = std::nullopt;
    } else {
      want = object_at(was, key);
    }
    EXPECT_EQ(object_at(now, key), want) << base::readable_path(key) << "\n" << detail;
  }
  // A rename's original goes with the rename's row: gone when it is ticked,
  // as it was when not.
  for (const auto& [path, orig] : renamed_from) {
    if (by_path.contains(orig)) continue;
    const auto& its_rows = by_path[path];
    const bool ticked = std::any_of(its_rows.begin(), its_rows.end(),
                                    [](const FileItem* r) { return r->included; });
    EXPECT_EQ(object_at(now, orig), ticked ? std::nullopt : object_at(was, orig))
        << base::readable_path(orig) << "\n"
        << detail;
    may_change.insert(orig);
    if (ticked) ticked_keys.insert(orig);
  }
  // Nothing else changed.
  for (const auto& p : git_names(
           repo, {"diff-tree", "-z", "-r", "--name-only", "--no-renames", head_before, head})) {
    EXPECT_TRUE(may_change.contains(p)) << base::readable_path(p);
  }
  // The index: a ticked path as committed, every other entry as it was
  // (a version staged by hand stays staged).
  const auto entries_after = index_entries(repo);
  std::set<std::string> paths;
  for (const auto& [p, e] : entries_before) paths.insert(p);
  for (const auto& [p, e] : entries_after) paths.insert(p);
  for (const auto& p : paths) {
    const bool ticked =
        ticked_keys.contains(p) ||
        std::any_of(ticked_keys.begin(), ticked_keys.end(), [&](const std::string& k) {
          return base::starts_with(p, k + "/") || base::starts_with(k, p + "/");
        });
    if (ticked) {
      EXPECT_EQ(entry_object(entries_after, p), object_at(now, p)) << base::readable_path(p);
    } else {
      const auto b = entries_before.find(p);
      const auto a = entries_after.find(p);
      EXPECT_EQ(a == entries_after.end() ? "" : a->second,
                b == entries_before.end() ? "" : b->second)
          << base::readable_path(p);
    }
  }
}

// The temporary folder of this test alone, so that no other test's scratch
// folders count as left over.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() {
    const char* was = std::getenv("TMPDIR");
    if (was) saved_ = was;
    had_ = was != nullptr;
    // No worker runs in these tests, so the environment may change here.
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~OwnTemporaryFolder() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  quenlith::testing::TempDir folder_;
  std::string saved_;
  bool had_ = false;
};

// Runs `count` seeds from the first, or those `variable` names
// ("first:count"), until one fails.
void check_seeds(const char* variable, unsigned count, bool dies, bool earlier = false) {
  unsigned first = 1;
  if (const char* env = std::getenv(variable)) std::sscanf(env, "%u:%u", &first, &count);
  for (unsigned seed = first; seed < first + count; ++seed) {
    check_seed(seed, dies, earlier);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "failed at seed " << seed;
      break;
    }
  }
}

// The process dies at a random point of the commit (the seed picks it), and
// the next start's recovery ends it: made exactly as approved with the
// user's index written, or nothing changed; no lock, scratch folder or
// record is left.
TEST(CommitIndex, RandomTreesSurviveTheProcessDyingMidway) {
  const OwnTemporaryFolder tmp;
  check_seeds("QN_COMMIT_DEATH_SEEDS", 8, true);
}

// The same, where the version before this one is what died: the start
// that follows ends its commit as it ends one of its own.
TEST(CommitIndex, RandomTreesSurviveTheEarlierVersionDyingMidway) {
  const OwnTemporaryFolder tmp;
  check_seeds("QN_COMMIT_EARLIER_SEEDS", 8, true, true);
}

TEST(CommitIndex, RandomTreesCommitExactlyTheTickedRows) {
  check_seeds("QN_COMMIT_SEEDS", 16, false);
}

// A split index whose shared part expires at once: writing the commit's
// copies must not expire the shared index the user's index names, or every
// git command after the commit fails on the missing file.
// Under a git that ignores settings given in GIT_CONFIG_COUNT (2.31's) too.
TEST(CommitIndex, ASplitIndexKeepsTheSharedIndexItNames) {
  for (const bool older_git : {false, true}) {
    SCOPED_TRACE(older_git ? "git 2.30" : "this git");
    TestRepo repo;
    repo.git({"config", "core.splitIndex", "true"});
    repo.git({"config", "splitIndex.sharedIndexExpire", "now"});
    repo.git({"update-index", "--split-index"});
    std::optional<FakeTools> tools;
    if (older_git) tools.emplace().as_git_2_30();
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
  }
}

// The gate listed a.txt and b.txt as modified; before the commit runs the
// user moves a.txt away and deletes b.txt (and c.txt, left out). The step
// commits neither as a deletion: it stops naming them, and the retry's gate
// shows them as they are now.
TEST(CommitIndex, ARowChangedOnDiskSinceTheGateStopsTheCommit) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.write("c.txt", "c\n");
  repo.commit_all("three files");
  repo.write("a.txt", "a, changed\n");
  repo.write("b.txt", "b, changed\n");
  repo.write("c.txt", "c, changed\n");
  GatedCommit flow(repo);
  flow.scan();
  flow.gate();
  untick_rows(flow, {{"c.txt", "modified"}});
  std::filesystem::rename(repo.dir() / "a.txt", repo.dir() / "a-moved.txt");
  repo.remove("b.txt");
  repo.remove("c.txt");
  expect_refused_unchanged(
      repo, flow,
      "these ticked rows changed on disk since the approval showed them, so nothing was "
      "committed; retry the step to see them as they are now:\n  a.txt: shown as modified, "
      "deleted now\n  b.txt: shown as modified, deleted now\n\nnothing was changed: no commit, "
      "no new branch, and the index and the files are as they were");

  auto& rows = flow.run.nodes["commit"].files;
  show_rows_as_they_are(repo.path_text(), rows);
  EXPECT_THAT(row_labels(rows),
              ElementsAre("a.txt (deleted)", "b.txt (deleted)", "c.txt (modified)"));
  const auto outcome = flow.commit();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt", "b.txt"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " D c.txt\n?? a-moved.txt\n");
}

// Each path of a commit by its mode and object: "{mode} {object}".
std::map<std::string, std::string> tree_entries(const TestRepo& repo, const std::string& rev) {
  std::map<std::string, std::string> out;
  for (const auto& entry : git_names(repo, {"ls-tree", "-r", "-z", rev})) {
    // "<mode> <type> <object>\t<path>"
    const std::size_t tab = entry.find('\t');
    const std::size_t type_end = entry.find(' ', entry.find(' ') + 1);
    out[entry.substr(tab + 1)] =
        entry.substr(0, entry.find(' ')) + " " + entry.substr(type_end + 1, tab - type_end - 1);
  }
  return out;
}

// Between the approval and the commit a ticked row's bytes change while its
// kind does not (git calls a file turned into a symbolic link a change of
// type, "modified" to the list). The commit stops naming the row, changing
// nothing; the retry's approval shows the row as it is now and the commit
// then takes exactly that.
TEST(CommitIndex, BytesChangedSinceTheApprovalStopTheCommitAndTheRetryTakesThemAsShown) {
  namespace fs = std::filesystem;
  const std::string big(70000, 'b');
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const TestRepo&)> change;
    std::string now;  // the row's words
  } cases[] = {
      {"a symbolic link", "a.txt",
       [](const TestRepo& r) {
         r.remove("a.txt");
         fs::create_symlink("/etc/passwd", r.dir() / "a.txt");
       },
       "a.txt: shown as modified, a symbolic link now"},
      {"a mode", "a.txt",
       [](const TestRepo& r) {
         fs::permissions(r.dir() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       },
       "a.txt: shown as modified, executable now"},
      {"other bytes of a changed file", "a.txt",
       [](const TestRepo& r) { r.write("a.txt", "a, changed otherwise\n"); },
       "a.txt: shown as modified, other content now"},
      {"other bytes of a new file", "n.txt",
       [](const TestRepo& r) { r.write("n.txt", "written again\n"); },
       "n.txt: shown as new, other content now"},
      {"a new file too big to show, rewritten at the same size", "big.bin",
       [&](const TestRepo& r) {
         std::string other = big;
         other[123] = 'x';
         r.write("big.bin", other);
       },
       "big.bin: shown as new, other content now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.commit_file("a.txt", "a\n", "a");
    repo.write("a.txt", "a, changed\n");
    repo.write("n.txt", "new\n");
    repo.write("big.bin", big);
    GatedCommit flow(repo);
    flow.scan();
    flow.gate();
    c.change(repo);
    expect_refused_unchanged(
        repo, flow,
        "these ticked rows changed on disk since the approval showed them, so nothing was "
        "committed; retry the step to see them as they are now:\n  " +
            c.now +
            "\n\nnothing was changed: no commit, no new branch, and the index and the "
            "files are as they were");

    // The retry's approval.
    auto& rows = flow.run.nodes["commit"].files = flow.gate();
    show_rows_as_they_are(repo.path_text(), rows);
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const FileItem& f) { return f.path == c.path; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->unseen, c.now.substr(c.now.rfind(", ") + 2) + ", not in the diff");
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt", "big.bin", "n.txt"));
    // What is on disk now is what went in.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
}

// Random changes between the approval and the commit, after random choices:
// the commit ends exactly as approved (every ticked path as it was when
// shown) or with nothing changed, and it never takes bytes changed since.
TEST(CommitIndex, RandomChangesAfterTheApprovalCommitAsShownOrNothing) {
  namespace fs = std::filesystem;
  // QN_SHOWN_SEEDS=first:count runs other seeds by hand.
  unsigned first = 1, count = 12;
  if (const char* env = std::getenv("QN_SHOWN_SEEDS")) std::sscanf(env, "%u:%u", &first, &count);
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(base::format("seed {}", seed));
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    TestRepo repo;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
      paths.push_back(base::format("f{}.txt", i));
      repo.write(paths.back(), base::format("base {}\n", i));
    }
    repo.commit_all("base");
    for (int i = 0; i < 4; ++i) {
      if (pick(3) == 0) {
        repo.remove(paths[static_cast<std::size_t>(i)]);
      } else if (pick(3) != 0) {
        repo.write(paths[static_cast<std::size_t>(i)], base::format("edit {}\n", i));
      }
    }
    for (int i = 0; i < 1 + pick(3); ++i) {
      paths.push_back(base::format("n{}.txt", i));
      repo.write(paths.back(), base::format("new {}\n", i));
    }
    GatedCommit flow(repo);
    flow.scan();
    auto& rows = flow.run.nodes["commit"].files = flow.gate();
    for (auto& r : rows) r.included = pick(4) != 0;
    if (std::none_of(rows.begin(), rows.end(), [](const FileItem& f) { return f.included; })) {
      rows.front().included = true;
    }
    // What the approval showed: each path's mode and blob, or nothing.
    const auto shown_tree = [&] {
      std::map<std::string, std::string> out;
      for (const auto& [path, blob] : disk_blobs(repo, paths)) {
        const bool exec = (fs::status(repo.dir() / path).permissions() & fs::perms::owner_exec) !=
                          fs::perms::none;
        out[path] = (exec ? "100755 " : "100644 ") + blob;
      }
      return out;
    }();
    const auto head_before = tree_entries(repo, "HEAD");

    // Changes after the approval; a rewrite with the same bytes changes nothing.
    std::set<std::string> touched;
    for (const auto& path : paths) {
      const bool there = fs::exists(fs::symlink_status(repo.dir() / path));
      switch (pick(7)) {
        case 0:
          if (there) repo.write(path, "other\n"), touched.insert(path);
          break;
        case 1:
          if (there) {
            fs::permissions(repo.dir() / path, fs::perms::owner_exec, fs::perm_options::add);
            touched.insert(path);
          }
          break;
        case 2:
          if (there) repo.remove(path);
          fs::create_symlink("/etc/passwd", repo.dir() / path);
          touched.insert(path);
          break;
        case 3:
          if (there) repo.remove(path), touched.insert(path);
          break;
        case 4:
          if (there) repo.write(path, repo.read(path));
          break;
        default:
          break;
      }
    }
    (void)repo_state(repo);  // its status refreshes the index once
    const RepoState before = repo_state(repo);
    const auto outcome = flow.commit();
    bool took_touched = false;
    for (const auto& r : rows) took_touched |= r.included && touched.contains(r.path);
    if (!is_done(outcome)) {
      EXPECT_EQ(repo_state(repo), before) << failed_of(outcome).error;
      // A ticked new file gone since is found missing once staged.
      EXPECT_THAT(
          failed_of(outcome).error,
          ::testing::AnyOf(
              StartsWith("these ticked rows changed on disk since the approval showed them"),
              StartsWith("the index did not come out as ticked")));
      EXPECT_TRUE(took_touched) << failed_of(outcome).error;
      continue;
    }
    EXPECT_FALSE(took_touched) << done_of(outcome).detail;
    const auto now = tree_entries(repo, "HEAD");
    for (const auto& path : paths) {
      bool ticked = false;
      for (const auto& r : rows) ticked |= r.path == path && r.included;
      const auto at = [](const std::map<std::string, std::string>& m, const std::string& p) {
        const auto it = m.find(p);
        return it == m.end() ? std::string("(none)") : it->second;
      };
      EXPECT_EQ(at(now, path), ticked ? at(shown_tree, path) : at(head_before, path)) << path;
    }
  }
}

// The scan shows such a change and the user ticks it: the commit takes it,
// alone or beside other ticked changes, and git then calls the file clean.
TEST(CommitIndex, AChangeInTheSecondOfTheIndexWriteIsCommitted) {
  struct Case {
    const char* name;
    bool others;
  } cases[] = {{"alone", false}, {"beside other ticked changes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.commit_file("src/app.txt", "v1\n", "app v1");
    std::vector<std::string> want = {"src/app.txt"};
    if (c.others) {
      repo.write("README.md", "# test, changed\n");
      for (int i = 0; i < 30; ++i) repo.write(base::format("new/f{}.txt", 10 + i), "new\n");
      want = {"README.md"};
      for (int i = 0; i < 30; ++i) want.push_back(base::format("new/f{}.txt", 10 + i));
      want.push_back("src/app.txt");
    }
    quenlith::testing::change_in_the_second_of_the_index(repo, "src/app.txt", "v1\n", "v2\n");
    GatedCommit flow(repo);
    EXPECT_THAT(row_labels(flow.scan()), ::testing::Contains("src/app.txt (modified)"));
    EXPECT_THAT(run_var(flow.run, "diff"), HasSubstr("-v1\n+v2\n"));
    EXPECT_THAT(row_labels(flow.gate()), ::testing::Contains("src/app.txt (modified)"));
    const auto outcome = flow.commit();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(committed_paths(repo), want);
    EXPECT_EQ(repo.git({"show", "HEAD:src/app.txt"}), "v2\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
}

// --- the process ends midway --------------------------------------------------------

// Waits, up to two minutes, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ended: gone, or a zombie nobody reaped.
bool process_gone(pid_t pid) {
  std::error_code ec;
  const auto stat = base::format("/proc/{}/stat", pid);
  if (!std::filesystem::exists(stat, ec)) return true;
  const std::string text = quenlith::testing::read_file(stat);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A pre-commit hook that writes git's process id and its own to `mark`,
// then takes `seconds` (a test suite running, say).
void slow_pre_commit(const TestRepo& repo, const std::filesystem::path& mark, int seconds) {
  write_hook(repo, "pre-commit",
             base::format("echo $PPID $$ > '{}.tmp' && mv '{}.tmp' '{}'\nsleep {}\n", mark.string(),
                          mark.string(), mark.string(), seconds));
}

// prepare_work's commit, whose pre-commit hook takes `seconds`, in a
// temporary folder of its own.
struct SlowHookCommit {
  explicit SlowHookCommit(int seconds) : flow(repo) {
    prepare_work(repo, flow);
    slow_pre_commit(repo, mark, seconds);
  }
  // Waits until the hook runs; git's process id and the hook's.
  std::pair<pid_t, pid_t> hook_started() const {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
    pid_t git = 0, hook = 0;
    std::sscanf(quenlith::testing::read_file(mark).c_str(), "%d %d", &git, &hook);
    return {git, hook};
  }
  // Runs the commit in a child that is killed while the hook runs. The
  // process ids of git and of the hook.
  std::pair<pid_t, pid_t> killed_while_the_hook_runs() {
    std::pair<pid_t, pid_t> ids;
    const bool killed = in_child([&] { (void)flow.commit(); }, 0,
                                 [&](pid_t child) {
                                   ids = hook_started();
                                   ::kill(child, SIGKILL);
                                 });
    EXPECT_TRUE(killed);
    return ids;
  }
  // Made as prepare_work approved, the user's index written.
  void expect_made() const {
    EXPECT_EQ(repo.current_branch(), "feat/x");
    EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
    EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  }

  const OwnTemporaryFolder tmp;
  TestRepo repo;
  GatedCommit flow;
  quenlith::testing::TempDir marks;
  const std::filesystem::path mark = marks / "git-pid";
};

// The next start finds one commit of `repo` to recover, does it and says
// `what` it did.
void expect_recovered(const TestRepo& repo, CommitRecovery::Outcome outcome,
                      const std::string& what) {
  const auto recovered = recover_interrupted_commits();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].outcome, outcome);
  EXPECT_EQ(recovered[0].message,
            base::format("Quenlith ended while committing in {}: {}", repo.path_text(), what));
}

// The next start puts everything back as it was, and says what it removed
// (`what`: the branch, HEAD switched back).
void expect_put_back_at_the_next_start(const TestRepo& repo, const RepoState& before,
                                       const std::string& what = "") {
  expect_recovered(
      repo, CommitRecovery::Outcome::PutBack,
      base::format("no commit was kept; HEAD, the branches and the index are as they were: the "
                   "index lock Quenlith had taken ({}) was removed{}.",
                   (repo.dir() / ".git/index.lock").string(), what));
  EXPECT_EQ(repo_state(repo), before);
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Killed while the pre-commit hook runs: its git commit dies with it, so
// when the hook ends no commit is made behind the user's back, as plain
// git killed midway makes none. The next start puts everything back.
TEST(CommitDeath, KilledWhileAHookRunsNoCommitIsMadeAfterwards) {
  SlowHookCommit c(2);
  const TestRepo& repo = c.repo;
  const std::string before = repo.head_sha();
  const RepoState state_before = repo_state(repo);
  const auto [git, hook] = c.killed_while_the_hook_runs();
  ASSERT_TRUE(eventually([&] { return process_gone(git); }));
  // git went with the application, not once its hook had ended.
  EXPECT_FALSE(process_gone(hook)) << "git commit outlived the application until its hook ended";
  ASSERT_TRUE(eventually([&] { return process_gone(hook); }));
  EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/feat/x"})), before);

  expect_put_back_at_the_next_start(
      repo, state_before,
      ", HEAD was switched back to main and the branch feat/x that Quenlith had made was deleted");
}

// The process ends just after the step named (a command started or ended,
// or a step of ours between commands), and nowhere else.
struct DieAt {
  services::CommandPoint point;
  const char* what;  // the step's name, or an argument of the command
};
DieAt die_at;
void die_at_named_point(services::CommandPoint point, const services::Command& c) {
  if (point != die_at.point) return;
  const bool named = point == services::CommandPoint::Step
                         ? c.program == die_at.what
                         : std::find(c.args.begin(), c.args.end(), die_at.what) != c.args.end();
  if (named) ::kill(::getpid(), SIGKILL);
}

// prepare_work's commit, killed at `where`.
bool killed_at(GatedCommit& flow, DieAt where) {
  return in_child([&] {
    die_at = where;
    services::set_command_point_hook(&die_at_named_point);
    (void)flow.commit();
  });
}

// Killed once git made the commit, before the user's index was written: the
// list of paths staged by hand is gone when the next start reads it (a disk
// cleaner, say), or has grown past what a start reads. The start says the
// index could not be written, sets a list too large aside, and lets the
// index lock go, so git works in the repository again.
TEST(CommitDeath, AKeepListThatCannotBeReadStillFreesTheIndex) {
  struct Case {
    const char* name;
    bool too_large;
  } cases[] = {{"gone", false}, {"past its bound", true}};
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Ended, "commit"}));
    std::vector<std::filesystem::path> keeps;
    for (const auto& e : std::filesystem::directory_iterator(commit_records_dir())) {
      if (e.path().extension() == ".keep") keeps.push_back(e.path());
    }
    ASSERT_EQ(keeps.size(), 1u);
    std::string why = base::format("could not read {}", keeps[0].string());
    if (c.too_large) {
      ::truncate(keeps[0].c_str(), static_cast<off_t>(kKeepCap + 1));
      why = base::format("{} is larger than 32 MB, so it was set aside as {}.set-aside",
                         keeps[0].string(), keeps[0].string());
    } else {
      std::filesystem::remove(keeps[0]);
    }

    expect_recovered(repo, CommitRecovery::Outcome::OnlyReported,
                     base::format("the commit {} on feat/x was made, but writing the index failed: "
                                  "{}; the index is as it was before the commit, and no longer "
                                  "locked.",
                                  base::trim(repo.git({"rev-parse", "--short", "HEAD"})), why));
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
    EXPECT_NO_THROW(repo.git({"status", "--porcelain"}));
    if (c.too_large) {
      EXPECT_EQ(std::filesystem::file_size(keeps[0].string() + ".set-aside"), kKeepCap + 1);
      std::filesystem::remove(keeps[0].string() + ".set-aside");
    }
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

// Killed between making the index lock and anything after it: the record
// named the lock before it existed, so the next start removes it, and
// git works in the repository again.
// On a file system without links (the link call fails), or on one whose
// second name of a file reports an inode number of its own (the link call
// copies), the lock is ours all the same. Made in place, a death before our
// line is in it leaves a lock nobody can tell from another git's: it stays,
// and the start says so.
TEST(CommitDeath, ALockMadeJustBeforeTheEndIsRemoved) {
  struct Case {
    const char* step;
    services::LinkCall link;
    const char* what;
    CommitRecovery::Outcome outcome = CommitRecovery::Outcome::PutBack;
    bool lock_left = false;
  } cases[] = {
      {"index lock made under our own name", nullptr,
       "nothing had been changed yet; HEAD, the branches and the index are as they were."},
      {"index lock linked into place", nullptr,
       "no commit was made; HEAD, the branches and the index are as they were, and the index "
       "lock Quenlith had taken ({}) was removed."},
      {"index lock linked into place", &link_makes_a_copy,
       "no commit was made; HEAD, the branches and the index are as they were, and the index "
       "lock Quenlith had taken ({}) was removed."},
      {"index lock made in place", &link_not_permitted,
       "no commit was made; HEAD, the branches and the index are as they were, and the index "
       "lock Quenlith had taken ({}) was removed."},
      {"index lock created in place", &link_not_permitted,
       "it ended while making the index lock {} on a file system without links, and that lock "
       "holds nothing that tells it from another git process's, so it was left; once no git "
       "command runs in this repository, remove it.",
       CommitRecovery::Outcome::OnlyReported, true},
  };
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::format("{}{}", c.step, c.link ? " (link call replaced)" : ""));
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    const RepoState before = repo_state(repo);
    services::set_link_call_for_tests(c.link);
    ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Step, c.step}));
    services::set_link_call_for_tests(nullptr);
    const auto lock = repo.dir() / ".git/index.lock";
    expect_recovered(repo, c.outcome, base::format(c.what, lock.string()));
    EXPECT_EQ(std::filesystem::exists(lock), c.lock_left);
    if (c.lock_left) std::filesystem::remove(lock);
    EXPECT_EQ(repo_state(repo), before);
    expect_nothing_of_ours_left(repo);
  }
}

// Killed once the record named the topic branch, before git made it; the
// user then makes a branch of that name by hand (no lock needed) and sets
// it up. The next start leaves that branch and its settings alone.
TEST(CommitDeath, ABranchMadeByHandSinceIsLeftAlone) {
  const OwnTemporaryFolder tmp;
  TestRepo repo;
  GatedCommit flow(repo);
  prepare_work(repo, flow);
  ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Before, "-b"}));
  ASSERT_EQ(repo.current_branch(), "main");
  repo.git({"branch", "feat/x"});
  repo.git({"config", "branch.feat/x.description", "mine"});
  const std::string at = repo.head_sha();

  expect_recovered(
      repo, CommitRecovery::Outcome::PutBack,
      base::format("no commit was kept; HEAD and the index are as they were: the index "
                   "lock Quenlith had taken ({}) was removed. A branch feat/x is "
                   "there now that Quenlith had not made, so it was left as it is.",
                   (repo.dir() / ".git/index.lock").string()));
  EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/feat/x"})), at);
  EXPECT_EQ(repo.git({"config", "branch.feat/x.description"}), "mine\n");
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Another window's commit that is still running keeps its record: the
// recovery leaves it alone, and the commit ends by itself.
TEST(CommitDeath, ARecordOfAProcessStillRunningIsLeftAlone) {
  SlowHookCommit c(1);
  StepOutcome outcome;
  std::thread running([&] { outcome = c.flow.commit(); });
  c.hook_started();
  const auto recovered = recover_interrupted_commits();
  const auto left = leftovers();
  running.join();
  EXPECT_THAT(recovered, ::testing::IsEmpty());
  EXPECT_THAT(left, Not(::testing::IsEmpty()));
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  c.expect_made();
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Killed with the topic branch made, just before git commit; someone then
// moves the repository on. The next start says so and touches nothing but
// its own record, folder and index lock, and says when it removed the lock.
TEST(CommitDeath, ARepositoryThatMovedOnSinceIsOnlyReported) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> move;
    std::function<std::string(const TestRepo&)> what;
    bool lock_stays = false;  // someone else's lock is left to them
  } cases[] = {
      {"HEAD on another branch",
       [](const TestRepo& r) {
         r.git({"symbolic-ref", "HEAD", "refs/heads/other"});
       },
       [](const TestRepo& r) {
         return base::format(
             "the repository has changed since, so only the index lock Quenlith had taken ({}) "
             "was removed: HEAD is on other now.",
             (r.dir() / ".git/index.lock").string());
       }},
      {"the branch it started from moved on",
       [](const TestRepo& r) {
         const std::string moved =
             base::trim(r.git({"commit-tree", "main^{tree}", "-p", "main", "-m", "moved on"}));
         r.git({"update-ref", "refs/heads/main", moved});
       },
       [](const TestRepo& r) {
         return base::format(
             "the repository has changed since, so only the index lock Quenlith had taken ({}) "
             "was removed: main is at {} now, not at {}.",
             (r.dir() / ".git/index.lock").string(),
             base::trim(r.git({"rev-parse", "--short", "main"})),
             base::trim(r.git({"rev-parse", "--short", "main~1"})));
       }},
      {"the index lock another process's",
       [](const TestRepo& r) {
         r.remove(".git/index.lock");
         r.write(".git/index.lock", "");
       },
       [](const TestRepo& r) {
         return base::format(
             "the repository has changed since, so nothing was touched: {} is another "
             "process's now.",
             (r.dir() / ".git/index.lock").string());
       },
       true},
  };
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.git({"branch", "other"});
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Before, "commit"}));
    ASSERT_EQ(repo.current_branch(), "feat/x");
    c.move(repo);
    const RepoState moved = repo_state(repo);
    expect_recovered(repo, CommitRecovery::Outcome::OnlyReported, c.what(repo));
    EXPECT_EQ(repo_state(repo), moved);
    EXPECT_EQ(std::filesystem::exists(repo.dir() / ".git/index.lock"), c.lock_stays);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

// A record larger than a start reads (a disk error, someone's file) is set
// aside unread, with a word; a record whose repository cannot be reached now
// stays, and is removed when the user says to forget it.
TEST(CommitDeath, RecordsPastTheBoundOrOutOfReachAreSaidAndCanBeForgotten) {
  const OwnTemporaryFolder tmp;
  const std::filesystem::path dir = commit_records_dir();
  std::filesystem::create_directories(dir);
  quenlith::testing::write_file(dir / "1-big.lock", "");
  const std::filesystem::path big = dir / "1-big.record";
  quenlith::testing::write_file(big, "");
  ::truncate(big.c_str(), static_cast<off_t>(kRecordCap + 1));
  auto recovered = recover_interrupted_commits();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].repo, "");
  EXPECT_EQ(recovered[0].message,
            base::format("A record of a commit that Quenlith left midway, {}, is larger than 1 MB, "
                         "so it was not read: it is set aside as {}.set-aside.",
                         big.string(), big.string()));
  EXPECT_EQ(std::filesystem::file_size(big.string() + ".set-aside"), kRecordCap + 1);
  std::filesystem::remove(big.string() + ".set-aside");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  // Killed just before git commit, then the repository is moved away.
  quenlith::testing::TempDir elsewhere;
  std::string at;
  {
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Before, "commit"}));
    at = repo.path_text();
    std::filesystem::rename(repo.dir(), elsewhere / "moved");
  }
  for (int start = 0; start < 2; ++start) {
    recovered = recover_interrupted_commits();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].outcome, CommitRecovery::Outcome::Kept);
    EXPECT_EQ(recovered[0].message,
              base::format("Quenlith ended while committing in {}: the repository cannot be "
                           "reached now, so nothing was touched; it is looked at again at the "
                           "next start.",
                           at));
    ASSERT_FALSE(recovered[0].forgettable.empty());
  }
  EXPECT_THAT(leftovers(), Not(::testing::IsEmpty()));
  EXPECT_FALSE(forget_interrupted_commit(dir, "../" + recovered[0].forgettable).ok());
  ASSERT_TRUE(forget_interrupted_commit(dir, recovered[0].forgettable).ok());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  EXPECT_THAT(recover_interrupted_commits(), ::testing::IsEmpty());
}

// The next start finds the one commit of `repo` left midway, names `still`
// while it waits for it, and, told to stop waiting, leaves the commit for a
// later start, saying so; the index stays locked.
void expect_named_until_stopped(const TestRepo& repo, const StillRunning& want) {
  FoundCommits found = find_interrupted_commits(commit_records_dir());
  ASSERT_EQ(found.commits.size(), 1u);
  services::StopWaiting stop;
  std::atomic<bool> named{false}, returned{false};
  StillRunning still;
  bool ended = true;
  std::thread waiting([&] {
    ended = wait_for_its_commands(
        found.commits[0],
        [&](const StillRunning& s) {
          still = s;
          named = true;
        },
        &stop);
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return named || returned; }));
  stop.stop();
  waiting.join();
  EXPECT_FALSE(ended);
  EXPECT_EQ(still, want);
  EXPECT_EQ(left_for_later(found.commits[0], still).message,
            base::format("Quenlith ended while committing in {}: `{}` (process {}), which it had "
                         "started, still runs, so nothing was touched; the repository stays "
                         "locked by {} until a later start finishes the commit or puts it back.",
                         repo.path_text(), want.command, want.pid,
                         (repo.dir() / ".git/index.lock").string()));
  EXPECT_TRUE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
}

// A git command of the dead process that still runs (a hook waiting for a
// passphrase, a hung server) is named while the start waits for it, and the
// wait can be stopped: nothing is touched, and the record stays for the next
// start, which puts the commit back once the command has ended.
TEST(CommitDeath, AWaitForACommandThatStillRunsNamesItAndCanBeStopped) {
  const OwnTemporaryFolder tmp;
  TestRepo repo;
  repo.write("a.txt", "new\n");
  const RepoState before = repo_state(repo);
  // Stands in for a git command that outlived its process.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    return quenlith::testing::read_file(base::format("/proc/{}/cmdline", sleeper))
        .starts_with("sleep");
  }));
  // A commit on main that took the lock and started that command, then died.
  ASSERT_TRUE(in_child([&] {
    auto record = CommitRecord::open(commit_records_dir());
    CommitRecordData& d = record->data;
    d.repo = repo.path_text();
    d.index_file = services::index_file(repo.dir())->string();
    d.own_lock = d.index_file + ".quenlith-" + record->id();
    (void)record->write();
    auto lock = services::IndexLock::take(d.index_file, d.own_lock);
    d.head_known = true;
    d.head_ref = "refs/heads/main";
    d.head_sha = repo.head_sha();
    record->add_child(sleeper);
    ::kill(::getpid(), SIGKILL);
  }));

  expect_named_until_stopped(repo, {sleeper, "sleep 300"});

  ::kill(sleeper, SIGKILL);
  int status = 0;
  while (::waitpid(sleeper, &status, 0) < 0 && errno == EINTR) {
  }
  expect_put_back_at_the_next_start(repo, before);
}

// --- a commit the version before left midway ---------------------------------------

// Turns what this version left at a point of a commit into what the version
// before it left at the same point. That version kept the index lock empty
// with our own name as its second name for the lock's whole life, wrote
// the new index into the lock, and renamed the lock over the index, which
// left our name as the index's second name until it let go; its record
// was this one's but for the fingerprint of the index about to be written,
// which it did not keep. (It had no way to take a lock in place.)
void as_the_earlier_version_left_it() {
  namespace fs = std::filesystem;
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(commit_records_dir())) {
    if (e.path().extension() == ".record") records.push_back(e.path());
  }
  ASSERT_LE(records.size(), 1u);
  if (records.empty()) return;  // the commit had ended
  // NUL-terminated fields, empty values among them: the magic line, then
  // keys and values.
  std::vector<std::string> fields;
  const std::string bytes = quenlith::testing::read_file(records[0]);
  for (std::size_t at = 0, end; at < bytes.size(); at = end + 1) {
    end = std::min(bytes.find('\0', at), bytes.size());
    fields.push_back(bytes.substr(at, end - at));
  }
  std::string kept = fields.at(0) + '\0';
  std::map<std::string, std::string> values;
  for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
    values[fields[i]] = fields[i + 1];
    if (fields[i] == "index_written" || fields[i] == "lock_in_place") continue;
    kept += fields[i] + '\0' + fields[i + 1] + '\0';
  }
  quenlith::testing::write_file(records[0], kept);
  if (!values.contains("own_lock")) return;
  const fs::path index = values["index"], own = values["own_lock"];
  const fs::path lock = index.string() + ".lock", next = services::new_index_file(own);
  std::error_code ec;
  const bool written = values.contains("index_written");
  if (written && services::index_is(index, values["index_written"])) {
    // Renamed over the index: our name is the index's now.
    if (services::lock_is_own(index, own)) fs::remove(lock);
    fs::remove(own, ec);
    ASSERT_EQ(::link(index.c_str(), own.c_str()), 0);
    return;
  }
  if (services::lock_is_own(index, own)) {
    if (!fs::exists(own)) ASSERT_EQ(::link(lock.c_str(), own.c_str()), 0);
    // Empty, or the new index written into it.
    quenlith::testing::write_file(
        lock, fs::exists(next) ? quenlith::testing::read_file(next) : std::string());
    fs::remove(next, ec);
    return;
  }
  // Made under our name, not yet linked into place: empty.
  if (fs::exists(own)) quenlith::testing::write_file(own, "");
}

// Names the moment the record knows the index about to be written, just
// before it replaces the index.
constexpr const char* kIndexAboutToBeWritten = "the index about to be written";

void die_once_the_index_is_noted(services::CommandPoint point, const services::Command& c) {
  if (point != services::CommandPoint::Step || c.program != "commit record written") return;
  for (const auto& e : std::filesystem::directory_iterator(commit_records_dir())) {
    if (e.path().extension() != ".record") continue;
    if (quenlith::testing::read_file(e.path()).find("index_written") != std::string::npos)
      ::kill(::getpid(), SIGKILL);
  }
}

// The version before this one left a commit midway, and this one starts:
// the lock it took is known as its own, and the commit is put back or
// finished as one this version left, with nothing of ours left behind.
TEST(CommitDeath, ACommitTheEarlierVersionLeftMidwayIsPutBackOrFinished) {
  struct Case {
    const char* name;
    DieAt where;  // none: while the pre-commit hook runs
    bool made;
  } cases[] = {
      {"killed while the pre-commit hook ran", {services::CommandPoint::Before, nullptr}, false},
      {"killed before git made the topic branch", {services::CommandPoint::Before, "-b"}, false},
      {"killed once git had made the commit", {services::CommandPoint::Ended, "commit"}, true},
      {"killed while it put the new index in place",
       {services::CommandPoint::Step, kIndexAboutToBeWritten},
       true},
      {"killed once the new index was in place",
       {services::CommandPoint::Step, "index written"},
       true},
  };
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    const RepoState before = repo_state(repo);
    if (c.where.what == kIndexAboutToBeWritten) {
      ASSERT_TRUE(in_child([&] {
        services::set_command_point_hook(&die_once_the_index_is_noted);
        (void)flow.commit();
      }));
    } else if (c.where.what) {
      ASSERT_TRUE(killed_at(flow, c.where));
    } else {
      quenlith::testing::TempDir marks;
      slow_pre_commit(repo, marks / "git-pid", 1);
      ASSERT_TRUE(in_child(
          [&] { (void)flow.commit(); }, 0,
          [&](pid_t child) {
            EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marks / "git-pid"); }));
            ::kill(child, SIGKILL);
          }));
    }
    as_the_earlier_version_left_it();
    const auto lock = repo.dir() / ".git/index.lock";
    if (c.made) {
      const std::string made = base::trim(repo.git({"rev-parse", "--short", "feat/x"}));
      expect_recovered(
          repo, CommitRecovery::Outcome::Finished,
          base::format("the commit {} on feat/x was made, and the index now has it.", made));
      EXPECT_EQ(repo.current_branch(), "feat/x");
      EXPECT_THAT(committed_paths(repo), ElementsAre("a.txt"));
      EXPECT_EQ(repo.git({"show", ":part.txt"}), "one\ntwo staged\n");
      EXPECT_EQ(repo.git({"status", "--porcelain"}), " M README.md\nMM part.txt\n");
    } else {
      std::filesystem::remove(repo.dir() / ".git/hooks/pre-commit");
      expect_put_back_at_the_next_start(
          repo, before,
          c.where.what ? std::string()
                       : ", HEAD was switched back to main and the branch feat/x that Quenlith "
                         "had made was deleted");
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    expect_nothing_of_ours_left(repo);
  }
}

// Killed once the record knew the index about to be written, before that
// replaced the index, which is as long as the new one (a changed file
// committed): the start tells the two apart by their bytes, and writes the
// index rather than take the commit for ended whole.
TEST(CommitDeath, AnIndexAsLongAsTheNewOneIsNotTakenForIt) {
  const OwnTemporaryFolder tmp;
  TestRepo repo;
  repo.commit_file("a.txt", "one\n", "a");
  // Its tree no longer known to the index, as the new index's is not.
  repo.git({"update-index", "--cacheinfo",
            "100644," + base::trim(repo.git({"rev-parse", "HEAD:a.txt"})) + ",a.txt"});
  repo.write("a.txt", "two\n");
  GatedCommit flow(repo);
  flow.scan();
  flow.gate();
  ASSERT_TRUE(in_child([&] {
    services::set_command_point_hook(&die_once_the_index_is_noted);
    (void)flow.commit();
  }));
  const auto index = repo.dir() / ".git/index";
  std::vector<std::filesystem::path> next;
  for (const auto& e : std::filesystem::directory_iterator(repo.dir() / ".git")) {
    if (base::ends_with(e.path().filename().string(), "-index")) next.push_back(e.path());
  }
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(std::filesystem::file_size(next[0]), std::filesystem::file_size(index));
  ASSERT_NE(quenlith::testing::read_file(next[0]), quenlith::testing::read_file(index));

  expect_recovered(repo, CommitRecovery::Outcome::Finished,
                   base::format("the commit {} on feat/x was made, and the index now has it.",
                                base::trim(repo.git({"rev-parse", "--short", "feat/x"}))));
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "two\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// The pre-commit hook outlives the application killed while it runs: git
// dies with it, but the hook, or what it started (in the background, or in
// a session of its own), goes on, and may still change files. The start
// names it (its process id and command line) and waits for it, and a wait
// that is stopped touches nothing; once it has ended, the next start puts
// everything back.
TEST(CommitDeath, WhatAHookStartedThatStillRunsIsWaitedFor) {
  struct Case {
    const char* name;
    // Writes the process ids of git, of the hook and of what stays to
    // "$MARK"; ends once "$MARK.go" is there, unless it is what stays.
    const char* hook;
  } cases[] = {
      {"the hook itself",
       "echo $PPID $$ $$ > \"$MARK.tmp\" && mv \"$MARK.tmp\" \"$MARK\"\n"
       "exec sleep 3600\n"},
      {"what the hook left running in the background",
       "sleep 3600 &\necho $PPID $$ $! > \"$MARK.tmp\" && mv \"$MARK.tmp\" \"$MARK\"\n"
       "until [ -e \"$MARK.go\" ]; do sleep 0.05; done\n"},
      {"what the hook moved to a session of its own",
       "setsid sleep 3600 &\necho $PPID $$ $! > \"$MARK.tmp\" && mv \"$MARK.tmp\" \"$MARK\"\n"
       "until [ -e \"$MARK.go\" ]; do sleep 0.05; done\n"},
  };
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    GatedCommit flow(repo);
    prepare_work(repo, flow);
    const RepoState before = repo_state(repo);
    quenlith::testing::TempDir marks;
    const std::filesystem::path mark = marks / "pids";
    write_hook(repo, "pre-commit", base::format("MARK='{}'\n{}", mark.string(), c.hook));
    pid_t git = 0, hook = 0, stays = 0;
    const bool killed = in_child(
        [&] { (void)flow.commit(); }, 0,
        [&](pid_t child) {
          EXPECT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
          std::sscanf(quenlith::testing::read_file(mark).c_str(), "%d %d %d", &git, &hook, &stays);
          ::kill(child, SIGKILL);
        });
    ASSERT_TRUE(killed);
    ASSERT_GT(stays, 0);
    struct EndIt {
      pid_t pid;
      ~EndIt() { ::kill(pid, SIGKILL); }
    } end_it{stays};
    ASSERT_TRUE(eventually([&] { return process_gone(git); }));
    // The hook may end now; what it started goes on.
    quenlith::testing::write_file(mark.string() + ".go", "");
    if (hook != stays) ASSERT_TRUE(eventually([&] { return process_gone(hook); }));
    EXPECT_FALSE(process_gone(stays));

    expect_named_until_stopped(repo, {stays, "sleep 3600"});
    EXPECT_TRUE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
    EXPECT_EQ(repo.current_branch(), "feat/x");

    ::kill(stays, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_gone(stays); }));
    expect_put_back_at_the_next_start(
        repo, before,
        ", HEAD was switched back to main and the branch feat/x that Quenlith had made was "
        "deleted");
  }
}

// --- the index written back keeps the time git wrote it at ------------------------

// The file timestamps' clock, which is a little behind the precise one.
std::time_t file_clock_second() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

// A loaded machine at the refresh of the copy that becomes the user's
// index: `file`, committed as it is, is written again in the second of the
// refresh, and rewritten after it with other bytes of the same size (its
// time put back, as a tool that keeps times does); then a second passes
// before the copy is put in place. `one_second` says whether the refresh
// and both writes fell in one second, as they must for the case to hold.
struct LateRewrite {
  std::filesystem::path file;
  std::string committed, other;
  bool one_second = false;
};
LateRewrite late_rewrite;

void rewrite_at_the_refresh(services::CommandPoint point, const services::Command& c) {
  if (std::find(c.args.begin(), c.args.end(), "--refresh") == c.args.end()) return;
  const auto copy = std::find_if(c.env.begin(), c.env.end(), [](const std::string& e) {
    return base::starts_with(e, "GIT_INDEX_FILE=");
  });
  if (copy == c.env.end()) return;
  LateRewrite& w = late_rewrite;
  if (point == services::CommandPoint::Before) {
    // At the start of a second, so that what follows falls in it.
    const std::time_t was = file_clock_second();
    while (file_clock_second() == was) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    quenlith::testing::write_file(w.file, w.committed);
    return;
  }
  if (point != services::CommandPoint::Ended) return;
  struct stat written {};
  ASSERT_EQ(::stat(w.file.c_str(), &written), 0);
  quenlith::testing::write_file(w.file, w.other);
  const timespec times[2] = {written.st_atim, written.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.file.c_str(), times, 0), 0);
  struct stat rewritten {};
  struct stat refreshed {};
  ASSERT_EQ(::stat(w.file.c_str(), &rewritten), 0);
  ASSERT_EQ(::stat(copy->substr(copy->find('=') + 1).c_str(), &refreshed), 0);
  const std::time_t second = refreshed.st_mtim.tv_sec;
  w.one_second = written.st_mtim.tv_sec == second && written.st_ctim.tv_sec == second &&
                 rewritten.st_ctim.tv_sec == second;
  while (file_clock_second() <= second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A second passes between git's refresh of the copy and its write over the
// user's index, in the commit and in the start that finishes a commit left
// midway: the index keeps the refresh's time, so the file rewritten in that
// second is looked at again, and git calls it changed.
TEST(CommitIndex, TheIndexWrittenBackKeepsTheTimeGitWroteItAt) {
  struct Case {
    const char* name;
    bool left_midway;
  } cases[] = {{"the commit", false}, {"the start that finishes a commit left midway", true}};
  const OwnTemporaryFolder tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool held = false;
    for (int tries = 0; tries < 20 && !held; ++tries) {
      TestRepo repo;
      repo.write("a.txt", "approved\n");
      GatedCommit flow(repo);
      flow.scan();
      flow.gate();
      if (c.left_midway) ASSERT_TRUE(killed_at(flow, {services::CommandPoint::Ended, "commit"}));
      late_rewrite = {repo.dir() / "a.txt", "approved\n", "APPROVED\n", false};
      services::set_command_point_hook(&rewrite_at_the_refresh);
      if (c.left_midway) {
        const auto recovered = recover_interrupted_commits();
        services::set_command_point_hook(nullptr);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0].outcome, CommitRecovery::Outcome::Finished) << recovered[0].message;
      } else {
        const auto outcome = flow.commit();
        services::set_command_point_hook(nullptr);
        ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
      }
      if (!late_rewrite.one_second) continue;
      held = true;
      EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "approved\n");
      EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt\n");
      EXPECT_EQ(repo.git({"diff", "--name-only"}), "a.txt\n");
      EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git/index.lock"));
    }
    EXPECT_TRUE(held) << "the refresh and the two writes never fell in one second";
  }
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenlith::flow

namespace quenlith::flow {
namespace {

// Started from a shell that set another repository's variables (a git hook,
// a dotfiles setup), the scan and the commit still act on the repository
// picked, and on it alone.
TEST(CommitFlow, AnotherRepositorysVariablesRedirectNothing) {
  TestRepo other;
  TestRepo repo;
  repo.write("mine.txt", "mine\n");
  const std::string other_head = other.head_sha();
  const std::filesystem::path other_git = other.dir() / ".git";
  const std::string other_index = quenlith::testing::read_file(other_git / "index");
  const std::pair<const char*, std::string> variables[] = {
      {"GIT_DIR", other_git.string()},
      {"GIT_WORK_TREE", other.dir().string()},
      {"GIT_INDEX_FILE", (other_git / "index").string()},
  };
  // No worker runs in this test, so the environment may change here.
  for (const auto& [name, value] : variables) ::setenv(name, value.c_str(), 1);
  GatedCommit gated(repo);
  const auto files = gated.scan();
  gated.gate();
  const auto outcome = gated.commit();
  for (const auto& [name, value] : variables) ::unsetenv(name);

  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "mine.txt");
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(repo.current_branch(), "feat/x");
  EXPECT_EQ(committed_paths(repo), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  // The other repository is as it was: no branch, no commit, the same index.
  EXPECT_EQ(other.head_sha(), other_head);
  EXPECT_EQ(other.git({"branch", "--list", "feat/x"}), "");
  EXPECT_EQ(other.git({"status", "--porcelain"}), "");
  EXPECT_EQ(quenlith::testing::read_file(other_git / "index"), other_index);
}

}  // namespace
}  // namespace quenlith::flow
