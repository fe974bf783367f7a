/*
 * Checks the commit, push and open-pull-request steps of the flow. The pure staging helpers are
 * tested on plain values first. Then run_commit runs against a real TestRepo, with the CommitStep
 * fixture fixing the local clock so that any time suffix on a branch name is predictable. Each
 * case builds a RunState through commit_run, runs the step, and compares the StepDone or error
 * text with what git then reports about HEAD, the index and the branches. The push and pull
 * request steps follow, with FakeTools answering for gh and az and recording each call's
 * arguments, standard input and working folder.
 */
#include "flow/commit_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/scan_step.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TestRepo;
using services::StatusEntry;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The text that the expected git errors below end with, after their `while running:` line, when
// the step has left the repository as it found it.
const std::string kNothingChanged =
    "\n\nnothing was changed: no commit, no new branch, and the index and the files are as they "
    "were";

// --- the staging rules -----------------------------------------------------------------

TEST(CommitRules, NulSeparatedPiecesKeepEveryByte) {
  using namespace std::string_literals;
  // Empty pieces between adjacent NULs and after the trailing NUL are dropped, while spaces and
  // newlines inside a piece are kept, so this input gives three pieces rather than five.
  EXPECT_THAT(nul_separated("a\0\0  \0b \n\0"s), ElementsAre("a", "  ", "b \n"));
  // A carriage return is not a separator and stays in its piece.
  EXPECT_THAT(nul_separated("x\r"), ElementsAre("x\r"));
  // Empty input gives no pieces, not one empty piece.
  EXPECT_THAT(nul_separated(""), IsEmpty());
  // Only the gaps between pieces get a NUL, with none at the end, so joining "a" and "b\nc" gives
  // five bytes.
  EXPECT_EQ(nul_joined({"a", "b\nc"}), "a\0b\nc"s);
  EXPECT_EQ(nul_joined({}), "");
  // Ticked items are kept in their order and the kind is not looked at, so "c" with an empty kind
  // still counts.
  EXPECT_THAT(
      included_paths({{"a", "a", "new", true}, {"b", "b", "new", false}, {"c", "c", "", true}}),
      ElementsAre("a", "c"));
  // Each line gets two leading spaces, the indent used for path lists in step details.
  EXPECT_THAT(indent_lines({"a", "b c"}), ElementsAre("  a", "  b c"));
  // Every copy of an excluded path goes, not just the first, and the rest keep their order.
  EXPECT_THAT(retain_not_in({"a", "b", "a", "c"}, {"a"}), ElementsAre("b", "c"));
}

TEST(CommitRules, NeedsStaging) {
  // A two-character porcelain status code for path "p", and whether p still needs `git add`.
  struct Case {
    std::string code;
    bool want;
  } cases[] = {
      {"??", true},  {" M", true},  {"MM", true},  {" D", true}, {"M ", false},
      {"A ", false}, {"D ", false}, {"R ", false}, {"M", false},
  };
  for (const auto& c : cases) {
    // The entry for "other" comes first, so only the entry whose path matches "p" decides.
    // Untracked files and codes with a work-tree change need staging. Codes with only the index
    // column set do not, and neither does the one-character "M".
    EXPECT_EQ(needs_staging("p", {{"x", "other", ""}, {c.code, "p", ""}}), c.want) << c.code;
  }
  // With no status at all, or for a path the status does not list, the answer is true, so a path
  // git did not report is still staged.
  EXPECT_TRUE(needs_staging("p", {}));
  EXPECT_TRUE(needs_staging("unlisted", {{"M ", "p", ""}}));
  // The given order is kept. "a" is dropped because its "M " is fully staged, and "c", which the
  // status does not list, stays.
  EXPECT_THAT(paths_to_stage({"a", "b", "c"}, {{"M ", "a", ""}, {"??", "b", ""}}),
              ElementsAre("b", "c"));
}

TEST(CommitRules, WhatLeavesTheIndex) {
  // A status that mixes staged, partly staged, untracked, work-tree-only and renamed entries. A
  // rename's third field is its old path.
  const std::vector<StatusEntry> status = {
      {"M ", "kept.txt", ""},     {"MM", "other.txt", ""},      {"??", "untracked", ""},
      {" M", "worktree.txt", ""}, {"R ", "new.txt", "old.txt"}, {"R ", "ticked.txt", "was.txt"},
  };
  // Only entries with something in the index column count, and each rename is listed by its new
  // path.
  EXPECT_THAT(staged_paths(status), ElementsAre("kept.txt", "other.txt", "new.txt", "ticked.txt"));
  // An unticked rename takes its old path out too, or its deletion would be committed.
  EXPECT_THAT(unapproved_staged_paths(status, {"kept.txt", "ticked.txt"}),
              ElementsAre("other.txt", "new.txt", "old.txt"));
}

// needs_topic_branch reads branch and base from vars. Equal names need a topic branch, but so do
// "Develop" and " trunk " against base main, while "mainline" does not. The check is therefore
// neither plain equality with base nor a prefix match.
TEST(CommitRules, NeedsTopicBranch) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool want;
  } cases[] = {
      {{{"branch", "main"}, {"base", "main"}}, true},
      {{}, true},  // both absent count as equal
      {{{"branch", "feature/x"}, {"base", "main"}}, false},
      {{{"branch", "Develop"}, {"base", "main"}}, true},
      {{{"branch", " trunk "}, {"base", "main"}}, true},
      {{{"branch", "release"}, {"base", "release"}}, true},
      {{{"branch", "mainline"}, {"base", "main"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh RunState for each case, so no vars carry over between cases.
    RunState s;
    s.vars = c.vars;
    EXPECT_EQ(needs_topic_branch(s), c.want) << run_var(s, "branch");
  }
}

// --- run_commit on a real repository --------------------------------------------------

FileItem item(const std::string& path, bool included, const std::string& kind = "new") {
  // The path fills both of the first two FileItem fields. The kind defaults to "new", as for an
  // untracked file.
  return FileItem{path, path, kind, included};
}

RunState commit_run(std::map<std::string, std::string> vars, std::vector<FileItem> files,
                    const std::string& node_id = "commit") {
  RunState s;
  s.vars = std::move(vars);
  // try_emplace adds the default subject only when the case gave none, so a case passing an empty
  // commit_subject keeps it empty.
  s.vars.try_emplace("commit_subject", "feat: add things");
  // An empty list leaves the node out of the state, which makes run_commit fall back to
  // commit_paths or report the existing head.
  if (!files.empty()) s.nodes[node_id].files = std::move(files);
  return s;
}

std::string head_files(const TestRepo& repo) {
  // An empty --format suppresses the commit header, leaving only the tab-separated status and path
  // lines of HEAD.
  return repo.git({"show", "--name-status", "--format=", "HEAD"});
}

std::string short_head(const TestRepo& repo) {
  // Trimmed of git's trailing newline, so it can be compared with step summaries.
  return base::trim(repo.git({"rev-parse", "--short", "HEAD"}));
}

class CommitStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed at 14:30:05, so a branch name that must move aside gets the suffix
    // "-143005".
    set_local_clock([] {
      std::tm tm{};
      tm.tm_hour = 14;
      tm.tm_min = 30;
      tm.tm_sec = 5;
      return tm;
    });
  }
  // An empty function restores the real clock, so later tests do not inherit the fixed time.
  void TearDown() override { set_local_clock({}); }

  StepDone commit_ok(const RunState& state, const std::string& node_id = "commit") {
    const auto outcome = run_commit(repo.path_text(), state, node_id);
    // On failure the error is recorded and an empty StepDone is returned, so the test's own checks
    // still run and fail on empty fields instead of reading a failed outcome.
    if (!is_done(outcome)) {
      ADD_FAILURE() << failed_of(outcome).error;
      return {};
    }
    return done_of(outcome);
  }

  // A fresh repository for each test. Its path is what run_commit receives.
  TestRepo repo;
};

TEST_F(CommitStep, OnTheBaseMakesATopicBranchAndCommitsOnlyTheTickedFiles) {
  repo.write("a.txt", "a\n");
  // A name with a space and escaped non-ASCII bytes checks that paths reach git byte for byte.
  repo.write("sp ace caf\xC3\xA9.txt", "accent\n");
  repo.write("b.txt", "left out\n");
  // The branch equals the base, so the commit must go to a new branch named by branch_name. b.txt
  // is left unticked.
  const auto d = commit_ok(commit_run(
      {{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/x"}},
      {item("a.txt", true), item("sp ace caf\xC3\xA9.txt", true), item("b.txt", false)}));

  EXPECT_EQ(repo.current_branch(), "feat/x");
  EXPECT_THAT(d.detail, StartsWith("created and switched to feat/x\nstaged 2 file(s)\n"));
  EXPECT_EQ(d.summary, short_head(repo) + " on feat/x");
  // The artifacts come in order: first the branch made, then the short commit sha, which later
  // steps such as push read.
  EXPECT_THAT(d.artifacts,
              ElementsAre(std::pair<std::string, std::string>{"work_branch", "feat/x"},
                          std::pair<std::string, std::string>{"commit_sha", short_head(repo)}));
  // core.quotePath=false makes git print the name raw, so the expected text holds the same bytes
  // that were written above.
  EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}),
            "a.txt\nsp ace caf\xC3\xA9.txt\n");
  // The unticked file stays untracked, not merely unstaged.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? b.txt\n");
  EXPECT_TRUE(d.files.empty());
  EXPECT_FALSE(d.nothing_to_do);
}

TEST_F(CommitStep, ATakenBranchNameGetsTheTimeSuffix) {
  // A branch of the wanted name already exists, so the new one must be renamed.
  repo.branch("feat/x");
  repo.write("a.txt", "a\n");
  const auto d = commit_ok(commit_run(
      {{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/x"}}, {item("a.txt", true)}));
  // The fixed clock of 14:30:05 gives the suffix "-143005".
  EXPECT_EQ(repo.current_branch(), "feat/x-143005");
  EXPECT_THAT(d.detail, StartsWith("created and switched to feat/x-143005\n"));
}

// git keeps "feat" and "feat/x" as a file and a folder: neither can be made
// beside the other ("cannot lock ref"), whatever the retry. The name moves
// aside instead, and the branch is pushed where origin has room for it.
TEST_F(CommitStep, ANameThatMeetsAnExistingRefsPathMovesAside) {
  struct Case {
    // The local branches, the branches made on origin and the tags, followed by the wanted name
    // and the name expected to be made.
    std::vector<std::string> branches, origin_branches, tags;
    std::string wanted, made;
  } cases[] = {
      {{"feat/x"}, {}, {}, "feat", "feat-143005"},
      {{"feat/x/y"}, {}, {}, "feat/x", "feat/x-143005"},
      {{"feat/x"}, {}, {}, "feat/x/y", "feat/x-y"},
      {{"feat"}, {}, {}, "feat/x/y", "feat-x/y"},
      {{"feat/x", "feat/x-y"}, {}, {}, "feat/x/y", "feat/x-y-143005"},
      {{"feat/x", "feat/x-143005"}, {}, {}, "feat/x", "feat/x-143005-2"},
      {{"feat/xy", "feature"}, {}, {}, "feat/x", "feat/x"},  // a longer name is no clash
      // origin's branches: `push -u` writes their tracking refs, and a name
      // already on origin is somebody else's branch.
      {{}, {"fix/a"}, {}, "fix", "fix-143005"},
      {{}, {"fix"}, {}, "fix", "fix-143005"},
      {{}, {"fix"}, {}, "fix/b", "fix-b"},
      {{}, {}, {"v1"}, "v1", "v1-143005"},
  };
  // Worked case: with feat/x present, "feat/x/y" would need feat/x as a folder, so the slash at
  // the clash becomes a dash, giving "feat/x-y". If that name is taken too, the time suffix is
  // added. If the suffixed name is also taken, "-2" follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted + " -> " + c.made);
    // Each case gets its own repository, since the branches and tags differ.
    TestRepo r;
    for (const auto& b : c.branches) r.branch(b);
    for (const auto& b : c.origin_branches) r.origin_git({"branch", b, "main"});
    // The fetch writes origin's branches as local tracking refs, which the new name has to avoid
    // as well.
    if (!c.origin_branches.empty()) r.git({"fetch", "origin"});
    for (const auto& t : c.tags) r.tag(t);
    r.write("a.txt", "a\n");
    const auto outcome =
        run_commit(r.path_text(),
                   commit_run({{"branch", "main"}, {"base", "main"}, {"branch_name", c.wanted}},
                              {item("a.txt", true)}),
                   "commit");
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(r.current_branch(), c.made);
    EXPECT_THAT(done_of(outcome).detail, StartsWith("created and switched to " + c.made + "\n"));
    EXPECT_EQ(done_of(outcome).artifacts[0],
              (std::pair<std::string, std::string>{"work_branch", c.made}));
    // Pushing the made name shows that origin accepts it beside its own branches. The second
    // member of RunState carries the vars here, as in GitRefusals.
    const auto pushed = run_push(r.path_text(), RunState{{}, {{"work_branch", c.made}}});
    ASSERT_TRUE(is_done(pushed)) << failed_of(pushed).error;
    // Origin's branch of that name points at the local head.
    EXPECT_EQ(r.origin_git({"rev-parse", "refs/heads/" + c.made}), r.head_sha() + "\n");
  }
}

// What git would get cut short at a NUL is not run at all: no commit with
// half a subject, no pull request with half a title.
TEST_F(CommitStep, ATextHoldingANulRunsNothing) {
  using namespace std::string_literals;
  // Working on a topic branch means no branch is created before the commit fails.
  repo.checkout_new("topic");
  repo.write("a.txt", "a\n");
  const std::string head = repo.head_sha();
  // The subject holds a NUL in the middle. The "s" literal keeps the bytes after it in the string.
  const auto outcome = run_commit(
      repo.path_text(),
      commit_run({{"branch", "topic"}, {"base", "main"}, {"commit_subject", "fix: keep\0 tail"s}},
                 {item("a.txt", true)}),
      "commit");
  // The message goes on git's standard input, where git refuses the NUL itself.
  EXPECT_EQ(outcome, outcome_from_message(
                         "error: a NUL byte in commit log message not allowed.\nfatal: failed to "
                         "write commit object\n\nwhile running: `git -c "
                         "splitIndex.sharedIndexExpire=never -c core.quotePath=true commit "
                         "--cleanup=verbatim -F -`" +
                         kNothingChanged));
  // HEAD has not moved.
  EXPECT_EQ(repo.head_sha(), head);

  FakeTools tools;
  // gh is registered as a fake, so any call to it would be recorded.
  tools.add("gh");
  RunState state;
  state.vars = {{"forge", "github"},
                {"base", "main"},
                {"work_branch", "topic"},
                {"pr_title", "Keep\0 the rest"s},
                {"pr_body", "b"}};
  const auto opened = run_open_pr(repo.path_text(), state);
  ASSERT_FALSE(is_done(opened));
  // Counting pr, create, --base, main, --head, topic, --title and the title itself, the title is
  // argument 8. The step refuses before starting gh.
  EXPECT_THAT(failed_of(opened).error,
              StartsWith("could not run `gh`: argument 8 holds a NUL character"));
  // gh was never started.
  EXPECT_THAT(tools.calls("gh"), IsEmpty());
}

TEST_F(CommitStep, OnATopicBranchCommitsThere) {
  // Already on a topic branch, so branch_name must not be used.
  repo.checkout_new("feature/x");
  repo.write("a.txt", "a\n");
  const auto d = commit_ok(
      commit_run({{"branch", "feature/x"}, {"base", "main"}, {"branch_name", "feat/other"}},
                 {item("a.txt", true)}));
  EXPECT_EQ(repo.current_branch(), "feature/x");
  // No feat/other branch was made.
  EXPECT_EQ(repo.git({"branch", "--list", "feat/other"}), "");
  EXPECT_THAT(d.detail, StartsWith("already on feature/x, committing there\nstaged 1 file(s)\n"));
  EXPECT_EQ(d.summary, short_head(repo) + " on feature/x");
}

TEST_F(CommitStep, AlreadyStagedPathsAreNotAddedAgain) {
  repo.checkout_new("topic");
  repo.write("README.md", "changed\n");
  repo.write("new.txt", "n\n");
  // Both paths are staged before the step runs.
  repo.git({"add", "--", "README.md", "new.txt"});
  const auto d =
      commit_ok(commit_run({{"branch", "topic"}, {"base", "main"}},
                           {item("README.md", true, "modified"), item("new.txt", true)}));
  // The detail is compared only up to "[", where git's own commit output with its hash begins.
  // Paths that were already staged are reported as such and not added again.
  EXPECT_EQ(d.detail.substr(0, d.detail.find('[')),
            "already on topic, committing there\n2 path(s) already staged\n");
  // README.md shows as modified because it already exists on main, and new.txt as added.
  EXPECT_EQ(head_files(repo), "M\tREADME.md\nA\tnew.txt\n");
}

// Left out of the commit, a version staged by hand stays staged.
TEST_F(CommitStep, AnUnapprovedStagedPathStaysStagedAsItWas) {
  repo.checkout_new("topic");
  repo.write("README.md", "staged before the run\n");
  repo.git({"add", "README.md"});
  repo.write("a.txt", "a\n");
  // README.md is staged but unticked, while a.txt is ticked and untracked.
  const auto d = commit_ok(commit_run({{"branch", "topic"}, {"base", "main"}},
                                      {item("README.md", false, "modified"), item("a.txt", true)}));
  EXPECT_THAT(d.detail, HasSubstr("staged 1 file(s)\nleft 1 staged path(s) out of the commit, "
                                  "still staged as they were:\n  README.md\n"));
  EXPECT_EQ(head_files(repo), "A\ta.txt\n");
  // The work tree copy is untouched.
  EXPECT_EQ(repo.read("README.md"), "staged before the run\n");
  // The hand-staged version is still in the index, with its status "M " as before the run.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  README.md\n");
}

// "[", "*", "?" and ":(" are pathspec magic to git; an approved path names
// one file, and an unticked one must not take approved files out with it.
TEST_F(CommitStep, PathsAreNamesNotPatterns) {
  // A ticked path made of pathspec characters, and unticked files that its pattern would match.
  struct Case {
    std::string ticked;
    std::vector<std::string> unticked;
  } cases[] = {
      {"pages/[id].tsx", {"pages/d.tsx", "pages/i.tsx"}},
      {"*.md", {"notes.md"}},
      {"?.txt", {"a.txt"}},
      {":(glob)x", {}},
  };
  // Worked case: as a pattern, "*.md" would also match notes.md. Taken as a name, it stages only
  // the file literally called "*.md".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticked);
    TestRepo r;
    r.checkout_new("topic");
    std::vector<FileItem> items = {item(c.ticked, true)};
    r.write(c.ticked, "approved\n");
    for (const auto& p : c.unticked) {
      r.write(p, "left out\n");
      items.push_back(item(p, false));
    }
    const auto outcome = run_commit(
        r.path_text(), commit_run({{"branch", "topic"}, {"base", "main"}}, items), "commit");
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    // Only the ticked name is in HEAD.
    EXPECT_EQ(r.git({"show", "--name-only", "--format=", "HEAD"}), c.ticked + "\n");
  }

  // Taking an unticked "[id].tsx" out of the index keeps the approved
  // i.tsx and d.tsx in it.
  repo.checkout_new("topic");
  repo.write("pages/[id].tsx", "id\n");
  repo.write("pages/i.tsx", "i\n");
  repo.write("pages/d.tsx", "d\n");
  // All three are staged by hand. Removing the unticked "[id].tsx" from the index must not take
  // d.tsx or i.tsx with it.
  repo.git({"add", "-A"});
  const auto d = commit_ok(commit_run(
      {{"branch", "topic"}, {"base", "main"}},
      {item("pages/[id].tsx", false), item("pages/d.tsx", true), item("pages/i.tsx", true)}));
  EXPECT_THAT(d.detail, HasSubstr("left 1 staged path(s) out of the commit, still staged as they "
                                  "were:\n  pages/[id].tsx\n"));
  EXPECT_EQ(head_files(repo), "A\tpages/d.tsx\nA\tpages/i.tsx\n");
  // The unticked file stays staged.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  pages/[id].tsx\n");

  // git takes an index entry's exact name anyway; ":(glob)x" as a pattern
  // would take the ticked "x" out and leave itself in.
  TestRepo glob;
  glob.checkout_new("topic");
  glob.write(":(glob)x", "staged before the run\n");
  // --literal-pathspecs makes this setup stage the file literally named ":(glob)x".
  glob.git({"--literal-pathspecs", "add", ":(glob)x"});
  glob.write("x", "approved\n");
  const auto outcome = run_commit(glob.path_text(),
                                  commit_run({{"branch", "topic"}, {"base", "main"}},
                                             {item("x", true), item(":(glob)x", false)}),
                                  "commit");
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(head_files(glob), "A\tx\n");
  // ":(glob)x" is still staged, and only "x" was committed.
  EXPECT_EQ(glob.git({"status", "--porcelain"}), "A  :(glob)x\n");
}

// The kernel allows programs an argument list of a quarter of the stack
// limit: lowered, a few thousand paths overflow it, as 50,000 do normally.
class SmallArgumentList {
 public:
  // Lowers the soft stack limit for as long as the object lives.
  SmallArgumentList() {
    ::getrlimit(RLIMIT_STACK, &old_);
    rlimit small = old_;
    // The soft limit is capped at 1 MiB (1 << 20) and never raised above its current value. A
    // quarter of that, 256 KiB, is then left for argument lists.
    small.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1 << 20);
    ::setrlimit(RLIMIT_STACK, &small);
  }
  // Puts the saved limits back when the object leaves scope, after the step has run.
  ~SmallArgumentList() { ::setrlimit(RLIMIT_STACK, &old_); }

 private:
  // The limits that were in force before the object was made.
  rlimit old_{};
};

TEST_F(CommitStep, ManyPathsFitWhateverTheArgumentLimit) {
  repo.checkout_new("topic");
  std::vector<FileItem> items;
  const std::string stem(90, 'n');
  // 4000 names of 91 to 94 bytes, with their terminating NULs, come to nearly 379,000 bytes. That
  // is more than the 256 KiB an argument list gets under the lowered limit, so naming them all on
  // one git command line would fail.
  for (int i = 0; i < 4000; ++i) {
    const std::string name = stem + std::to_string(i);
    repo.write(name, "x\n");
    // Every file except number 7 is ticked.
    items.push_back(item(name, i != 7));
  }
  // The limit is lowered only after the files are written, so only the step runs under it.
  SmallArgumentList small;
  const auto outcome = run_commit(
      repo.path_text(), commit_run({{"branch", "topic"}, {"base", "main"}}, items), "commit");
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail, HasSubstr("staged 3999 file(s)\n"));
  // Only file number 7 is left untracked.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? " + stem + "7\n");
}

// The file list of a new folder, as the scan makes it.
std::vector<FileItem> scanned_files(const TestRepo& repo) {
  // An empty RunState scans the whole repository.
  const auto scan = run_scan_changes(repo.path_text(), RunState{});
  if (!is_done(scan)) {
    // The failure is recorded and an empty list is returned, so the caller's size assertion stops
    // the test.
    ADD_FAILURE() << failed_of(scan).error;
    return {};
  }
  return done_of(scan).files;
}

void untick(std::vector<FileItem>& files, const std::string& path) {
  for (auto& f : files) {
    // Every item with that path is unticked. A path that matches nothing changes nothing.
    if (f.path == path) f.included = false;
  }
}

TEST_F(CommitStep, ANewFolderKeepsEachFilesChoice) {
  repo.checkout_new("topic");
  for (const char* name : {"big/a.txt", "big/b.txt", "big/c.txt", "big/sub/d.txt"}) {
    repo.write(name, "x\n");
  }
  auto files = scanned_files(repo);
  // The scan lists each file in the new folder on its own: four files, all ticked.
  ASSERT_EQ(files.size(), 4u);
  untick(files, "big/b.txt");
  // Appeared after the scan: nobody approved it.
  repo.write("big/late.txt", "late\n");
  // Both files are written after the scan, so they are not in the list.
  repo.write("big/sub/late.txt", "late\n");

  const auto d = commit_ok(commit_run({{"branch", "topic"}, {"base", "main"}}, files));
  EXPECT_THAT(d.detail, StartsWith("already on topic, committing there\nstaged 3 file(s)\n["));
  // Only the three ticked files are committed, so the folder was not added as a whole.
  EXPECT_EQ(head_files(repo), "A\tbig/a.txt\nA\tbig/c.txt\nA\tbig/sub/d.txt\n");
  // -uall lists untracked files one by one instead of collapsing them into their folder.
  EXPECT_EQ(repo.git({"status", "--porcelain", "-uall"}),
            "?? big/b.txt\n?? big/late.txt\n?? big/sub/late.txt\n");
}

// A name that is not UTF-8 reaches git as the bytes the scan read.
TEST_F(CommitStep, ANewFoldersNamesKeepTheirBytes) {
  repo.checkout_new("topic");
  repo.write("new/caf\xE9.txt", "latin-1 name\n");
  repo.write("new/other.txt", "left out\n");
  repo.write("new/more/caf\xE9.txt", "ticked with its folder\n");
  repo.write("whole/caf\xE9.txt", "a\n");
  repo.write("whole/x.txt", "b\n");
  // Five files are scanned, including both files under whole/, which stay ticked.
  auto files = scanned_files(repo);
  ASSERT_EQ(files.size(), 5u);
  untick(files, "new/other.txt");
  untick(files, "new/more/caf\xE9.txt");

  commit_ok(commit_run({{"branch", "topic"}, {"base", "main"}}, files));
  // core.quotePath=true makes git print the byte as a quoted octal escape. The committed names are
  // the two ticked ones ending in that byte, plus whole/x.txt. The unticked new/other.txt and
  // new/more file are absent.
  EXPECT_EQ(repo.git({"-c", "core.quotePath=true", "show", "--name-only", "--format=", "HEAD"}),
            "\"new/caf\\351.txt\"\n\"whole/caf\\351.txt\"\nwhole/x.txt\n");
}

TEST_F(CommitStep, StagedRenames) {
  struct Case {
    // Whether the new name is ticked, HEAD's name-status with rename detection, and the status
    // left afterwards.
    bool ticked;
    std::string committed;
    std::string left;
  } cases[] = {
      {true, "A\ta.txt\nR100\told.txt\tnew.txt\n", ""},
      // Unticked: neither the new file nor the old file's deletion is
      // committed; the rename stays staged.
      {false, "A\ta.txt\n", "R  old.txt -> new.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticked);
    TestRepo r;
    r.checkout_new("topic");
    // old.txt is committed first, so git mv stages a rename.
    r.commit_file("old.txt", "moved content\n", "add old");
    r.git({"mv", "old.txt", "new.txt"});
    r.write("a.txt", "a\n");
    const auto outcome =
        run_commit(r.path_text(),
                   commit_run({{"branch", "topic"}, {"base", "main"}},
                              {item("new.txt", c.ticked, "renamed"), item("a.txt", true)}),
                   "commit");
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    // -M shows the pair as a rename, where R100 means the content is unchanged.
    EXPECT_EQ(r.git({"show", "-M", "--name-status", "--format=", "HEAD"}), c.committed);
    EXPECT_EQ(r.git({"status", "--porcelain"}), c.left);
    // Either way, the work tree keeps the moved file.
    EXPECT_EQ(r.read("new.txt"), "moved content\n");
    if (!c.ticked) {
      EXPECT_THAT(done_of(outcome).detail,
                  HasSubstr("left 2 staged path(s) out of the commit, still staged as they were:\n"
                            "  new.txt\n  old.txt\n"));
    }
  }
}

TEST_F(CommitStep, ReadsTheChoicesOfTheNodeBeingRun) {
  repo.checkout_new("topic");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  RunState state = commit_run({{"branch", "topic"}, {"base", "main"}},
                              {item("a.txt", true), item("b.txt", true)});
  // The commit_docs node makes different choices from the commit node: only b.txt is ticked there.
  state.nodes["commit_docs"].files = {item("a.txt", false), item("b.txt", true)};
  commit_ok(state, "commit_docs");
  // Only b.txt is in HEAD, so the step read the node it was given.
  EXPECT_EQ(head_files(repo), "A\tb.txt\n");
}

TEST_F(CommitStep, NothingTickedFailsBeforeAnyBranchIsMade) {
  repo.write("a.txt", "a\n");
  // commit_paths names a.txt, but the node's list exists and ticks nothing. The list wins, and the
  // step fails.
  const auto outcome = run_commit(repo.path_text(),
                                  commit_run({{"branch", "main"},
                                              {"base", "main"},
                                              {"branch_name", "feat/x"},
                                              {"commit_paths", "a.txt"}},
                                             {item("a.txt", false)}),
                                  "commit");
  EXPECT_EQ(outcome, outcome_from_message("no files selected to stage"));
  // The only branch is main, so feat/x was never made.
  EXPECT_EQ(repo.git({"branch", "--format=%(refname:short)"}), "main\n");
  EXPECT_EQ(repo.current_branch(), "main");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? a.txt\n");
}

TEST_F(CommitStep, AFailedStatusReadFailsTheStep) {
  repo.checkout_new("topic");
  repo.write("README.md", "staged but not approved\n");
  repo.git({"add", "README.md"});
  repo.write("a.txt", "a\n");
  const std::string head = repo.head_sha();
  {
    FakeTools tools;
    // The status read answers with exit code 1 and "status is broken" on stderr. Other git calls
    // reach the real git.
    tools.on("git", {"status", "--porcelain", "-z"}, FakeAnswer{"", "status is broken", 1})
        .pass_through("git");
    const auto outcome = run_commit(repo.path_text(),
                                    commit_run({{"branch", "topic"}, {"base", "main"}},
                                               {item("README.md", false), item("a.txt", true)}),
                                    "commit");
    // The error is git's stderr, then the command that was run, then kNothingChanged.
    EXPECT_EQ(outcome,
              outcome_from_message("status is broken\n\nwhile running: `git status --porcelain -z "
                                   "--untracked-files=all`" +
                                   kNothingChanged));
  }
  // Checked after the fake tools' scope ends: HEAD has not moved.
  EXPECT_EQ(repo.head_sha(), head);
}

TEST_F(CommitStep, WithoutAFileListTheScannedPathsAreStaged) {
  repo.checkout_new("topic");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  commit_ok(commit_run(
      {{"branch", "topic"}, {"base", "main"}, {"commit_paths", std::string("a.txt\0", 6)}}, {}));
  // b.txt is not named, so it stays out of the commit.
  EXPECT_EQ(head_files(repo), "A\ta.txt\n");
}

TEST_F(CommitStep, NothingToStageReportsTheHead) {
  struct Case {
    // The vars passed in, and the branch expected to be checked out afterwards.
    std::map<std::string, std::string> vars;
    std::string branch;
  } cases[] = {
      {{{"branch", "topic"}, {"base", "main"}}, "topic"},
      // commits made on the base go to a topic branch of their own
      {{{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/y"}}, "feat/y"},
  };
  for (const auto& c : cases) {
    TestRepo r;
    if (c.branch == "topic") r.checkout_new("topic");
    // commit_file leaves a clean tree, so there is nothing to stage.
    r.commit_file("done.txt", "d\n", "already committed");
    const std::string head = r.head_sha();
    const auto outcome = run_commit(r.path_text(), commit_run(c.vars, {}), "commit");
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& d = done_of(outcome);
    const std::string sha = short_head(r);
    // The summary says "already on" instead of "on", naming the existing head.
    EXPECT_EQ(d.summary, base::format("{} already on {}", sha, c.branch));
    EXPECT_THAT(d.detail, EndsWith(base::format(
                              "nothing to stage \xE2\x80\x94 {} already committed\n", sha)));
    EXPECT_EQ(r.head_sha(), head);
    // In the second case, feat/y is still created and checked out even though nothing new is
    // committed.
    EXPECT_EQ(r.current_branch(), c.branch);
  }
}

TEST_F(CommitStep, MessageBody) {
  struct Case {
    // The body passed in, and the full commit message expected.
    std::string body;
    std::string message;
  } cases[] = {
      {"", "feat: add things\n"},
      {"  \n\t", "feat: add things\n"},
      {"Why it matters.\n\n- one \"quoted\" $HOME",
       "feat: add things\n\nWhy it matters.\n\n- one \"quoted\" $HOME\n"},
  };
  repo.checkout_new("topic");
  // The cases share one repository. Writing the body into a.txt gives each case a change to
  // commit.
  for (const auto& c : cases) {
    repo.write("a.txt", c.body + "x");
    commit_ok(commit_run({{"branch", "topic"}, {"base", "main"}, {"commit_body", c.body}},
                         {item("a.txt", true, &c == cases ? "new" : "modified")}));
    // %B prints the message plus a newline. A whitespace-only body is dropped. A real body follows
    // a blank line and ends with a newline, with quotes and $HOME kept literally.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), c.message + "\n");
  }
}

// The user's commit.cleanup must not strip what was approved: a subject or
// body lines that start with "#".
TEST_F(CommitStep, TheApprovedTextsAreCommittedAsTheyStand) {
  struct Case {
    std::string subject, body, message;
  } cases[] = {
      {"#42 fix the parser", "# Why\nThe parser dropped lines.\n#  kept too",
       "#42 fix the parser\n\n# Why\nThe parser dropped lines.\n#  kept too\n"},
      {"# only", "", "# only\n"},
  };
  repo.checkout_new("topic");
  // strip would delete lines that start with "#". The expected messages keep them, matching the
  // --cleanup=verbatim seen in the commit command.
  repo.git({"config", "commit.cleanup", "strip"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    repo.write("a.txt", c.subject);
    commit_ok(commit_run({{"branch", "topic"},
                          {"base", "main"},
                          {"commit_subject", c.subject},
                          {"commit_body", c.body}},
                         {item("a.txt", true, &c == cases ? "new" : "modified")}));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), c.message + "\n");
  }
}

TEST_F(CommitStep, GitRefusals) {
  // The vars passed in, and the full error expected.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  } cases[] = {
      {{{"branch", "main"}, {"base", "main"}, {"branch_name", "-x"}},
       "fatal: '-x' is not a valid branch name\n\nwhile running: `git -c "
       "splitIndex.sharedIndexExpire=never checkout -b -x`" +
           kNothingChanged},
      {{{"branch", "main"}, {"base", "main"}},
       "fatal: '' is not a valid branch name\n\nwhile running: `git -c "
       "splitIndex.sharedIndexExpire=never checkout -b `" +
           kNothingChanged},
      {{{"branch", "topic"}, {"base", "main"}, {"commit_subject", ""}},
       "Aborting commit due to empty commit message.\n\nwhile running: `git -c "
       "splitIndex.sharedIndexExpire=never -c core.quotePath=true commit --cleanup=verbatim -F -`" +
           kNothingChanged},
  };
  // The cases are "-x" handed to checkout -b as given, an absent branch_name that becomes an empty
  // name, and an empty subject. Each ends with kNothingChanged.
  for (const auto& c : cases) {
    TestRepo r;
    // Only the topic case starts on a topic branch. The others are on the base and try to make
    // one.
    if (run_var(RunState{{}, c.vars}, "branch") == "topic") r.checkout_new("topic");
    r.write("a.txt", "a\n");
    const auto outcome =
        run_commit(r.path_text(), commit_run(c.vars, {item("a.txt", true)}), "commit");
    EXPECT_EQ(outcome, outcome_from_message(c.error));
  }
  // A failing commit leaves nothing staged.
  TestRepo r;
  r.checkout_new("topic");
  r.write("a.txt", "a\n");
  (void)run_commit(r.path_text(),
                   commit_run({{"branch", "topic"}, {"base", "main"}, {"commit_subject", ""}},
                              {item("a.txt", true)}),
                   "commit");
  // a.txt is untracked again: the step unstaged what it had staged when the commit failed.
  EXPECT_EQ(r.git({"status", "--porcelain"}), "?? a.txt\n");
}

// --- push and pull request ---------------------------------------------------------------

TEST(PushStep, PushesTheWorkBranchToOrigin) {
  TestRepo repo;
  repo.checkout_new("topic");
  repo.commit_file("a.txt", "a\n", "work");
  RunState state;
  state.vars["work_branch"] = "topic";
  const auto outcome = run_push(repo.path_text(), state);
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  EXPECT_EQ(d.summary, "pushed topic");
  // The push_output artifact holds the same text as the detail.
  EXPECT_THAT(d.artifacts,
              ElementsAre(std::pair<std::string, std::string>{"push_output", d.detail}));
  EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/topic"})), repo.head_sha());
  // The push sets topic's upstream to origin/topic.
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "topic@{u}"}), "origin/topic\n");

  // No branch named: no refspec of an empty name reaches git.
  EXPECT_EQ(run_push(repo.path_text(), RunState{}), StepOutcome(StepFailed{kNoBranchToPush, {}}));
}

// The branch is pushed, not a tag of its name, and tracks origin's branch.
TEST(PushStep, ATagNamedLikeTheBranchIsLeftAlone) {
  TestRepo repo;
  // The tag is made first, on main's commit, and has the same name as the branch.
  repo.tag("topic");
  repo.checkout_new("topic");
  repo.commit_file("a.txt", "a\n", "work");
  RunState state;
  state.vars["work_branch"] = "topic";
  const auto outcome = run_push(repo.path_text(), state);
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/topic"})), repo.head_sha());
  // No tag reached origin.
  EXPECT_TRUE(repo.origin_git({"for-each-ref", "refs/tags"}).empty());
  // The tracking config names the full branch ref, not the tag.
  EXPECT_EQ(repo.git({"config", "branch.topic.merge"}), "refs/heads/topic\n");
}

// A branch named like an option is pushed as a branch: "--dry-run" read as
// the option would push nothing and still succeed.
TEST(PushStep, ABranchNamedLikeAnOptionIsPushed) {
  TestRepo repo;
  repo.commit_file("a.txt", "a\n", "work");
  // update-ref makes the branch directly as a ref.
  repo.git({"update-ref", "refs/heads/--dry-run", "HEAD"});
  RunState state;
  state.vars["work_branch"] = "--dry-run";
  const auto outcome = run_push(repo.path_text(), state);
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/--dry-run"}), repo.head_sha() + "\n");
  // Origin's main did not move to the work commit.
  EXPECT_NE(repo.origin_git({"rev-parse", "refs/heads/main"}), repo.head_sha() + "\n");
}

TEST(OpenPrStep, OpensThroughTheForgesTool) {
  // Vars shared by every case. Only forge is set per case.
  const std::map<std::string, std::string> vars = {{"base", "main"},
                                                   {"work_branch", "feat/x"},
                                                   {"pr_title", "feat: add x"},
                                                   {"pr_body", "## Why\nbecause"}};
  struct Case {
    // The forge var, the program expected to run (empty when none should run), its fake answer,
    // the expected argv, the address or error, and whether the step succeeds.
    std::string forge;
    std::string program;
    FakeAnswer answer;
    std::vector<std::string> argv;
    std::string result;  // the address, or the error
    bool ok;
  } cases[] = {
      {"github",
       "gh",
       FakeAnswer{"Creating pull request\nhttps://github.com/o/r/pull/7\n"},
       {"pr", "create", "--base", "main", "--head", "feat/x", "--title", "feat: add x",
        "--body-file", "-"},
       "https://github.com/o/r/pull/7",
       true},
      {"azure",
       "az",
       FakeAnswer{
           R"({"pullRequestId": 12, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})"},
       {"repos", "pr", "create", "--source-branch=feat/x", "--target-branch=main",
        "--title=feat: add x", "--description", "@-", "--output", "json"},
       "https://dev.azure.com/o/p/_git/r/pullrequest/12",
       true},
      {"github",
       "gh",
       FakeAnswer{"", "a pull request for branch \"feat/x\" already exists", 1},
       {"pr", "create", "--base", "main", "--head", "feat/x", "--title", "feat: add x",
        "--body-file", "-"},
       "a pull request for branch \"feat/x\" already exists\n\nwhile running: `gh pr create --base "
       "main --head feat/x --title feat: add x --body-file -`",
       false},
      {"none", "", {}, {}, "no `origin` remote to open a pull request against", false},
      {"unsupported:git.example.org",
       "",
       {},
       {},
       "cannot open a pull request on git.example.org. The branch is pushed \xE2\x80\x94 open it "
       "by hand.",
       false},
  };
  // Worked azure case: the JSON's webUrl, "/pullrequest/" and pullRequestId 12 make the address.
  // For gh, the address is the URL line of the output, not the "Creating" line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forge + " " + c.result);
    TestRepo repo;
    FakeTools tools;
    tools.add("gh").add("az");
    // Both tools are registered so any call is recorded. Only the program a case expects gets a
    // default answer.
    if (!c.program.empty()) tools.otherwise(c.program, c.answer);
    RunState state;
    state.vars = vars;
    // A forge of "unsupported:<host>" puts the host into the error.
    state.vars["forge"] = c.forge;
    const auto outcome = run_open_pr(repo.path_text(), state);
    if (c.ok) {
      // The address is both the step's text and its pr_url artifact. No files are listed and
      // nothing_to_do is false.
      EXPECT_EQ(outcome,
                StepOutcome(StepDone{c.result, c.result, {{"pr_url", c.result}}, {}, false}));
    } else {
      EXPECT_EQ(outcome, outcome_from_message(c.result));
    }
    // The none and unsupported forges run neither tool.
    if (c.program.empty()) {
      EXPECT_THAT(tools.calls("gh"), IsEmpty());
      EXPECT_THAT(tools.calls("az"), IsEmpty());
      continue;
    }
    const auto calls = tools.calls(c.program);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.argv);
    // The body goes on standard input, which "--body-file -" and "--description @-" tell each tool
    // to read, rather than as an argument.
    EXPECT_EQ(calls[0].stdin_text, "## Why\nbecause");
    // The tool runs in the repository's folder.
    EXPECT_EQ(calls[0].cwd, repo.dir());
  }
}

// A drafted body longer than an argument may be (128 KB on Linux) still
// opens the pull request: it reaches the tool on standard input, cut to what
// the forge takes.
TEST(OpenPrStep, ALongDraftedBodyOpensThePullRequest) {
  std::string body;
  // Numbered lines are appended until the body reaches at least 200000 bytes, more than one
  // argument may hold.
  for (int i = 0; body.size() < 200000; ++i) body += base::format("- a long list, item {}\n", i);
  const struct {
    // The forge, its program and output, the forge's size limit, and the expected end of the
    // truncation note.
    std::string forge, program, out;
    std::size_t limit;
    std::string note_end;
  } cases[] = {
      {"github", "gh", "https://github.com/o/r/pull/7\n", 65536,
       " more lines not shown: GitHub takes at most 65536 characters]"},
      {"azure", "az",
       R"({"pullRequestId": 12, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})",
       4000, " more lines not shown: Azure DevOps takes at most 4000 characters]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forge);
    TestRepo repo;
    FakeTools tools;
    tools.otherwise(c.program, FakeAnswer{c.out});
    RunState state;
    state.vars = {{"base", "main"},
                  {"work_branch", "feat/x"},
                  {"pr_title", "feat: x"},
                  {"pr_body", body},
                  {"forge", c.forge}};
    const auto outcome = run_open_pr(repo.path_text(), state);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto calls = tools.calls(c.program);
    ASSERT_EQ(calls.size(), 1u);
    const std::string& sent = calls[0].stdin_text;
    // The body sent is at most the limit but within 200 bytes of it, so little beyond room for the
    // note is cut.
    EXPECT_LE(sent.size(), c.limit);
    EXPECT_GT(sent.size(), c.limit - 200);
    // The note starts after a blank line with "[" and escaped bytes.
    const std::size_t note = sent.find("\n\n[\xE2\x80\xA6");
    ASSERT_NE(note, std::string::npos);
    // The kept text up to the note equals the start of the body cut just after a newline, so no
    // line is split.
    EXPECT_EQ(body.substr(0, note + 1), sent.substr(0, note) + "\n");  // whole lines
    // The note ends by naming the forge and its limit in characters.
    EXPECT_THAT(sent, EndsWith(c.note_end));
  }
}

}  // namespace
}  // namespace quenlith::flow
