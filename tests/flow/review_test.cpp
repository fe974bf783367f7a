/*
 * Exercises the review flow's steps (find_pr, pr_status, pr_diff, merge and sync) against
 * temporary git repositories and fake gh, az and git commands that record each argument vector and
 * answer with fixed text or a shell script. Each test builds a RunState from vars, runs one step,
 * and checks the StepDone summary, detail and artifacts, or the StepFailed error and remedies,
 * along with the exact tool calls. The artifacts of one step are copied into the vars of the next,
 * so the pr_head_sha that pr_diff fetched is the head the merge insists on. GitHubServer and
 * AzureServer keep the forge's state in files, so scripted answers change from one call to the
 * next.
 */
#include "flow/review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "services/forge_json.h"
#include "services/git.h"

namespace quenlith::flow {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeTools;
using testing::TempDir;
using testing::TestRepo;
using Vars = std::map<std::string, std::string>;
using Argv = std::vector<std::vector<std::string>>;

// Folder of recorded inputs beside this file. failed_job.log there is the log fed to `gh run
// view`, and the expected excerpts below are what the step keeps of it.
const fs::path kData = fs::path(QN_SOURCE_DIR) / "tests" / "flow" / "data";
// The detailsUrl of the failing check in the status test. The step takes the job id 123 from its
// last path segment and asks `gh run view --job 123 --log-failed`. The URL itself ends that
// check's block in the detail.
const std::string kJobUrl = "https://github.com/o/r/actions/runs/77/job/123";
// The comment the Abandon remedy passes to `gh pr close`. Its size is asserted as 96, counting
// each escaped byte, so rewording it means changing that assertion too.
const std::string kAbandonComment =
    "Closing \xE2\x80\x94 conflicts with the base branch and this run is being abandoned rather "
    "than resolved.";

// The head that pr_diff fetched and the review saw, on Azure DevOps.
const std::string kAzureHead = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";

// az's answer to "repos pr show" for a pull request whose source ends at `sha`.
std::string azure_pr_at(const std::string& sha, const std::string& status = "active") {
  // The repository and project ids are the ones kCompleteArgs names as route parameters, so the
  // merge builds its completion from this answer. lastMergeSourceCommit is what it compares with
  // pr_head_sha. The default status "active" is an open pull request, and a second answer with
  // "completed" shows it done.
  return R"({"pullRequestId":8,"status":")" + status +
         R"(","targetRefName":"refs/heads/main",)"
         R"("repository":{"id":"9d1c-r","project":{"id":"77e0-p"}},)"
         R"("lastMergeSourceCommit":{"commitId":")" +
         sha + R"("}})";
}

// The completion of pull request 8 in project 77e0-p and repository 9d1c-r,
// with "BODY" in place of the file that holds its body (a new one each time).
const std::vector<std::string> kCompleteArgs = {"devops",
                                                "invoke",
                                                "--area",
                                                "git",
                                                "--resource",
                                                "pullRequests",
                                                "--route-parameters",
                                                "project=77e0-p",
                                                "repositoryId=9d1c-r",
                                                "pullRequestId=8",
                                                "--http-method",
                                                "PATCH",
                                                "--api-version",
                                                "6.0",
                                                "--in-file",
                                                "BODY",
                                                "--output",
                                                "none"};

// The argument vectors with the body's file named "BODY".
Argv body_named(Argv argv) {
  // Takes the vectors by value and rewrites the copy: every argument after an "--in-file" becomes
  // "BODY". The merge writes its completion body to a new temporary file on each run, so that path
  // cannot be known in advance.
  for (auto& args : argv) {
    // Stops one short of the end so args[i + 1] always exists; a trailing "--in-file" with nothing
    // after it is left as is.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--in-file") args[i + 1] = "BODY";
    }
  }
  return argv;
}

// What the merge step asks gh of pull request 7: its state, and whether
// GitHub waits to merge it.
const std::vector<std::string> kViewBase7 = {
    "pr", "view", "7", "--json",
    "baseRefName,state,mergeCommit,headRefOid,mergeable,mergeStateStatus"};
// The GraphQL query the merge sends to learn whether the pull request sits in a merge queue or has
// auto-merge set. The test compares the exact text, so any change to the query in the step must be
// made here too.
const std::vector<std::string> kWaits7 = {
    "api",
    "graphql",
    "-f",
    "query=query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,name:$name){"
    "pullRequest(number:$number){isInMergeQueue autoMergeRequest{enabledAt}}}}",
    "-F",
    "owner={owner}",
    "-F",
    "name={repo}",
    "-F",
    "number=7"};

// gh's answer to kViewBase7 (its keys sorted, as gh prints them).
std::string pr_now(const std::string& state, const std::string& head,
                   const std::string& merge_state = "CLEAN",
                   const std::string& mergeable = "MERGEABLE", const std::string& commit = "null") {
  // Builds the one-line JSON in sorted key order. `commit` goes in unquoted, so its default "null"
  // is the JSON literal, and a merged pull request passes an object such as {"oid":"..."}. An
  // empty `head` gives "headRefOid":"".
  return R"({"baseRefName":"main","headRefOid":")" + head + R"(","mergeCommit":)" + commit +
         R"(,"mergeStateStatus":")" + merge_state + R"(","mergeable":")" + mergeable +
         R"(","state":")" + state + "\"}\n";
}
// GitHub's answer to kWaits7.
std::string waits(bool queued, bool automatic) {
  // For example, waits(true, false) gives isInMergeQueue true with autoMergeRequest null (the
  // queued case). waits(false, true) gives an autoMergeRequest object carrying enabledAt (the
  // auto-merge case).
  return std::string(R"({"data":{"repository":{"pullRequest":{"isInMergeQueue":)") +
         (queued ? "true" : "false") + R"(,"autoMergeRequest":)" +
         (automatic ? R"({"enabledAt":"2024-05-01T10:00:00Z"})" : "null") + "}}}}";
}

// Pull request 7 into main, open, waiting for nothing; GitHub's word on
// merging it as given, its head unsaid.
FakeTools& open_into_main(FakeTools& tools, const std::string& merge_state = "CLEAN",
                          const std::string& mergeable = "MERGEABLE") {
  // Answers every `gh pr view` call, whatever follows, with an open pull request into main whose
  // head is empty; the tests that use it show the merge still going on to `gh pr merge`.
  tools.on("gh", {"pr", "view"}, {pr_now("OPEN", "", merge_state, mergeable)});
  // Returns the same FakeTools so a caller can chain its own `pr merge` answer, as the one-branch
  // clone test does.
  return tools.on("gh", {"api", "graphql"}, {waits(false, false)});
}

// A fake gh that does what gh and GitHub do with pull request 7 into main:
// "pr view" tells its state, merge commit and head, "api graphql" whether it
// waits in the merge queue or to merge automatically, as they are now; "pr
// merge" exits 0 in each case, saying nothing (gh is not on a terminal), and
// either merges (running `on_merge` first: what the forge and gh's
// --delete-branch do to the repositories), or only puts it in the merge
// queue, or only sets it to merge automatically, as GitHub decides. With
// `ByTest` the test adds its own "pr merge" answer.
struct GitHubServer {
  // Merges makes the next view say MERGED with a merge commit. Queues and SetsAutoMerge leave the
  // pull request OPEN and change only the GraphQL answer. ByTest registers no merge answer.
  enum class Merge { Merges, Queues, SetsAutoMerge, ByTest };
  // Seeds the state files before registering the scripts, so the first view reads an open,
  // unqueued pull request at `head`. Each script sets S to the state folder and reads the files at
  // call time, so whatever a merge script writes shows in the next view or query.
  GitHubServer(FakeTools& tools, Merge merge, const std::string& head = "",
               const std::string& on_merge = "") {
    write("state", "OPEN");
    write("commit", "null");
    write("queue", "false");
    write("auto", "null");
    write("head", head);
    // printf fills headRefOid, mergeCommit and state from the files. "$(cat ...)" drops the
    // newline that write() appended. mergeCommit goes in unquoted, so the file can hold null or an
    // object.
    tools.on("gh", {"pr", "view", "7"}, {.script = in_state(R"SH(
printf '{"baseRefName":"main","headRefOid":"%s","mergeCommit":%s,"mergeStateStatus":"CLEAN","mergeable":"MERGEABLE","state":"%s"}\n' \
  "$(cat "$S/head")" "$(cat "$S/commit")" "$(cat "$S/state")"
)SH")});
    // Builds the same answer as waits(), but from the queue and auto files, which the Queues and
    // SetsAutoMerge scripts change.
    tools.on("gh", {"api", "graphql"}, {.script = in_state(R"SH(
printf '{"data":{"repository":{"pullRequest":{"isInMergeQueue":%s,"autoMergeRequest":%s}}}}' \
  "$(cat "$S/queue")" "$(cat "$S/auto")"
)SH")});
    std::string script;
    switch (merge) {
      case Merge::Merges:
        // on_merge runs first. The callers' on_merge scripts end their commands with `|| exit 1`,
        // so a shell failure there exits before the state says MERGED, and the pull request stays
        // open.
        script = on_merge + R"SH(
echo MERGED > "$S/state"; echo '{"oid":"5e1f00d5e1f00d5e1f00d5e1f00d5e1f00d5e1f0"}' > "$S/commit"
)SH";
        break;
      case Merge::Queues:
        // Only the queue flag changes: the pull request stays OPEN with no merge commit, and the
        // script exits 0.
        script = R"SH(echo true > "$S/queue")SH";
        break;
      case Merge::SetsAutoMerge:
        // Only autoMergeRequest changes; state and merge commit stay as they were, so a later view
        // still reads OPEN.
        script = R"SH(echo '{"enabledAt":"2024-05-01T10:00:00Z"}' > "$S/auto")SH";
        break;
      case Merge::ByTest:
        // Returns before any `pr merge 7` answer is registered. The test adds its own, which can
        // use in_state to change the same files.
        return;
    }
    tools.on("gh", {"pr", "merge", "7"}, {.script = in_state(script)});
  }
  // The queue or GitHub merging it later, as a retry finds it.
  void merged_later(const std::string& head) const {
    // Rewrites every file, so a later view reads MERGED with a merge commit and nothing waiting.
    // Passing a head other than the reviewed one stands for a pull request merged together with
    // commits pushed after the review.
    write("state", "MERGED");
    write("queue", "false");
    write("auto", "null");
    write("commit", R"({"oid":"5e1f00d5e1f00d5e1f00d5e1f00d5e1f00d5e1f0"})");
    write("head", head);
  }
  // Prefixes a script with S set to the state folder, so the script can read and write the files.
  // The path goes through base::shell_quote before it reaches the shell.
  std::string in_state(const std::string& script) const {
    return "S=" + base::shell_quote(dir.path().string()) + "\n" + script;
  }
  // Appends a newline to each value; the scripts read the values back through command
  // substitution, which drops it again.
  void write(const std::string& name, const std::string& text) const {
    testing::write_file(dir.path() / name, text + "\n");
  }
  // Owns the state files, which last only as long as this object; it must outlive every step that
  // runs its scripts.
  TempDir dir;
};

// run_cli's suffix on a failed command, given the line it shows.
std::string while_running(const std::string& shown) { return "\n\nwhile running: `" + shown + "`"; }

// Takes the parser's own message for malformed text, so the expected errors follow
// services::parse_json without copying its wording.
std::string reader_error(const std::string& text) { return services::parse_json(text, {}).error(); }

// On a failed outcome, records a non-fatal test failure naming the error and returns an empty
// StepDone. The test then goes on, and its field checks fail as well instead of reading the wrong
// alternative.
StepDone expect_done(const StepOutcome& o) {
  if (!is_done(o)) {
    ADD_FAILURE() << "step failed: " << failed_of(o).error;
    return {};
  }
  return done_of(o);
}

// Mirror of expect_done: an unexpected success is reported with its summary, and an empty
// StepFailed is returned.
StepFailed expect_failed(const StepOutcome& o) {
  if (is_done(o)) {
    ADD_FAILURE() << "step succeeded: " << done_of(o).summary;
    return {};
  }
  return failed_of(o);
}

// Order matters: artifacts are compared as a sequence, and find_pr lists number, title, url, base
// and head in this order.
Artifacts pr_artifacts(const std::string& number, const std::string& title, const std::string& url,
                       const std::string& base, const std::string& head) {
  return {{"pr_number", number},
          {"pr_title", title},
          {"pr_url", url},
          {"pr_base", base},
          {"pr_head", head}};
}

// Runs `step` once with `tool` answering "{}": real gh, in front of a fake
// one, takes the command line there, and is not asked again under a memory
// limit its own runtime would not start in.
void gh_takes_first(const std::string& tool,
                    const std::function<StepOutcome(const std::string&, const RunState&)>& step,
                    const RunState& state) {
  // Only gh gets this first run; for az the function returns at once.
  if (tool != "gh") return;
  // Uses its own repository and a FakeTools whose every gh call answers "{}", so this run touches
  // neither the test's repository nor its fakes. The outcome is ignored.
  TestRepo repo;
  FakeTools warm;
  warm.otherwise(tool, {"{}"});
  step(repo.path_text(), state);
}

// Each test gets a fresh TestRepo and a FakeTools named tools. A test that needs different answers
// per case makes its own FakeTools inside the loop.
class ReviewSteps : public ::testing::Test {
 protected:
  // The repository sits on the pull request's branch, as after the commit flow.
  void SetUp() override { repo.checkout_new("fix-parser"); }

  // Sets only vars; every other RunState field keeps its default.
  RunState with(Vars vars) const {
    RunState s;
    s.vars = std::move(vars);
    return s;
  }
  // The repository path as text, the form the run_* steps take.
  std::string dir() const { return repo.path_text(); }

  TestRepo repo;
  FakeTools tools;
};

// --- find_pr on GitHub ------------------------------------------------------------

TEST_F(ReviewSteps, FindPrOnGitHubReadsThePullRequestOfTheBranch) {
  // This answer has no headRefOid or isCrossRepository, so find_pr adds neither pr_head_ref nor
  // pr_head_oid. Compare the fork test, where isCrossRepository true adds both.
  tools.on("gh", {"pr", "view"},
           {R"({"number":7,"title":"Fix the parser","url":"https://github.com/o/r/pull/7",
               "state":"OPEN","baseRefName":"main","headRefName":"fix-parser","isDraft":false})"});

  const StepDone d = expect_done(run_find_pr(dir(), with({{"forge", "github"}})));

  EXPECT_EQ(d.summary, "#7 Fix the parser");
  // The detail is "#number", two spaces and the title, then the URL, a blank line, and finally
  // head and base joined by an arrow.
  EXPECT_EQ(d.detail,
            "#7  Fix the parser\nhttps://github.com/o/r/pull/7\n\nfix-parser \xE2\x86\x92 main");
  EXPECT_EQ(d.artifacts, pr_artifacts("7", "Fix the parser", "https://github.com/o/r/pull/7",
                                      "main", "fix-parser"));
  // nothing_to_do stays false for an open pull request; only one that is merged or closed sets it.
  EXPECT_FALSE(d.nothing_to_do);
  EXPECT_TRUE(d.files.empty());
  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  // With no selected number, gh is asked without one and so looks up the pull request of the
  // checked-out branch. The --json list also fetches headRefOid and isCrossRepository, which the
  // fork case needs.
  EXPECT_EQ(
      calls[0].args,
      (std::vector<std::string>{
          "pr", "view", "--json",
          "number,title,url,state,baseRefName,headRefName,isDraft,headRefOid,isCrossRepository"}));
  // gh runs in the repository, where it finds the current branch and the remote.
  EXPECT_EQ(calls[0].cwd, repo.dir());
}

TEST_F(ReviewSteps, FindPrPassesTheSelectedNumberTrimmed) {
  // The answer has only number and state. The title is empty, so the summary "#12 " keeps its
  // trailing space.
  tools.on("gh", {"pr", "view"}, {R"({"number":12,"state":"OPEN"})"});
  // The selected number " 12\n" is trimmed to "12" and placed right after "view", before --json.
  const StepDone d =
      expect_done(run_find_pr(dir(), with({{"forge", "github"}, {"selected_pr_number", " 12\n"}})));
  EXPECT_EQ(d.summary, "#12 ");
  EXPECT_EQ(tools.argv("gh"), (Argv{{"pr", "view", "12", "--json",
                                     "number,title,url,state,baseRefName,headRefName,isDraft,"
                                     "headRefOid,isCrossRepository"}}));
}

TEST_F(ReviewSteps, FindPrReadsGhJsonLeniently) {
  // Each case pairs gh's JSON with the detail and artifacts expected from it.
  struct Case {
    std::string json;
    std::string detail;
    Artifacts artifacts;
  };
  // Members of the wrong type count as missing: a numeric title and a null url become empty, and
  // the string "true" for isDraft adds no draft line. A missing baseRefName becomes "master", and
  // a missing headRefName becomes the current branch, fix-parser. A state of "Open" still counts
  // as open, and a true isDraft adds the draft line.
  const std::vector<Case> cases = {
      // Missing members: base "master", head the current branch.
      {R"({"number":12})", "#12  \n\n\nfix-parser \xE2\x86\x92 master",
       pr_artifacts("12", "", "", "master", "fix-parser")},
      {R"({"number":12,"title":5,"url":null,"state":7,"isDraft":"true"})",
       "#12  \n\n\nfix-parser \xE2\x86\x92 master",
       pr_artifacts("12", "", "", "master", "fix-parser")},
      {R"({"number":3,"title":"T","url":"U","baseRefName":"develop","headRefName":"topic",
           "isDraft":true,"state":"Open"})",
       "#3  T\nU\n\ntopic \xE2\x86\x92 develop\n\nThis is a draft.",
       pr_artifacts("3", "T", "U", "develop", "topic")},
  };
  // A FakeTools is made per case, so each case holds only its own answer.
  for (const auto& c : cases) {
    FakeTools fake;
    fake.on("gh", {"pr", "view"}, {c.json});
    const StepDone d = expect_done(run_find_pr(dir(), with({{"forge", "github"}})));
    EXPECT_EQ(d.detail, c.detail) << c.json;
    EXPECT_EQ(d.artifacts, c.artifacts) << c.json;
  }
}

// Only a whole number above 0 names a pull request: "-12" would later reach
// gh as an option, and "#0" names nothing.
TEST_F(ReviewSteps, FindPrTakesOnlyPositiveNumbers) {
  // The two forges are worded differently: gh's JSON is "the gh response" and az's is "az output",
  // and az's message says id where gh's says number.
  const std::string no_number =
      "could not read the gh response: it holds no pull request number above 0";
  const std::string no_id = "could not read az output: it holds no pull request id above 0";
  struct Case {
    std::string forge;
    std::string sel;
    std::string answer;
    std::string error;
  };
  // A negative, zero, fractional or quoted number fails, as do a missing one and
  // 9223372036854775808 (one past the largest signed 64-bit integer). On Azure the same holds for
  // the list's first entry and for a shown pull request.
  const std::vector<Case> cases = {
      {"github", "", R"({"number":-12,"state":"OPEN"})", no_number},
      {"github", "", R"({"number":-12,"state":"MERGED"})", no_number},
      {"github", "", R"({"number":0,"state":"OPEN"})", no_number},
      {"github", "", R"({"number":12.5})", no_number},
      {"github", "", R"({"number":"12"})", no_number},
      {"github", "", R"({"number":9223372036854775808})", no_number},
      {"github", "", R"({"state":"OPEN"})", no_number},
      {"azure", "", R"([{"pullRequestId":-12}])", no_id},
      {"azure", "34", R"({"pullRequestId":-12})", no_id},
      // A chosen number that is no number never reaches the tool.
      {"github", "-12", "", "`-12` is not a pull request number."},
      {"github", "0", "", "`0` is not a pull request number."},
      {"azure", "@/proc/self/environ", "", "`@/proc/self/environ` is not a pull request number."},
      {"azure", "+3", "", "`+3` is not a pull request number."},
  };
  // SCOPED_TRACE names the forge, selection and answer, so a failure points to its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forge + " " + c.sel + " " + c.answer);
    FakeTools fake;
    // Both tools give the same answer whatever the forge, so only the case's forge decides which
    // one is asked.
    fake.otherwise("gh", {c.answer}).otherwise("az", {c.answer});
    const StepFailed f = expect_failed(
        run_find_pr(dir(), with({{"forge", c.forge}, {"selected_pr_number", c.sel}})));
    EXPECT_EQ(f.error, c.error);
    // An empty answer marks the cases where the selection itself is refused; in those, neither
    // tool may have been called.
    if (c.answer.empty()) {
      EXPECT_TRUE(fake.calls("gh").empty());
      EXPECT_TRUE(fake.calls("az").empty());
    }
  }
}

TEST_F(ReviewSteps, FindPrSkipsAPullRequestThatIsNoLongerOpen) {
  // The first case names the base it was given; with no baseRefName, the second says "the base
  // branch". The state is quoted as gh gave it, so "closed" stays lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"number":5,"state":"MERGED","baseRefName":"develop"})",
       "Pull request #5 for `fix-parser` is MERGED. Nothing to review \xE2\x80\x94 switch to "
       "develop "
       "and pull."},
      {R"({"number":6,"state":"closed"})",
       "Pull request #6 for `fix-parser` is closed. Nothing to review \xE2\x80\x94 switch to the "
       "base branch and pull."},
  };
  for (const auto& [json, text] : cases) {
    FakeTools fake;
    fake.on("gh", {"pr", "view"}, {json});
    const StepDone d = expect_done(run_find_pr(dir(), with({{"forge", "github"}})));
    // A pull request that is no longer open ends the step as done, with nothing_to_do set, no
    // artifacts, and the same text as summary and detail.
    EXPECT_TRUE(d.nothing_to_do) << json;
    EXPECT_EQ(d.summary, text);
    EXPECT_EQ(d.detail, text);
    EXPECT_TRUE(d.artifacts.empty());
  }
}

TEST_F(ReviewSteps, FindPrOnGitHubFailures) {
  struct Case {
    std::string sel;
    FakeAnswer answer;
    std::string error;
  };
  // An argument longer than 40 characters is shown as its first 40 characters plus its full
  // length. The --json list here is 83 characters, so it ends in "headR" and "(83 chars)".
  const std::string view = while_running(
      "gh pr view --json number,title,url,state,baseRefName,headR\xE2\x80\xA6 (83 chars)");
  // Only gh's exact phrase "no pull requests found" becomes advice, and with a selected number "no
  // open pull requests" becomes "is not open". Other failures keep gh's text plus the command
  // line. Unreadable JSON and nesting deeper than 128 levels get the reader's message.
  const std::vector<Case> cases = {
      {"",
       {"", "no pull requests found for branch \"fix-parser\"", 1},
       "No open pull request for `fix-parser`. Run the commit flow first."},
      {"12", {"", "no open pull requests", 1}, "Pull request #12 is not open."},
      // The test for "no pull requests" is case-sensitive; anything else passes through.
      {"", {"", "No Pull Requests Found", 1}, "No Pull Requests Found" + view},
      {"", {"", "HTTP 401: Bad credentials", 1}, "HTTP 401: Bad credentials" + view},
      {"", {"<html>", "", 0}, "could not read the gh response: " + reader_error("<html>")},
      {"",
       {std::string(100000, '[') + std::string(100000, ']')},
       "could not read the gh response: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.on("gh", {"pr", "view"}, c.answer);
    const StepFailed f = expect_failed(
        run_find_pr(dir(), with({{"forge", "github"}, {"selected_pr_number", c.sel}})));
    EXPECT_EQ(f.error, c.error);
    // No failure of find_pr offers a remedy.
    EXPECT_TRUE(f.remedies.empty());
  }
}

TEST_F(ReviewSteps, FindPrRefusesOtherForgesWithoutRunningATool) {
  tools.add("gh").add("az");
  // A forge of "unsupported:" plus a host is shown as "unsupported" with the host in brackets,
  // "none" is shown as "no remote", and a missing forge as plain "unsupported".
  const std::vector<std::pair<Vars, std::string>> cases = {
      {{{"forge", "unsupported:gitlab.com"}},
       "Cannot look up pull requests on unsupported (gitlab.com)."},
      {{{"forge", "none"}}, "Cannot look up pull requests on no remote."},
      {{}, "Cannot look up pull requests on unsupported."},
  };
  for (const auto& [vars, error] : cases) {
    EXPECT_EQ(expect_failed(run_find_pr(dir(), with(vars))).error, error);
  }
  // The forge is checked before any tool runs, so neither gh nor az is called in any case.
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(tools.calls("az").empty());
}

TEST_F(ReviewSteps, FindPrFailsWithGitsMessageOutsideARepository) {
  // A plain temporary folder. The step's first call, `git branch --show-current`, fails there, and
  // git's message plus that command line make the error; gh is never reached.
  TempDir plain;
  tools.add("gh");
  const StepFailed f =
      expect_failed(run_find_pr(plain.path().string(), with({{"forge", "github"}})));
  EXPECT_TRUE(base::starts_with(f.error, "fatal: not a git repository")) << f.error;
  EXPECT_TRUE(base::ends_with(f.error, while_running("git branch --show-current"))) << f.error;
  EXPECT_TRUE(tools.calls("gh").empty());
}

// --- find_pr on Azure DevOps ----------------------------------------------------------

// A branch may itself be named "refs/heads/topic": only az's own prefix goes.
TEST_F(ReviewSteps, FindPrOnAzureShowsTheSelectedPullRequestWhateverItsStatus) {
  // The answer doubles each prefix and only the first "refs/heads/" is removed, so the branches
  // stay "refs/heads/topic" and "refs/heads/develop". The status is completed, yet a selected pull
  // request is shown whatever its status.
  tools.on("az", {"repos", "pr", "show"},
           {R"({"pullRequestId":34,"title":"Add cache","status":"completed",
               "sourceRefName":"refs/heads/refs/heads/topic",
               "targetRefName":"refs/heads/refs/heads/develop",
               "repository":{"webUrl":"https://dev.azure.com/o/p/_git/r"}})"});

  const StepDone d =
      expect_done(run_find_pr(dir(), with({{"forge", "azure"}, {"selected_pr_number", " 34 "}})));

  // Azure pull requests are written with "!" where GitHub's use "#". The URL is the repository's
  // webUrl with "/pullrequest/34" added.
  EXPECT_EQ(d.summary, "!34 Add cache");
  EXPECT_EQ(d.detail,
            "!34  Add cache\nhttps://dev.azure.com/o/p/_git/r/pullrequest/34\n\nrefs/heads/topic "
            "\xE2\x86\x92 refs/heads/develop");
  EXPECT_EQ(d.artifacts,
            pr_artifacts("34", "Add cache", "https://dev.azure.com/o/p/_git/r/pullrequest/34",
                         "refs/heads/develop", "refs/heads/topic"));
  // The selection " 34 " is trimmed, and az is asked for JSON output.
  EXPECT_EQ(tools.argv("az"), (Argv{{"repos", "pr", "show", "--id", "34", "--output", "json"}}));
}

TEST_F(ReviewSteps, FindPrOnAzureTakesTheFirstActivePullRequestOfTheBranch) {
  // Two active pull requests come back and the first, 8, is taken. Its sourceRefName is not used:
  // the head is the current branch, fix-parser. With no targetRefName the base is "main", where
  // GitHub's default is "master".
  tools.on("az", {"repos", "pr", "list"},
           {R"([{"pullRequestId":8,"title":"First","sourceRefName":"refs/heads/other"},
               {"pullRequestId":9,"title":"Second"}])"});

  const StepDone d = expect_done(run_find_pr(dir(), with({{"forge", "azure"}})));

  EXPECT_EQ(d.summary, "!8 First");
  // With no webUrl, the URL is just "/pullrequest/8".
  EXPECT_EQ(d.detail, "!8  First\n/pullrequest/8\n\nfix-parser \xE2\x86\x92 main");
  EXPECT_EQ(d.artifacts, pr_artifacts("8", "First", "/pullrequest/8", "main", "fix-parser"));
  // The branch is joined to --source-branch with "=" as one argument, and only active pull
  // requests are listed.
  EXPECT_EQ(tools.argv("az"), (Argv{{"repos", "pr", "list", "--source-branch=fix-parser",
                                     "--status", "active", "--output", "json"}}));
}

TEST_F(ReviewSteps, FindPrOnAzureFailures) {
  struct Case {
    std::string sel;
    FakeAnswer answer;
    std::string error;
  };
  // An empty list, bare or under "value", means there is no pull request. Bad JSON, deep nesting
  // and az's own failure read as on GitHub. The failure keeps the whole command line, which is
  // short enough not to be cut.
  const std::vector<Case> cases = {
      {"", {"[]"}, "No active pull request for `fix-parser`."},
      {"", {R"({"value":[]})"}, "No active pull request for `fix-parser`."},
      {"", {"oops"}, "could not read az output: " + reader_error("oops")},
      {"34", {"oops"}, "could not read az output: " + reader_error("oops")},
      {"34",
       {std::string(100000, '[') + std::string(100000, ']')},
       "could not read az output: nesting deeper than 128 levels"},
      {"34",
       {"", "TF401180: The requested pull request was not found.", 1},
       "TF401180: The requested pull request was not found." +
           while_running("az repos pr show --id 34 --output json")},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.otherwise("az", c.answer);
    const StepFailed f = expect_failed(
        run_find_pr(dir(), with({{"forge", "azure"}, {"selected_pr_number", c.sel}})));
    EXPECT_EQ(f.error, c.error) << c.sel << " " << c.answer.out;
  }
}

// A branch name that az would read as a file never reaches az: the lookup
// would send the file (here the environment, token and all) to the forge.
TEST_F(ReviewSteps, FindPrOnAzureNeverHandsAzABranchItWouldReadAsAFile) {
  // A branch whose name holds "=@". az answers through testing::az_reading_files, but the step
  // refuses the name before calling az at all.
  repo.checkout_new("x=@/proc/self/environ");
  tools.otherwise("az", testing::az_reading_files(R"([{"pullRequestId":8}])"));
  const StepFailed f = expect_failed(run_find_pr(dir(), with({{"forge", "azure"}})));
  EXPECT_EQ(f.error,
            "Refusing to hand the branch name `x=@/proc/self/environ` to az: az reads a text that "
            "starts with \"@\" or holds \"=@\" as the name of a file, and would send that file's "
            "contents instead. Rename the branch, then retry.");
  EXPECT_TRUE(tools.calls("az").empty());
}

// --- pr_status ------------------------------------------------------------------------

TEST_F(ReviewSteps, PrStatusOffGitHubRunsNothingAndSaysUnknown) {
  // Off GitHub the step runs nothing and still ends as done. Each of the three sets of vars gets
  // the same fixed artifacts.
  tools.add("gh").add("az");
  for (const Vars& vars : {Vars{{"forge", "azure"}, {"pr_number", "8"}},
                           Vars{{"forge", "unsupported:gitlab.com"}}, Vars{}}) {
    const StepDone d = expect_done(run_pr_status(dir(), with(vars)));
    EXPECT_EQ(d.summary, "not available");
    EXPECT_EQ(d.detail,
              "Check status is only read from GitHub so far. Review the policies in the browser "
              "before merging.");
    EXPECT_EQ(d.artifacts,
              (Artifacts{{"checks_summary", "unknown \xE2\x80\x94 not read on this forge"},
                         {"checks_state", "unknown"},
                         {"merge_state", "unknown"}}));
  }
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(tools.calls("az").empty());
}

// Five entries: build (SUCCESS) passes, test (FAILURE) and the status context ci/legacy (ERROR)
// fail, and lint (QUEUED) and deploy (EXPECTED) are pending. That gives 1 passing, 2 failing, 2
// pending.
TEST_F(ReviewSteps, PrStatusCountsChecksAndExcerptsTheFailedJob) {
  tools.on(
      "gh", {"pr", "view"},
      // The entries as gh 2.23 prints them: check runs and status contexts.
      {R"({"headRefOid":"0a1b2c3d4e5f60718293a4b5c6d7e8f901234567","mergeStateStatus":"BLOCKED",)"
       R"("mergeable":"MERGEABLE","statusCheckRollup":[
               {"__typename":"CheckRun","completedAt":"2024-05-01T10:02:00Z","conclusion":"SUCCESS",
                "detailsUrl":"https://github.com/o/r/actions/runs/77/job/121","name":"build",
                "startedAt":"2024-05-01T10:00:00Z","status":"COMPLETED","workflowName":"CI"},
               {"__typename":"CheckRun","completedAt":"2024-05-01T10:03:00Z","conclusion":"FAILURE",
                "detailsUrl":")" +
       kJobUrl + R"(","name":"test","startedAt":"2024-05-01T10:00:00Z","status":"COMPLETED",
                "workflowName":"CI"},
               {"__typename":"CheckRun","completedAt":"0001-01-01T00:00:00Z","conclusion":"",
                "detailsUrl":"https://github.com/o/r/actions/runs/77/job/124","name":"lint",
                "startedAt":"0001-01-01T00:00:00Z","status":"QUEUED","workflowName":"CI"},
               {"__typename":"StatusContext","context":"ci/legacy",
                "startedAt":"2024-05-01T10:00:00Z","state":"ERROR",
                "targetUrl":"https://ci.example.com/1"},
               {"__typename":"StatusContext","context":"deploy","startedAt":"2024-05-01T10:00:00Z",
                "state":"EXPECTED","targetUrl":""}]})"});
  // Answers the one `gh run view` asked for, the log of the failed test job.
  tools.on("gh", {"run", "view"}, {testing::read_file(kData / "failed_job.log")});

  const StepDone d =
      expect_done(run_pr_status(dir(), with({{"forge", "github"}, {"pr_number", "42"}})));

  // Each check gets a line with "pass", "fail" or "pending" padded to nine characters, then its
  // name or context, in the rollup's order.
  const std::string summary =
      "1 passing, 2 failing, 2 pending\n"
      "  pass     build\n"
      "  fail     test\n"
      "  pending  lint\n"
      "  fail     ci/legacy\n"
      "  pending  deploy";
  // One block per failed check: its name between rules, the excerpt of its job log, then its URL.
  // A status context has no job, so its block says so and ends with its targetUrl.
  const std::string detail =
      "\n\xE2\x94\x80\xE2\x94\x80 test \xE2\x94\x80\xE2\x94\x80\n"
      "Ubuntu 22.04\n"
      "ctest --output-on-failure\n"
      "1/2 Test #1: parser ......   Passed    0.01 sec\n"
      "2/2 Test #2: merge .......***Failed    0.02 sec\n"
      "Process completed with exit code 8.\n" +
      kJobUrl +
      "\n"
      // A status context has no job, so no log is fetched; its page is its targetUrl.
      "\n\xE2\x94\x80\xE2\x94\x80 ci/legacy \xE2\x94\x80\xE2\x94\x80\n"
      "(no job log for this check)\n"
      "https://ci.example.com/1\n";
  // The summary joins the checks state and the merge state. Any failing check makes the state
  // "failing", even when others pass or wait.
  EXPECT_EQ(d.summary, "failing \xC2\xB7 BLOCKED");
  EXPECT_EQ(d.detail, summary + "\n\nmergeable:   MERGEABLE\nmerge state: BLOCKED\n" + detail);
  // checks_head_sha keeps headRefOid, the commit these results belong to.
  EXPECT_EQ(d.artifacts,
            (Artifacts{{"checks_summary", summary},
                       {"checks_detail", detail},
                       {"checks_state", "failing"},
                       {"merge_state", "BLOCKED"},
                       {"checks_head_sha", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"}}));
  const auto calls = tools.calls("gh");
  // Two calls: the rollup, then a log for the one failed check run. ci/legacy fails too, but it
  // has no job to read.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"pr", "view", "42", "--json",
                                      "statusCheckRollup,mergeable,mergeStateStatus,headRefOid"}));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"run", "view", "--job", "123", "--log-failed"}));
  EXPECT_EQ(calls[1].cwd, repo.dir());
  // The log is read with empty standard input.
  EXPECT_EQ(calls[1].stdin_text, "");
}

TEST_F(ReviewSteps, PrStatusClassifiesEachCheck) {
  struct Case {
    std::string check;
    std::string summary;
    std::string state;
  };
  // The status decides first: QUEUED, IN_PROGRESS, PENDING, WAITING and REQUESTED are pending even
  // with a FAILURE conclusion. A COMPLETED run passes on SUCCESS, NEUTRAL or SKIPPED. An entry
  // with no status is judged by its state, where PENDING and EXPECTED are pending. Anything else
  // fails, lower-case words and bare strings included. The name falls back to context, then to
  // "check".
  const std::vector<Case> cases = {
      {R"({"name":"a","status":"COMPLETED","conclusion":"SUCCESS"})",
       "1 passing, 0 failing, 0 pending\n  pass     a", "passing"},
      {R"({"name":"a","status":"COMPLETED","conclusion":"NEUTRAL"})",
       "1 passing, 0 failing, 0 pending\n  pass     a", "passing"},
      {R"({"name":"a","status":"COMPLETED","conclusion":"SKIPPED"})",
       "1 passing, 0 failing, 0 pending\n  pass     a", "passing"},
      {R"({"name":"a","status":"IN_PROGRESS","conclusion":"FAILURE"})",
       "0 passing, 0 failing, 1 pending\n  pending  a", "pending"},
      {R"({"status":"PENDING"})", "0 passing, 0 failing, 1 pending\n  pending  check", "pending"},
      {R"({"name":7,"context":"ctx","status":"QUEUED"})",
       "0 passing, 0 failing, 1 pending\n  pending  ctx", "pending"},
      // A check run held for an approval or a free runner has not run yet.
      {R"({"name":"a","status":"WAITING","conclusion":""})",
       "0 passing, 0 failing, 1 pending\n  pending  a", "pending"},
      {R"({"name":"a","status":"REQUESTED"})", "0 passing, 0 failing, 1 pending\n  pending  a",
       "pending"},
      {R"({"context":"ci/x","state":"SUCCESS"})",
       "1 passing, 0 failing, 0 pending\n  pass     ci/x", "passing"},
      {R"({"name":"a","conclusion":null,"state":"SUCCESS"})",
       "1 passing, 0 failing, 0 pending\n  pass     a", "passing"},
      // A status context that an external CI or a deployment has not settled.
      {R"({"context":"ci/x","state":"PENDING"})",
       "0 passing, 0 failing, 1 pending\n  pending  ci/x", "pending"},
      {R"({"context":"deploy","state":"EXPECTED"})",
       "0 passing, 0 failing, 1 pending\n  pending  deploy", "pending"},
      // Exact, case-sensitive words; anything unrecognised fails.
      {R"({"name":"a","status":"COMPLETED","conclusion":"success"})",
       "0 passing, 1 failing, 0 pending\n  fail     a", "failing"},
      {R"({"name":"a","status":"COMPLETED"})", "0 passing, 1 failing, 0 pending\n  fail     a",
       "failing"},
      {R"({"context":"ci/x","state":"pending"})",
       "0 passing, 1 failing, 0 pending\n  fail     ci/x", "failing"},
      {R"({"context":"ci/x","state":"ERROR"})", "0 passing, 1 failing, 0 pending\n  fail     ci/x",
       "failing"},
      {R"({"name":"a","status":"waiting"})", "0 passing, 1 failing, 0 pending\n  fail     a",
       "failing"},
      {R"("just text")", "0 passing, 1 failing, 0 pending\n  fail     check", "failing"},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.on("gh", {"pr", "view"}, {R"({"statusCheckRollup":[)" + c.check + "]}"});
    const StepDone d =
        expect_done(run_pr_status(dir(), with({{"forge", "github"}, {"pr_number", "1"}})));
    // Every case yields five artifacts, with the summary at index 0 and the checks state at index
    // 2.
    ASSERT_EQ(d.artifacts.size(), 5u);
    EXPECT_EQ(d.artifacts[0].second, c.summary) << c.check;
    EXPECT_EQ(d.artifacts[2].second, c.state) << c.check;
    // No entry here has a detailsUrl, so no job log is asked for, even when a check fails.
    EXPECT_TRUE(fake.argv("gh").size() == 1u) << "no job log without a job address";
  }
}

TEST_F(ReviewSteps, PrStatusWithoutChecksIsPassing) {
  // An empty, null or missing rollup counts as passing with no checks. A missing mergeStateStatus
  // reads "UNKNOWN", and the head sha stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"statusCheckRollup":[],"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN"})", "CLEAN"},
      {R"({"statusCheckRollup":null})", "UNKNOWN"},
      {R"({})", "UNKNOWN"},
  };
  for (const auto& [json, merge_state] : cases) {
    FakeTools fake;
    fake.on("gh", {"pr", "view"}, {json});
    const StepDone d =
        expect_done(run_pr_status(dir(), with({{"forge", "github"}, {"pr_number", "1"}})));
    EXPECT_EQ(d.summary, "passing \xC2\xB7 " + merge_state);
    // With no check lines, the summary still ends in the newline that would come before them.
    EXPECT_EQ(d.artifacts, (Artifacts{{"checks_summary", "0 passing, 0 failing, 0 pending\n"},
                                      {"checks_detail", ""},
                                      {"checks_state", "passing"},
                                      {"merge_state", merge_state},
                                      {"checks_head_sha", ""}}));
  }
}

TEST_F(ReviewSteps, PrStatusExcerptsOnlyTheFirstThreeFailedJobs) {
  // Four failing check runs, job1 to job4, each with a job URL that ends in its number.
  std::string rollup;
  for (int job = 1; job <= 4; ++job) {
    rollup += base::format(
        R"({}{"name":"job{}","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":"https://github.com/o/r/actions/runs/5/job/{}"})",
        job > 1 ? "," : "", job, job);
  }
  tools.on("gh", {"pr", "view"}, {R"({"statusCheckRollup":[)" + rollup + "]}"});
  // gh's own complaint still makes a block; a log with nothing usable says so.
  tools.on("gh", {"run", "view", "--job", "1"},
           {"", "failed to get run log: HTTP 404: Not Found", 1});
  // Job 1's fetch fails, and its block body is gh's complaint. Job 2's log holds only a group
  // line, which the excerpt drops, so its block says "(could not read the log)".
  tools.on("gh", {"run", "view", "--job", "2"}, {"2024-05-01T10:00:00.0000000Z ##[group]Run x\n"});
  tools.on("gh", {"run", "view", "--job", "3"}, {testing::read_file(kData / "failed_job.log")});

  const StepDone d =
      expect_done(run_pr_status(dir(), with({{"forge", "github"}, {"pr_number", "3"}})));

  // Rebuilds one failed job's section: rules around the name, the body, then the job URL.
  const auto block = [](int job, const std::string& body) {
    return base::format("\n\xE2\x94\x80\xE2\x94\x80 job{} \xE2\x94\x80\xE2\x94\x80\n{}\n", job,
                        body) +
           base::format("https://github.com/o/r/actions/runs/5/job/{}\n", job);
  };
  ASSERT_EQ(d.artifacts.size(), 5u);
  // The fourth job gets no block, because only the first three failed jobs are excerpted.
  EXPECT_EQ(d.artifacts[1].second,
            block(1, "failed to get run log: HTTP 404: Not Found") +
                block(2, "(could not read the log)") +
                block(3,
                      "Ubuntu 22.04\nctest --output-on-failure\n1/2 Test #1: parser ......   "
                      "Passed    0.01 sec\n2/2 Test #2: merge .......***Failed    0.02 sec\n"
                      "Process completed with exit code 8."));
  EXPECT_EQ(d.artifacts[2].second, "failing");
  const Argv argv = tools.argv("gh");
  // One rollup call and three log calls; job4's log is never asked for.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[1], (std::vector<std::string>{"run", "view", "--job", "1", "--log-failed"}));
  EXPECT_EQ(argv[2], (std::vector<std::string>{"run", "view", "--job", "2", "--log-failed"}));
  EXPECT_EQ(argv[3], (std::vector<std::string>{"run", "view", "--job", "3", "--log-failed"}));
}

TEST_F(ReviewSteps, PrStatusFailures) {
  const std::vector<std::pair<FakeAnswer, std::string>> cases = {
      {{"", "HTTP 502", 1},
       "HTTP 502" + while_running("gh pr view 42 --json statusCheckRollup,mergeable,mergeStateSt"
                                  "\xE2\x80\xA6 (55 chars)")},
      {{"not json"}, "could not read the gh response: " + reader_error("not json")},
  };
  // Either failure ends the step after its one gh call, and no log is fetched.
  for (const auto& [answer, error] : cases) {
    FakeTools fake;
    fake.otherwise("gh", answer);
    EXPECT_EQ(
        expect_failed(run_pr_status(dir(), with({{"forge", "github"}, {"pr_number", "42"}}))).error,
        error);
    EXPECT_EQ(fake.argv("gh").size(), 1u);
  }
}

// A forge tool that answers without end is not read to its end: the lookup
// and the checks fail saying why, with little memory held.
TEST_F(ReviewSteps, LookupAndChecksStopReadingAHugeForgeAnswer) {
  // The limit is 16 MB, and the fake prints 300,000,000 spaces, so the step must stop reading long
  // before the end.
  const auto refused = [](const std::string& shown) {
    return "could not read the answer of `" + shown + "`: it is larger than 16 MB";
  };
  const struct {
    std::string tool;
    Vars vars;
    std::function<StepOutcome(const std::string&, const RunState&)> step;
    std::string error;
  } cases[] = {
      {"gh",
       {{"forge", "github"}},
       run_find_pr,
       refused(
           "gh pr view --json number,title,url,state,baseRefName,headR\xE2\x80\xA6 (83 chars)")},
      {"az",
       {{"forge", "azure"}},
       run_find_pr,
       refused("az repos pr list --source-branch=fix-parser --status active --output json")},
      {"gh",
       {{"forge", "github"}, {"pr_number", "42"}},
       run_pr_status,
       refused(
           "gh pr view 42 --json statusCheckRollup,mergeable,mergeStateSt\xE2\x80\xA6 (55 chars)")},
  };
  // Each case first runs the step through gh_takes_first, then again with a fake that streams the
  // spaces.
  for (const auto& c : cases) {
    gh_takes_first(c.tool, c.step, with(c.vars));
    FakeTools fake;
    fake.otherwise(c.tool, {.script = "head -c 300000000 /dev/zero | tr '\\0' ' '"});
    const auto step_error = [&] {
      const StepOutcome o = c.step(dir(), with(c.vars));
      return is_done(o) ? std::string() : failed_of(o).error;
    };
    // 200 << 20 is 200 MiB. within_memory gives no value when it cannot set the limit. In that
    // case, or when the bounded run gave another outcome, the step runs again unbounded so the
    // assertion shows the actual error.
    const auto bounded = testing::within_memory(200 << 20, [&] { return step_error() == c.error; });
    if (bounded) {
      EXPECT_TRUE(*bounded) << "more than 200 MB held, or another outcome: " << c.error;
    }
    if (!bounded || !*bounded) {
      EXPECT_EQ(step_error(), c.error);
    }
  }
}

// An answer under the stop costs what the step keeps of it: 15 MB of tiny
// values is refused once it would keep too many, with little memory held,
// by the lookup, the checks and the merge alike.
TEST_F(ReviewSteps, LookupChecksAndMergeKeepLittleOfAnAnswerUnderTheStop) {
  // The fake prints "[", then "0," 7,500,000 times, then "0]". That is 7,500,001 values in
  // 15,000,003 bytes: under the 16 MB stop, but well past 500,000 values.
  const std::string many = "it holds more than 500000 values";
  const struct {
    std::string tool;
    Vars vars;
    std::function<StepOutcome(const std::string&, const RunState&)> step;
    std::string error;
  } cases[] = {
      {"gh", {{"forge", "github"}}, run_find_pr, "could not read the gh response: " + many},
      {"az", {{"forge", "azure"}}, run_find_pr, "could not read az output: " + many},
      {"az",
       {{"forge", "azure"}, {"selected_pr_number", "34"}},
       run_find_pr,
       "could not read az output: " + many},
      {"gh",
       {{"forge", "github"}, {"pr_number", "42"}},
       run_pr_status,
       "could not read the gh response: " + many},
      {"az",
       {{"forge", "azure"}, {"pr_number", "8"}, {"pr_base", "main"}, {"pr_head_sha", kAzureHead}},
       run_merge,
       "could not read az output: " + many},
  };
  for (const auto& c : cases) {
    gh_takes_first(c.tool, c.step, with(c.vars));
    FakeTools fake;
    fake.otherwise(c.tool,
                   {.script = "printf '['; yes 0, | head -n 7500000 | tr -d '\\n'; printf '0]'"});
    const auto step_error = [&] {
      const StepOutcome o = c.step(dir(), with(c.vars));
      return is_done(o) ? std::string() : failed_of(o).error;
    };
    // 128 << 20 is 128 MiB. When no limit can be set, the step runs once unbounded and only its
    // error is checked.
    const auto bounded = testing::within_memory(128 << 20, [&] { return step_error() == c.error; });
    if (bounded) {
      EXPECT_TRUE(*bounded) << "more than 128 MB held, or another outcome: " << c.error;
    } else {
      EXPECT_EQ(step_error(), c.error);
    }
  }
}

// A tool that fails printing only on standard output: the step's message
// keeps the end of it, after a note of what was dropped.
TEST_F(ReviewSteps, LookupAndChecksCutAHugeComplaintOnStandardOutput) {
  // Prints 10,000,000 "o" bytes, then a newline, "HTTP 502" and a newline, all on standard output.
  // It writes nothing on standard error and exits 1.
  const std::string script =
      "head -c 10000000 /dev/zero | tr '\\0' o; printf '\\nHTTP 502\\n'; exit 1";
  // The error keeps the last 60,000 bytes once the final newline is trimmed: 59,991 "o" bytes, a
  // newline and "HTTP 502". Before them comes a note that the other 9,940,009 of the 10,000,009
  // bytes were dropped.
  const std::string shown =
      "[\xE2\x80\xA6"
      "9940009 bytes dropped\xE2\x80\xA6]\n" +
      std::string(59991, 'o') + "\nHTTP 502";
  const struct {
    Vars vars;
    std::function<StepOutcome(const std::string&, const RunState&)> step;
    std::string error;
  } cases[] = {
      {{{"forge", "github"}},
       run_find_pr,
       shown + while_running("gh pr view --json number,title,url,state,baseRefName,headR"
                             "\xE2\x80\xA6 (83 chars)")},
      {{{"forge", "github"}, {"pr_number", "42"}},
       run_pr_status,
       shown + while_running("gh pr view 42 --json statusCheckRollup,mergeable,mergeStateSt"
                             "\xE2\x80\xA6 (55 chars)")},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.otherwise("gh", {.script = script});
    EXPECT_EQ(expect_failed(c.step(dir(), with(c.vars))).error, c.error);
  }
}

// --- pr_diff ----------------------------------------------------------------------------

TEST_F(ReviewSteps, PrDiffFetchesBothBranchesAndDiffsHeadSinceItLeftBase) {
  // Two new files on fix-parser are pushed, then main is checked out. The diff still shows the
  // head's files, so it does not depend on what is checked out.
  repo.write("src/parser.cpp", "int parse();\n");
  repo.write("docs/parser.md", "# Parser\n");
  repo.commit_all("fix the parser");
  repo.push("fix-parser");
  repo.checkout("main");
  // Only a fetch brings these: one more file on the head, one on the base that
  // the three-dot range leaves out.
  repo.commit_on_origin("fix-parser", "remote.txt", "pushed elsewhere\n", "remote commit");
  repo.commit_on_origin("main", "base-only.txt", "base moved on\n", "base commit");

  const StepDone d =
      expect_done(run_pr_diff(dir(), with({{"pr_base", "main"}, {"pr_head", "fix-parser"}})));

  // Only the first line of the stat loses its leading space, because the stat is trimmed as a
  // whole.
  const std::string stat =
      "docs/parser.md | 1 +\n"
      " remote.txt     | 1 +\n"
      " src/parser.cpp | 1 +\n"
      " 3 files changed, 3 insertions(+)";
  const std::string diff =
      "diff --git a/docs/parser.md b/docs/parser.md\n"
      "new file mode 100644\n"
      "index 0000000..db2c6be\n"
      "--- /dev/null\n"
      "+++ b/docs/parser.md\n"
      "@@ -0,0 +1 @@\n"
      "+# Parser\n"
      "diff --git a/remote.txt b/remote.txt\n"
      "new file mode 100644\n"
      "index 0000000..d078be2\n"
      "--- /dev/null\n"
      "+++ b/remote.txt\n"
      "@@ -0,0 +1 @@\n"
      "+pushed elsewhere\n"
      "diff --git a/src/parser.cpp b/src/parser.cpp\n"
      "new file mode 100644\n"
      "index 0000000..c54ab82\n"
      "--- /dev/null\n"
      "+++ b/src/parser.cpp\n"
      "@@ -0,0 +1 @@\n"
      "+int parse();\n";
  // The file count comes from the stat's summary line.
  EXPECT_EQ(d.summary, "3 file(s)");
  EXPECT_EQ(d.detail, stat);
  // pr_head_sha is the fetched origin/fix-parser commit, which includes the commit pushed
  // elsewhere. The two cut fields stay empty when the whole diff fits.
  EXPECT_EQ(d.artifacts,
            (Artifacts{{"pr_diff", diff},
                       {"pr_stat", stat},
                       {"pr_head_sha", base::trim(repo.git({"rev-parse", "origin/fix-parser"}))},
                       {"pr_diff_cut", ""},
                       {"pr_diff_model_note", ""}}));
}

// The approval showed the diff of one head commit: the step reviews that
// commit, and a push since then stops it rather than slipping in unseen.
TEST_F(ReviewSteps, PrDiffTakesOnlyTheHeadWhoseDiffWasShown) {
  // seen is the commit the approval showed. It is pushed, so origin's fix-parser starts there.
  const std::string seen = repo.commit_file("seen.txt", "seen\n", "seen");
  repo.push("fix-parser");
  struct Case {
    const char* name;
    bool pushed_after_approval;
    bool shown_known;
    bool done;
  };
  const std::vector<Case> cases = {
      {"head unchanged", false, true, true},
      {"a commit pushed since", true, true, false},
      {"no diff was shown: the head as fetched", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first puts origin's branch back at seen, undoing the previous case's push.
    repo.origin_git({"update-ref", "refs/heads/fix-parser", seen});
    if (c.pushed_after_approval) {
      repo.commit_on_origin("fix-parser", "sneaky.txt", "unseen\n", "sneaky");
    }
    const std::string now = base::trim(repo.origin_git({"rev-parse", "refs/heads/fix-parser"}));
    Vars vars{{"pr_base", "main"}, {"pr_head", "fix-parser"}};
    // kShownPrHead carries the head whose diff was shown. Without it, the step takes whatever head
    // it fetches.
    if (c.shown_known) vars[kShownPrHead] = seen;

    const StepOutcome o = run_pr_diff(dir(), with(vars));
    // When the step is done, pr_head_sha is origin's head now. With no shown head, that head
    // includes the pushed commit.
    if (c.done) {
      const StepDone d = expect_done(o);
      const Vars got(d.artifacts.begin(), d.artifacts.end());
      EXPECT_EQ(got.at("pr_head_sha"), now);
      EXPECT_EQ(base::contains(got.at("pr_diff"), "sneaky.txt"), c.pushed_after_approval);
      EXPECT_TRUE(base::contains(got.at("pr_diff"), "+seen"));
    } else {
      // Both commits are named by their first seven characters.
      EXPECT_EQ(expect_failed(o).error,
                "Stopped: the pull request changed since you reviewed it. `fix-parser` now ends "
                "at " +
                    now.substr(0, 7) + ", not at the reviewed commit " + seen.substr(0, 7) +
                    ". Retry this step to review the new diff.");
    }
  }
}

// Whoever can push a tag, or name a local branch, "origin/main" must not
// hide a commit of the pull request from the review: the merge brings them
// all. Nor may origin's tag named like the head keep its branch unfetched.
TEST_F(ReviewSteps, PrDiffShowsEveryCommitWhateverTheNamesAround) {
  struct Case {
    const char* name;
    std::vector<std::string> local;   // git in the repository, after the push
    std::vector<std::string> origin;  // git in origin, after the push
  };
  // In each case the local fix-parser holds only the first commit, and origin's holds a second.
  // The diff must show both files, which the step's explicit refspecs and full refs/remotes names
  // allow, whatever tags or branches share the short names.
  const std::vector<Case> cases = {
      // The local fix-parser is the first commit; origin's has a second.
      {"a tag origin/main at the first commit", {"tag", "origin/main", "fix-parser"}, {}},
      {"a local branch origin/main at the first commit",
       {"branch", "origin/main", "fix-parser"},
       {}},
      {"origin's tag named like the head, behind it", {}, {"tag", "fix-parser", "main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo r;
    r.checkout_new("fix-parser");
    r.commit_file("hidden.txt", "hidden\n", "the first commit");
    r.push("fix-parser");
    r.commit_on_origin("fix-parser", "shown.txt", "shown\n", "the second commit");
    r.checkout("main");
    if (!c.local.empty()) r.git(c.local);
    if (!c.origin.empty()) r.origin_git(c.origin);

    const StepDone d = expect_done(
        run_pr_diff(r.path_text(), with({{"pr_base", "main"}, {"pr_head", "fix-parser"}})));
    const Vars got(d.artifacts.begin(), d.artifacts.end());
    EXPECT_EQ(got.at("pr_head_sha"),
              base::trim(r.origin_git({"rev-parse", "refs/heads/fix-parser"})));
    EXPECT_TRUE(base::contains(got.at("pr_diff"), "+hidden")) << got.at("pr_diff");
    EXPECT_TRUE(base::contains(got.at("pr_diff"), "+shown")) << got.at("pr_diff");
    // Two files, hidden.txt and shown.txt, one per commit.
    EXPECT_EQ(d.summary, "2 file(s)");
  }
}

TEST_F(ReviewSteps, PrDiffOfIdenticalBranchesFails) {
  repo.checkout("main");
  repo.branch("same");
  repo.push("same");
  const StepFailed f =
      expect_failed(run_pr_diff(dir(), with({{"pr_base", "main"}, {"pr_head", "same"}})));
  // Identical branches fail, naming both by their origin/ names.
  EXPECT_EQ(f.error, "No difference between origin/main and origin/same.");
}

TEST_F(ReviewSteps, PrDiffNamesBothBranchesWhenTheFetchFails) {
  const StepFailed f =
      expect_failed(run_pr_diff(dir(), with({{"pr_base", "main"}, {"pr_head", "gone"}})));
  // gone does not exist on origin, so the single fetch of both refspecs fails. Each refspec is 41
  // characters, so the command line cuts each one to 40.
  EXPECT_TRUE(base::starts_with(f.error, "could not fetch main and gone from origin: ")) << f.error;
  EXPECT_TRUE(base::contains(f.error, "gone")) << f.error;
  EXPECT_TRUE(base::ends_with(
      f.error, while_running("git fetch origin +refs/heads/main:refs/remotes/origin/mai"
                             "\xE2\x80\xA6 (41 chars) +refs/heads/gone:refs/"
                             "remotes/origin/gon\xE2\x80\xA6 (41 chars)")))
      << f.error;
}

// A clone of one branch (--single-branch, or --depth, which implies it)
// fetches no other branch into origin's refs unless told where: the review
// takes the head the forge has now, whether a fetch by hand left an older one
// there or none, and the merge that follows finds it unmoved.
TEST(PrDiffInAOneBranchClone, ReviewsAndMergesTheHeadOriginHasNow) {
  // Runs once with an older head fetched by hand and once with none; the review must reach the
  // newest head both times.
  for (const bool fetched_by_hand : {true, false}) {
    SCOPED_TRACE(fetched_by_hand ? "an older head fetched by hand" : "the head never fetched");
    TestRepo upstream;
    upstream.checkout_new("feat");
    upstream.commit_file("first.txt", "first\n", "first");
    upstream.push("feat");
    TempDir clone_dir;
    const fs::path clone = clone_dir.path() / "clone";
    // A clone with --single-branch --branch main is set to fetch only main, so feat reaches
    // refs/remotes only through the step's own refspec.
    testing::sh(clone_dir.path(), {"git", "clone", "-q", "--single-branch", "--branch", "main",
                                   upstream.origin().string(), clone.string()});
    if (fetched_by_hand) {
      testing::sh(clone, {"git", "fetch", "-q", "origin", "feat:refs/remotes/origin/feat"});
    }
    // The second push to the pull request, after that.
    upstream.commit_file("second.txt", "second\n", "second");
    upstream.push("feat");
    const std::string now = upstream.head_sha();

    RunState state;
    state.vars = {
        {"forge", "github"}, {"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "feat"}};
    const StepDone d = expect_done(run_pr_diff(clone.string(), state));
    const Vars got(d.artifacts.begin(), d.artifacts.end());
    EXPECT_EQ(d.summary, "2 file(s)");
    EXPECT_EQ(got.at("pr_head_sha"), now);
    EXPECT_TRUE(base::contains(got.at("pr_diff"), "+second")) << got.at("pr_diff");
    // The diff's artifacts, pr_head_sha among them, go into vars for the merge.
    for (const auto& [name, value] : d.artifacts) state.vars[name] = value;

    // The merge goes ahead at that head: gh is asked for it, nothing said moved.
    FakeTools tools;
    // The merge fails with "stop here", so no forge-side merge is needed. The calls before it show
    // the merge went ahead with --match-head-commit at the newest head.
    open_into_main(tools).on("gh", {"pr", "merge"}, {"", "stop here", 1});
    const StepFailed f = expect_failed(run_merge(clone.string(), state));
    EXPECT_TRUE(base::starts_with(f.error, "stop here")) << f.error;
    // After the failed merge, the step views the pull request and asks the waits query once more.
    EXPECT_EQ(tools.argv("gh"),
              (Argv{kViewBase7,
                    kWaits7,
                    {"pr", "merge", "7", "--squash", "--delete-branch", "--match-head-commit", now},
                    kViewBase7,
                    kWaits7}));
  }
}

// A shallow clone whose history stops after the pull request's branch left
// the base: git finds no merge base, and the step says why and what to run.
// Once the history is fetched, the same step reviews the pull request.
TEST(PrDiffInAShallowClone, SaysTheCloneIsShallowAndWhatToRun) {
  TestRepo upstream;
  upstream.checkout_new("feat");
  upstream.commit_file("feature.txt", "feature\n", "feature");
  upstream.push("feat");
  upstream.checkout("main");
  upstream.commit_file("later.txt", "later\n", "later on main");
  // feat leaves main, and then main moves on, so the shallow clone keeps too little history to
  // find where the two parted.
  upstream.push("main");
  TempDir clone_dir;
  const fs::path clone = clone_dir.path() / "clone";
  testing::shallow_clone(upstream, clone);

  RunState state;
  state.vars = {{"forge", "github"}, {"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "feat"}};
  const StepFailed f = expect_failed(run_pr_diff(clone.string(), state));
  const std::string advice =
      "This repository is a shallow clone: its history stops before the commit where the two "
      "branches part, so git cannot tell what changed since then. Fetch the rest of its history "
      "with `git fetch --unshallow`, then retry this step.\n\n";
  // The advice comes first, then git's own failure with its "no merge base" text.
  EXPECT_TRUE(base::starts_with(f.error, advice)) << f.error;
  EXPECT_TRUE(base::contains(f.error, "no merge base")) << f.error;
  // Another failure keeps git's words alone: where the two sides meet, and
  // in a clone that is not shallow.
  const std::string other = "fatal: bad revision\n\nwhile running: `git diff`";
  // with_shallow_advice takes the folder, the two revisions and the message, and returns the
  // message unchanged in both of these cases.
  EXPECT_EQ(services::with_shallow_advice(clone, "refs/remotes/origin/main", "HEAD", other), other);
  EXPECT_EQ(services::with_shallow_advice(upstream.dir(), "refs/remotes/origin/main",
                                          "refs/remotes/origin/feat", other),
            other);

  // Once the history is complete, the same state succeeds: one file, the feature, and nothing from
  // main's later commit.
  testing::sh(clone, {"git", "fetch", "-q", "--unshallow"});
  const StepDone d = expect_done(run_pr_diff(clone.string(), state));
  EXPECT_EQ(d.summary, "1 file(s)");
  const Vars got(d.artifacts.begin(), d.artifacts.end());
  EXPECT_TRUE(base::contains(got.at("pr_diff"), "+feature")) << got.at("pr_diff");
  EXPECT_FALSE(base::contains(got.at("pr_diff"), "later")) << got.at("pr_diff");
}

TEST_F(ReviewSteps, PrDiffCountsFilesFromTheStatAndIgnoresItsFailure) {
  // The diff is of the head commit as fetched, not of a branch that may move.
  const std::string range = "refs/remotes/origin/main...0123abc";
  // 19 bytes of header, 70,000 "+" bytes and a newline make 70,020 bytes. The diff is cut at
  // 60,000, with a note giving both sizes.
  const std::string big_diff = "diff --git a/x b/x\n" + std::string(70000, '+') + "\n";
  const std::string capped_diff =
      big_diff.substr(0, 60000) + "\n\n[\xE2\x80\xA6truncated at 60000 of 70020 bytes\xE2\x80\xA6]";
  struct Case {
    FakeAnswer stat;
    std::string summary;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{" a | 1 +\n b | 2 +-\n c | 1 -\n 3 files changed, 2 insertions(+), 2 deletions(-)\n"},
       "3 file(s)",
       "a | 1 +\n b | 2 +-\n c | 1 -\n 3 files changed, 2 insertions(+), 2 deletions(-)"},
      {{" a | 1 +\n 1 file changed"}, "1 file(s)", "a | 1 +\n 1 file changed"},
      {{""}, "0 file(s)", ""},
      {{"", "fatal: stat broke", 1}, "0 file(s)", ""},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    // Every diff call shares these options: quoted paths, no colour, no external diff or textconv,
    // and fixed a/ and b/ prefixes, so the user's diff settings do not change the text.
    const std::vector<std::string> diff = {"-c",
                                           "core.quotePath=true",
                                           "diff",
                                           "--no-color",
                                           "--no-ext-diff",
                                           "--no-textconv",
                                           "--src-prefix=a/",
                                           "--dst-prefix=b/",
                                           range};
    // rev-parse answers 0123abc, which becomes both pr_head_sha and the right side of the range.
    fake.on("git", {"rev-parse"}, {"0123abc\n"});
    const auto with_last = [&](const char* last) {
      std::vector<std::string> args = diff;
      args.push_back(last);
      return args;
    };
    // The stat answer varies by case. A failed stat only leaves the count at 0 and the detail
    // empty; the step still ends as done.
    fake.on("git", with_last("--stat"), c.stat);
    fake.on("git", with_last("--unified=3"), {big_diff});
    // --name-only with -z lists the files separated by NUL bytes. x is the file the cut falls in,
    // and it is named in pr_diff_cut and in the model note.
    fake.on("git",
            {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
             "--src-prefix=a/", "--dst-prefix=b/", "--name-only"},
            {std::string("x\0", 2)});
    const StepDone d =
        expect_done(run_pr_diff(dir(), with({{"pr_base", "main"}, {"pr_head", "fix-parser"}})));
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_EQ(d.artifacts,
              (Artifacts{{"pr_diff", capped_diff},
                         {"pr_stat", c.detail},
                         {"pr_head_sha", "0123abc"},
                         {"pr_diff_cut",
                          "a partial review: the model saw the first 60000 of 70020 bytes of the "
                          "diff; x only in part."},
                         {"pr_diff_model_note",
                          "The diff below is cut: you see only its first 60000 of 70020 bytes. x "
                          "is cut off partway. Speak only of what you see; do not describe what is "
                          "not shown as if you had read it."}}));
    // Five git calls in order: one fetch of both branches with forced refspecs into
    // refs/remotes/origin, a verify of the head ref, the stat, the full diff with three lines of
    // context, and the NUL-separated name list.
    EXPECT_EQ(
        fake.argv("git"),
        (Argv{{"fetch", "origin", "+refs/heads/main:refs/remotes/origin/main",
               "+refs/heads/fix-parser:refs/remotes/origin/fix-parser"},
              {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/fix-parser"},
              {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
               "--src-prefix=a/", "--dst-prefix=b/", range, "--stat"},
              {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
               "--src-prefix=a/", "--dst-prefix=b/", range, "--unified=3"},
              {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
               "--src-prefix=a/", "--dst-prefix=b/", "--name-only", "-z", range}}));
  }
}

TEST_F(ReviewSteps, BranchNamesFromTheForgeThatGitWouldReadAsOptionsAreRefused) {
  struct Case {
    StepKind kind;
    Vars vars;
    std::string error;
  };
  // A name starting with "-" is refused before any git call, whichever step gets it.
  const std::string dash_base =
      "Refusing the base branch name `--upload-pack=touch pwned`: a name starting with \"-\" would "
      "be read by git as an option.";
  // PrDiff needs both names, Sync needs the base, and a GitHub merge needs the head; each missing
  // name has its own message.
  const std::vector<Case> cases = {
      {StepKind::PrDiff, {{"pr_head", "fix-parser"}}, "The pull request has no base branch name."},
      {StepKind::PrDiff, {{"pr_base", "main"}}, "The pull request has no head branch name."},
      {StepKind::PrDiff,
       {{"pr_base", "--upload-pack=touch pwned"}, {"pr_head", "fix-parser"}},
       dash_base},
      {StepKind::PrDiff,
       {{"pr_base", "main"}, {"pr_head", "-b"}},
       "Refusing the head branch name `-b`: a name starting with \"-\" would be read by git as an "
       "option."},
      {StepKind::Sync, {}, "The pull request has no base branch name."},
      {StepKind::Sync, {{"pr_base", "--upload-pack=touch pwned"}}, dash_base},
      // gh deletes the head's local branch, so the merge looks at it first.
      {StepKind::Merge,
       {{"forge", "github"}, {"pr_number", "7"}},
       "The pull request has no head branch name."},
      {StepKind::Merge,
       {{"forge", "github"}, {"pr_number", "7"}, {"pr_head", "--output=leak"}},
       "Refusing the head branch name `--output=leak`: a name starting with \"-\" would be read "
       "by git as an option."},
  };
  tools.add("git").add("gh");
  for (const auto& c : cases) {
    EXPECT_EQ(expect_failed(run_pr_step(c.kind, dir(), {}, with(c.vars))).error, c.error);
  }
  // No case reaches git or gh.
  EXPECT_TRUE(tools.calls("git").empty());
  EXPECT_TRUE(tools.calls("gh").empty());
}

// --- merge ------------------------------------------------------------------------------

TEST_F(ReviewSteps, MergeOnGitHubSquashesAndDeletesTheBranch) {
  // Off a terminal gh says nothing of a merge that went through: the summary
  // stands in.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", "merged #7"}};
  for (const auto& [out, detail] : cases) {
    FakeTools fake;
    GitHubServer server(fake, GitHubServer::Merge::ByTest);
    // The merge script marks the pull request MERGED and prints `out`. With empty output, the
    // detail falls back to the summary.
    fake.on("gh", {"pr", "merge"},
            {.script = server.in_state("echo MERGED > \"$S/state\"; echo '{\"oid\":\"5e1f\"}' > "
                                       "\"$S/commit\"; printf '%s' " +
                                       base::shell_quote(out))});
    // pr_head "elsewhere" has no local branch and no pr_head_sha is given, so the merge runs
    // without --match-head-commit.
    const StepDone d = expect_done(run_merge(dir(), with({{"forge", "github"},
                                                          {"pr_number", "7"},
                                                          {"pr_base", "main"},
                                                          {"pr_head", "elsewhere"}})));
    EXPECT_EQ(d.summary, "merged #7");
    EXPECT_EQ(d.detail, detail);
    EXPECT_EQ(d.artifacts, (Artifacts{{"merge_output", out}}));
    // A view and the waits query come before the merge, and one view after it. That view reads
    // MERGED, so no second waits query is made.
    EXPECT_EQ(
        fake.argv("gh"),
        (Argv{
            kViewBase7, kWaits7, {"pr", "merge", "7", "--squash", "--delete-branch"}, kViewBase7}));
  }
}

// gh's merge exits 0 also when it only queues the merge (a merge queue on
// the base) or only sets it to happen once the requirements are met: merged
// is said only once the pull request is, with its merge commit. Until then
// the step fails, so the base is not synced, and a retry looks again
// without asking gh to merge twice.
TEST_F(ReviewSteps, MergeOnGitHubIsMergedOnlyOnceMerged) {
  repo.commit_file("src/parser.cpp", "int parse();\n", "fix the parser");
  repo.push("fix-parser");
  const std::string reviewed = repo.head_sha();
  const std::string origin = repo.origin().string();
  // main_before lets each case put origin's main back after a merge.
  const std::string main_before = base::trim(repo.origin_git({"rev-parse", "refs/heads/main"}));
  // What the forge and gh's --delete-branch do on a merge.
  const std::string merges = "git -C '" + origin +
                             "' update-ref refs/heads/main refs/heads/fix-parser && git -C '" +
                             origin +
                             "' update-ref -d refs/heads/fix-parser || exit 1\n"
                             "git checkout -q main && git branch -q -D fix-parser || exit 1\n";
  // With pr_head_sha set, the merge passes --match-head-commit with the reviewed commit.
  const Vars vars{{"forge", "github"},
                  {"pr_number", "7"},
                  {"pr_base", "main"},
                  {"pr_head", "fix-parser"},
                  {"pr_head_sha", reviewed}};
  const std::vector<std::string> merge = {
      "pr", "merge", "7", "--squash", "--delete-branch", "--match-head-commit", reviewed};
  const std::string queued =
      "Pull request #7 is not merged yet: it waits in the merge queue of `main`. Retry this step "
      "to look again; the base branch is brought up to date only once it is merged.";
  const std::string automatic =
      "Pull request #7 is not merged yet: GitHub will merge it automatically once its "
      "requirements are met. Retry this step to look again; the base branch is brought up to "
      "date only once it is merged.";
  struct Case {
    const char* name;
    GitHubServer::Merge merge;
    std::string error;        // "" when merged
    std::string retry_error;  // a retry while still so
  };
  // Merges ends in a merged pull request. The other two exit 0 but leave it open, queued or set to
  // auto-merge.
  const std::vector<Case> cases = {
      {"merged", GitHubServer::Merge::Merges, "", ""},
      {"added to the merge queue", GitHubServer::Merge::Queues, queued, queued},
      {"set to merge automatically", GitHubServer::Merge::SetsAutoMerge, automatic, automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    // on_merge moves origin's main to the branch, deletes origin's branch, then leaves and deletes
    // the local one.
    GitHubServer server(fake, c.merge, reviewed, merges);
    const StepOutcome o = run_merge(dir(), with(vars));
    if (c.error.empty()) {
      // Merged at once: view, waits, merge, then one view that reads MERGED.
      EXPECT_EQ(fake.argv("gh"), (Argv{kViewBase7, kWaits7, merge, kViewBase7}));
      const StepDone d = expect_done(o);
      EXPECT_EQ(d.summary, "merged #7");
      EXPECT_EQ(d.detail, "merged #7");
      // The local branch is gone, and origin's main is at the reviewed commit.
      EXPECT_EQ(repo.git({"branch", "--list", "fix-parser"}), "");
      EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/main"})), reviewed);
      // Put back for the next case.
      repo.origin_git({"update-ref", "refs/heads/main", main_before});
      repo.origin_git({"update-ref", "refs/heads/fix-parser", reviewed});
      repo.git({"checkout", "-q", "-b", "fix-parser", reviewed});
      continue;
    }
    // Not merged: the view after the merge still shows it open, and the waits query decides which
    // message is given.
    EXPECT_EQ(fake.argv("gh"), (Argv{kViewBase7, kWaits7, merge, kViewBase7, kWaits7}));
    const StepFailed f = expect_failed(o);
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(f.remedies.empty());
    // Nothing moved here: the branch stays, and origin's main is as it was.
    EXPECT_EQ(repo.current_branch(), "fix-parser");
    EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/main"})), main_before);

    // A retry while it still waits: looked at, not merged again.
    FakeTools again;
    GitHubServer still(again, c.merge, reviewed, merges);
    // A new server starts unqueued, so the waiting flag is written back by hand.
    still.write("queue", c.merge == GitHubServer::Merge::Queues ? "true" : "false");
    still.write("auto", c.merge == GitHubServer::Merge::SetsAutoMerge
                            ? R"({"enabledAt":"2024-05-01T10:00:00Z"})"
                            : "null");
    EXPECT_EQ(expect_failed(run_merge(dir(), with(vars))).error, c.retry_error);
    // The retry sees the pull request still waiting and stops before `gh pr merge`.
    EXPECT_EQ(again.argv("gh"), (Argv{kViewBase7, kWaits7}));

    // A retry once GitHub merged it: merged at the reviewed commit, or said
    // plainly when it took commits pushed since.
    FakeTools later;
    GitHubServer done(later, c.merge, reviewed, merges);
    // Merged later at the reviewed head, so a retry succeeds after a single view.
    done.merged_later(reviewed);
    const StepDone d = expect_done(run_merge(dir(), with(vars)));
    EXPECT_EQ(d.summary, "merged #7");
    EXPECT_EQ(d.detail, "merged #7");
    // Merged at a head of forty "f" characters, which differs from pr_head_sha. The step fails and
    // says the later commits went in unreviewed.
    done.merged_later(std::string(40, 'f'));
    EXPECT_EQ(expect_failed(run_merge(dir(), with(vars))).error,
              "Pull request #7 was merged at commit " + std::string(40, 'f') +
                  " of `fix-parser`, not at the reviewed commit " + reviewed +
                  ": the commits pushed after the review were merged unreviewed. This cannot be "
                  "undone from here; look at the pull request in the browser.");
    // Two runs with one view each; a merged pull request needs no waits query.
    EXPECT_EQ(later.argv("gh"), (Argv{kViewBase7, kViewBase7}));
  }
}

// What else gh may leave the pull request as, after a merge that exit 0.
TEST_F(ReviewSteps, MergeOnGitHubSaysWhatThePullRequestIsWhenNotMerged) {
  struct Case {
    const char* name;
    std::string after;  // "state commit" after the merge
    std::string error;
  };
  // OPEN and CLOSED are reported as such. MERGED without a merge commit stops short of bringing
  // main up to date. An empty state is reported as unknown.
  const std::vector<Case> cases = {
      {"still open", "OPEN null", "Pull request #7 was not merged: GitHub still shows it open."},
      {"closed", "CLOSED null", "Pull request #7 was not merged: it was closed."},
      {"merged with no merge commit", "MERGED null",
       "Pull request #7 shows as merged, but GitHub did not say its merge commit, so `main` is "
       "not brought up to date. Look at the pull request in the browser."},
      {"no state", " null",
       "Pull request #7 may not be merged: GitHub did not say its state. Look at the pull request "
       "in the browser."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    GitHubServer server(fake, GitHubServer::Merge::ByTest);
    // " null" splits at the space into an empty state and "null".
    const std::size_t space = c.after.find(' ');
    fake.on(
        "gh", {"pr", "merge"},
        {.script = server.in_state("echo '" + c.after.substr(0, space) + "' > \"$S/state\"; " +
                                   "echo '" + c.after.substr(space + 1) + "' > \"$S/commit\"")});
    const StepFailed f = expect_failed(run_merge(dir(), with({{"forge", "github"},
                                                              {"pr_number", "7"},
                                                              {"pr_base", "main"},
                                                              {"pr_head", "elsewhere"}})));
    EXPECT_EQ(f.error, c.error);
  }
  // The state after the merge cannot be read.
  FakeTools fake;
  // A marker file under .git: the first view creates it and succeeds, and the second, after the
  // merge, fails with HTTP 502.
  const std::string once = (repo.dir() / ".git" / "viewed").string();
  fake.on("gh", {"pr", "view"},
          {.script = "if [ -e '" + once + "' ]; then echo 'HTTP 502' >&2; exit 1; fi; touch '" +
                     once + "'; echo " + base::shell_quote(pr_now("OPEN", ""))});
  fake.on("gh", {"api", "graphql"}, {waits(false, false)});
  fake.on("gh", {"pr", "merge"}, {""});
  // The merge exited 0, but its result could not be read. The error says so, carries gh's
  // complaint and the cut command line, and warns against syncing main.
  EXPECT_EQ(expect_failed(run_merge(dir(), with({{"forge", "github"},
                                                 {"pr_number", "7"},
                                                 {"pr_base", "main"},
                                                 {"pr_head", "elsewhere"}})))
                .error,
            "Pull request #7 was asked to merge, but whether it did could not be read: HTTP 502" +
                while_running("gh pr view 7 --json baseRefName,state,mergeCommit,headRefOid"
                              "\xE2\x80\xA6 (67 chars)") +
                "\n\nLook at the pull request in the browser before bringing `main` up to date.");
}

// gh merges on GitHub, then works in the repository (switches to the base,
// pulls, deletes the branch, then origin's) and exits 1 when that part
// fails, the pull request merged. Merged is read from the pull request, and
// what gh left undone is said.
TEST_F(ReviewSteps, MergeOnGitHubWhoseLocalPartFailsIsMerged) {
  repo.commit_file("src/parser.cpp", "int parse();\n", "fix the parser");
  repo.push("fix-parser");
  const std::string reviewed = repo.head_sha();
  const std::string origin = repo.origin().string();
  const std::string main_before = base::trim(repo.origin_git({"rev-parse", "refs/heads/main"}));
  TempDir elsewhere;
  // A worktree path outside the repository, for the case where main is checked out elsewhere.
  const std::string worktree = (elsewhere.path() / "main-tree").string();
  // gh's local part as gh 2.23 runs it, its git failures in its own words.
  const std::string local_part =
      "git -C '" + origin +
      "' update-ref refs/heads/main refs/heads/fix-parser || exit 1\n"
      "fail() { echo \"failed to run git: $1\" >&2; exit 1; }\n"
      "if [ \"$(git branch --show-current)\" = fix-parser ]; then\n"
      "  err=$(git checkout main 2>&1 >/dev/null) || fail \"$err\"\n"
      "  git pull -q origin main 2>/dev/null || "
      "echo '! warning: not possible to fast-forward to: \"main\"' >&2\n"
      "fi\n"
      "err=$(git branch -D fix-parser 2>&1 >/dev/null) || fail \"$err\"\n"
      "echo 'failed to delete remote branch fix-parser: HTTP 403: Resource not accessible by "
      "integration (https://api.github.com/repos/o/r/git/refs/heads/fix-parser)' >&2\nexit 1\n";
  // The merge line is shown whole, because its sha argument is exactly 40 characters, the most
  // that is not cut.
  const std::string merge_line =
      "gh pr merge 7 --squash --delete-branch --match-head-commit " + reviewed;
  struct Case {
    const char* name;
    std::function<void()> arrange, put_back;
    std::string said, undone;
  };
  // Each case sets up a git failure and gives what gh says and what the step reports as left
  // undone. put_back restores the repository for the next case.
  const std::vector<Case> cases = {
      {"the base checked out in another worktree",
       [&] {
         // With main checked out in another worktree, gh's checkout fails, so the branch stays
         // checked out and is not deleted, and origin's branch remains.
         repo.git({"worktree", "add", "-q", worktree, "main"});
       },
       [&] {
         repo.git({"worktree", "remove", "--force", worktree});
       },
       "failed to run git: fatal: 'main' is already checked out at '" + worktree + "'",
       "`fix-parser` is still checked out, not `main`; the local branch `fix-parser` was not "
       "deleted; origin's branch `fix-parser` was not deleted"},
      {"local changes in the way", [&] { repo.write("src/parser.cpp", "int parse(int);\n"); },
       [&] {
         repo.git({"checkout", "-q", "--", "src/parser.cpp"});
       },
       "failed to run git: error: Your local changes to the following files would be overwritten "
       "by checkout:\n\tsrc/parser.cpp\nPlease commit your changes or stash them before you "
       "switch branches.\nAborting",
       "`fix-parser` is still checked out, not `main`; the local branch `fix-parser` was not "
       "deleted; origin's branch `fix-parser` was not deleted"},
      {"origin's branch not deletable", [] {},
       [&] {
         // In the third case gh leaves main checked out and deletes the local branch, so put_back
         // makes the branch again at the reviewed commit.
         repo.git({"checkout", "-q", "-b", "fix-parser", reviewed});
       },
       "failed to delete remote branch fix-parser: HTTP 403: Resource not accessible by "
       "integration (https://api.github.com/repos/o/r/git/refs/heads/fix-parser)",
       "origin's branch `fix-parser` was not deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    FakeTools fake;
    GitHubServer server(fake, GitHubServer::Merge::ByTest, reviewed);
    fake.on(
        "gh", {"pr", "merge", "7"},
        {.script = server.in_state("echo MERGED > \"$S/state\"\n"
                                   "echo '{\"oid\":\"5e1f00d5e1f00d5e1f00d5e1f00d5e1f00d5e1f0\"}'"
                                   " > \"$S/commit\"\n" +
                                   local_part)});
    // gh exits 1, yet the step reads MERGED and ends as done. The detail carries gh's message, the
    // command line and what was left undone.
    const StepDone d = expect_done(run_merge(dir(), with({{"forge", "github"},
                                                          {"pr_number", "7"},
                                                          {"pr_base", "main"},
                                                          {"pr_head", "fix-parser"},
                                                          {"pr_head_sha", reviewed}})));
    EXPECT_EQ(d.summary, "merged #7");
    EXPECT_EQ(d.detail, "Merged on GitHub, but gh did not finish its work in this repository:\n" +
                            c.said + while_running(merge_line) + "\n\nLeft undone: " + c.undone +
                            ".");
    // merge_output keeps gh's message together with the command line.
    EXPECT_EQ(d.artifacts, (Artifacts{{"merge_output", c.said + while_running(merge_line)}}));
    EXPECT_EQ(
        fake.argv("gh"),
        (Argv{kViewBase7,
              kWaits7,
              {"pr", "merge", "7", "--squash", "--delete-branch", "--match-head-commit", reviewed},
              kViewBase7}));
    c.put_back();
    // Origin's main goes back to where it was for the next case.
    repo.origin_git({"update-ref", "refs/heads/main", main_before});
  }
}

// A pull request from a fork: its branch is the fork's, and origin's branch
// of that name (when there is one) is another. The review takes the head the
// pull request has, from where GitHub keeps it, or says it cannot.
TEST_F(ReviewSteps, PrFromAForkIsReviewedAtItsOwnHead) {
  // The fork's commit, as GitHub keeps it under the pull request.
  repo.commit_file("src/parser.cpp", "int fork_parse();\n", "the fork's fix");
  const std::string fork_head = repo.head_sha();
  // The fork's commit reaches origin only as refs/pull/7/head, the ref under which the pull
  // request's head is kept.
  repo.git({"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  // Origin's own branch of the same name, which is not the pull request's.
  repo.git({"checkout", "-q", "main"});
  repo.git({"branch", "-q", "-D", "fix-parser"});
  // Origin's own fix-parser is a different branch carrying other.txt, and the review must not take
  // it.
  repo.checkout_new("fix-parser");
  repo.commit_file("other.txt", "origin's own\n", "origin's fix-parser");
  repo.push("fix-parser");
  repo.git({"checkout", "-q", "main"});

  const std::string found =
      R"({"baseRefName":"main","headRefName":"fix-parser","headRefOid":")" + fork_head +
      R"(","isCrossRepository":true,"isDraft":false,"number":7,"state":"OPEN",)"
      R"("title":"Fix the parser","url":"https://github.com/o/r/pull/7"})"
      "\n";
  tools.on("gh", {"pr", "view", "7"}, {found});
  RunState state = with({{"forge", "github"}, {"selected_pr_number", "7"}});
  const StepDone f = expect_done(run_find_pr(dir(), state));
  // isCrossRepository true adds pr_head_ref, the pull request's ref on origin, and pr_head_oid,
  // the head gh reported.
  EXPECT_EQ(f.artifacts, (Artifacts{{"pr_number", "7"},
                                    {"pr_title", "Fix the parser"},
                                    {"pr_url", "https://github.com/o/r/pull/7"},
                                    {"pr_base", "main"},
                                    {"pr_head", "fix-parser"},
                                    {"pr_head_ref", "refs/pull/7/head"},
                                    {"pr_head_oid", fork_head}}));
  for (const auto& [name, value] : f.artifacts) state.vars[name] = value;

  // pr_diff takes the pull request's ref and its head, so the fork's change shows and origin's
  // branch does not.
  const StepDone d = expect_done(run_pr_diff(dir(), state));
  const Vars got(d.artifacts.begin(), d.artifacts.end());
  EXPECT_EQ(got.at("pr_head_sha"), fork_head);
  EXPECT_TRUE(base::contains(got.at("pr_diff"), "+int fork_parse();")) << got.at("pr_diff");
  EXPECT_FALSE(base::contains(got.at("pr_diff"), "origin's own")) << got.at("pr_diff");

  // GitHub's ref gone, or moved past the head that was found: said, not guessed.
  repo.git({"update-ref", "-d", "refs/remotes/origin/fix-parser"});
  repo.origin_git({"update-ref", "-d", "refs/pull/7/head"});
  const StepFailed gone = expect_failed(run_pr_diff(dir(), state));
  EXPECT_TRUE(base::starts_with(
      gone.error,
      "Pull request #7 comes from a fork (its branch `fix-parser` is not origin's), and its head "
      "could not be fetched from origin's refs/pull/7/head: "))
      << gone.error;
  // pr_head_oid becomes forty "a" characters while the ref is back at fork_head. The fetch works
  // but brings another commit, and the step asks for the pull request to be found again.
  state.vars["pr_head_oid"] = std::string(40, 'a');
  repo.git({"push", "-q", "origin", fork_head + ":refs/pull/7/head"});
  EXPECT_EQ(expect_failed(run_pr_diff(dir(), state)).error,
            "Pull request #7 comes from a fork (its branch `fix-parser` is not origin's), and its "
            "head aaaaaaa was not among what origin's refs/pull/7/head brought: it changed since "
            "the pull request was found. Find the pull request again, then retry.");
}

// The merge insists on the head whose diff was fetched and reviewed: a commit
// pushed after that makes gh refuse, and nothing is merged.
TEST_F(ReviewSteps, MergeOnlyTakesTheReviewedHead) {
  repo.commit_file("src/parser.cpp", "int parse();\n", "fix the parser");
  repo.push("fix-parser");
  const std::string reviewed = repo.head_sha();
  const std::string origin = repo.origin().string();
  // gh's side: with --match-head-commit it merges only that head.
  tools.on("gh", {"pr", "merge", "7"},
           {.script = "head=$(git -C '" + origin +
                      "' rev-parse refs/heads/fix-parser)\n"
                      "if [ \"$6\" = --match-head-commit ] && [ \"$7\" != \"$head\" ]; then\n"
                      "  echo 'GraphQL: Head branch was modified. Review and try the merge again. "
                      "(mergePullRequest)' >&2\n"
                      "  exit 1\n"
                      "fi\n"
                      "git -C '" +
                      origin + "' update-ref refs/heads/main \"$head\""});
  // Registered after the merge answer; it answers the views and the waits query.
  open_into_main(tools);

  RunState state = with(
      {{"forge", "github"}, {"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "fix-parser"}});
  // The diff's artifacts, pr_head_sha among them, go into vars as the flow passes them.
  for (const auto& [name, value] : expect_done(run_pr_diff(dir(), state)).artifacts) {
    state.vars[name] = value;
  }
  EXPECT_EQ(state.vars["pr_head_sha"], reviewed);
  // A commit pushed after the review moves origin's branch past pr_head_sha.
  repo.commit_on_origin("fix-parser", "unseen.txt", "pushed after the review\n", "unseen");
  const std::string main_before = base::trim(repo.origin_git({"rev-parse", "refs/heads/main"}));

  const std::string unseen = base::trim(repo.origin_git({"rev-parse", "refs/heads/fix-parser"}));

  // gh's own words invite a retry that can only fail again: the error names
  // the moved head and sends the user back to the review instead.
  const StepFailed f = expect_failed(run_merge(dir(), state));
  // After gh's refusal the step names the moved head and the reviewed commit by seven characters
  // each, and sends the user back to the review.
  EXPECT_EQ(f.error,
            "Pull request #7 was not merged: the pull request changed since you reviewed "
            "it. `fix-parser` now ends at " +
                unseen.substr(0, 7) + ", not at the reviewed commit " + reviewed.substr(0, 7) +
                ". Run the review again (cancel this run and start it anew) to see the "
                "new commits before merging.");
  EXPECT_TRUE(f.remedies.empty());
  EXPECT_EQ(
      tools.argv("gh"),
      (Argv{kViewBase7,
            kWaits7,
            {"pr", "merge", "7", "--squash", "--delete-branch", "--match-head-commit", reviewed},
            kViewBase7,
            kWaits7}));
  // Nothing was merged: origin's main has not moved.
  EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/main"})), main_before);
}

// gh's refusal of a merge GitHub would not make now, as gh 2.23 words it on
// standard error for each reason.
std::string not_mergeable(const std::string& reason, const std::string& after) {
  // Builds gh's refusal: the reason, the line about --auto, then `after`, which is either the
  // --admin hint or the conflict advice.
  return "X Pull request #7 is not mergeable: " + reason +
         ".\nTo have the pull request merged after all the requirements have been met, add the "
         "`--auto` flag.\n" +
         after;
}

// A refusal while the head still is the reviewed one is gh's to explain;
// only a conflict with the base is offered the way out of closing it: gh says
// "not mergeable" as well of one that waits for a review or is behind.
TEST_F(ReviewSteps, MergeRefusedAtTheReviewedHeadKeepsGhsWords) {
  repo.commit_file("src/parser.cpp", "int parse();\n", "fix the parser");
  repo.push("fix-parser");
  const std::string reviewed = repo.head_sha();
  const std::string admin =
      "To use administrator privileges to immediately merge the pull request, add the `--admin` "
      "flag.\n";
  struct Case {
    std::string merge_state, mergeable, complaint;
    bool abandon;
  };
  // BLOCKED and BEHIND are refusals that are not conflicts, while DIRTY with CONFLICTING is a
  // conflict. UNKNOWN is GitHub still working out the answer.
  const std::vector<Case> cases = {
      {"BLOCKED", "MERGEABLE", not_mergeable("the base branch policy prohibits the merge", admin),
       false},
      {"BEHIND", "MERGEABLE",
       not_mergeable("the head branch is not up to date with the base branch", admin), false},
      {"DIRTY", "CONFLICTING",
       not_mergeable("the merge commit cannot be cleanly created",
                     "Run the following to resolve the merge conflicts locally:\n  gh pr checkout "
                     "7 && git fetch origin main && git merge origin/main\n"),
       true},
      // GitHub still working out whether it conflicts: no word of a conflict yet.
      {"UNKNOWN", "UNKNOWN", "GraphQL: Pull Request is not mergeable (mergePullRequest)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge_state);
    FakeTools fake;
    fake.on("gh", {"pr", "merge", "7"}, {"", c.complaint, 1});
    open_into_main(fake, c.merge_state, c.mergeable);
    const StepFailed f = expect_failed(run_merge(dir(), with({{"forge", "github"},
                                                              {"pr_number", "7"},
                                                              {"pr_base", "main"},
                                                              {"pr_head", "fix-parser"},
                                                              {"pr_head_sha", reviewed}})));
    // In every case the error is gh's trimmed complaint followed by the full merge line.
    EXPECT_EQ(f.error,
              base::trim(c.complaint) +
                  while_running("gh pr merge 7 --squash --delete-branch --match-head-commit " +
                                reviewed));
    // Only the conflict case offers a remedy, the single abandon remedy.
    EXPECT_EQ(f.remedies.size(), c.abandon ? 1u : 0u);
  }
}

TEST_F(ReviewSteps, MergeThatGitHubRefusesAsNotMergeableOffersToAbandon) {
  const std::string complaint = not_mergeable(
      "the merge commit cannot be cleanly created",
      "Run the following to resolve the merge conflicts locally:\n  gh pr checkout 7 && git fetch "
      "origin main && git merge origin/main\n");
  // No pr_head_sha here, so the merge line has no --match-head-commit.
  tools.on("gh", {"pr", "merge"}, {"", complaint, 1});
  open_into_main(tools, "DIRTY", "CONFLICTING");

  const StepFailed f = expect_failed(run_merge(dir(), with({{"forge", "github"},
                                                            {"pr_number", "7"},
                                                            {"pr_base", "main"},
                                                            {"pr_head", "elsewhere"}})));

  EXPECT_EQ(f.error,
            base::trim(complaint) + while_running("gh pr merge 7 --squash --delete-branch"));
  ASSERT_EQ(f.remedies.size(), 1u);
  const Remedy& r = f.remedies[0];
  EXPECT_EQ(r.label, "Abandon \xE2\x80\x94 close #7 without merging");
  EXPECT_EQ(r.program, "gh");
  // The remedy runs gh with an argument vector. The shown command joins the words with spaces,
  // without quoting the comment.
  EXPECT_EQ(r.args, (std::vector<std::string>{"pr", "close", "7", "--comment", kAbandonComment}));
  EXPECT_EQ(r.command, "gh pr close 7 --comment " + kAbandonComment);
  EXPECT_EQ(kAbandonComment.size(), 96u);
  // A new remedy that has not run: not running, not ok, no output, and no retry after it.
  EXPECT_FALSE(r.retry_after);
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "");
}

TEST_F(ReviewSteps, MergeFailuresWithoutAFix) {
  struct Case {
    Vars vars;
    FakeAnswer answer;
    std::string error;  // with the command line after it, for az
  };
  // A forge error on GitHub passes through with no remedy. The Azure completion failure is
  // compared only up to "--in-file", because the body's file name changes on each run.
  const std::vector<Case> cases = {
      {{{"forge", "github"}, {"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "elsewhere"}},
       {"", "HTTP 403: Resource not accessible", 1},
       "HTTP 403: Resource not accessible" +
           while_running("gh pr merge 7 --squash --delete-branch")},
      // On Azure DevOps the same words offer nothing: closing goes through gh.
      {{{"forge", "azure"}, {"pr_number", "8"}, {"pr_base", "main"}, {"pr_head_sha", kAzureHead}},
       {"", "TF401181: not mergeable", 1},
       "TF401181: not mergeable\n\nwhile running: `az devops invoke --area git --resource "
       "pullRequests --route-parameters project=77e0-p repositoryId=9d1c-r pullRequestId=8 "
       "--http-method PATCH --api-version 6.0 --in-file "},
      {{{"forge", "unsupported:gitlab.com"}, {"pr_number", "7"}},
       {},
       "Cannot merge on unsupported (gitlab.com)."},
      {{{"forge", "none"}, {"pr_number", "7"}}, {}, "Cannot merge on no remote."},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    // Every case gets an az show answer and an open pull request for gh, and otherwise() supplies
    // the failing answer for any other call.
    fake.on("az", {"repos", "pr", "show"}, {azure_pr_at(kAzureHead)});
    open_into_main(fake);
    fake.otherwise("gh", c.answer).otherwise("az", c.answer);
    const StepFailed f = expect_failed(run_merge(dir(), with(c.vars)));
    if (c.vars.at("forge") == "azure") {
      EXPECT_TRUE(base::starts_with(f.error, c.error)) << f.error;
    } else {
      EXPECT_EQ(f.error, c.error);
    }
    EXPECT_TRUE(f.remedies.empty()) << c.error;
  }
}

TEST_F(ReviewSteps, MergeOnAzureCompletesThePullRequest) {
  testing::TempDir shown;
  // The marker makes the first show active and every later show completed.
  const std::string once = (shown.path() / "once").string();
  // Active when first read; completed when read after the completion.
  tools
      .on("az", {"repos", "pr", "show"},
          {.script = "if [ -e '" + once + "' ]; then printf '%s' " +
                     base::shell_quote(azure_pr_at(kAzureHead, "completed")) +
                     "; exit; fi\ntouch '" + once + "'; printf '%s' " +
                     base::shell_quote(azure_pr_at(kAzureHead))})
      .add("az");
  const StepDone d = expect_done(run_merge(dir(), with({{"forge", "azure"},
                                                        {"pr_number", "8"},
                                                        {"pr_base", "main"},
                                                        {"pr_head_sha", kAzureHead}})));
  EXPECT_EQ(d.summary, "merged #8");
  EXPECT_EQ(d.detail, "merged #8");
  // merge_output is empty, since the completion runs with --output none.
  EXPECT_EQ(d.artifacts, (Artifacts{{"merge_output", ""}}));
  // Read before and after; the completion itself names the reviewed commit.
  EXPECT_EQ(body_named(tools.argv("az")),
            (Argv{{"repos", "pr", "show", "--id", "8", "--output", "json"},
                  kCompleteArgs,
                  {"repos", "pr", "show", "--id", "8", "--output", "json"}}));
}

// Completing merges whatever the source branch holds at that moment, so a
// push after the review, or a review that never fetched the head, completes
// nothing.
TEST_F(ReviewSteps, MergeOnAzureCompletesOnlyTheReviewedHead) {
  struct Case {
    const char* name;
    Vars vars;
    FakeAnswer show;
    std::string error;
    Argv az;
  };
  const Argv show{{"repos", "pr", "show", "--id", "8", "--output", "json"}};
  // Both commits appear as seven characters: fffffff and 0a1b2c3, the start of kAzureHead.
  const std::string moved =
      "Pull request #8 was not completed: the pull request changed since you reviewed it. "
      "`feature-8` now ends at fffffff, not at the reviewed commit 0a1b2c3. Run the review again "
      "(cancel this run and start it anew) to see the new commits before merging.";
  // With no lastMergeSourceCommit the current head is unknown, so the message says only that the
  // branch no longer ends at the reviewed commit.
  const std::string moved_unknown =
      "Pull request #8 was not completed: the pull request changed since you reviewed it. "
      "`feature-8` no longer ends at the reviewed commit 0a1b2c3. Run the review again (cancel "
      "this run and start it anew) to see the new commits before merging.";
  const Vars reviewed{{"forge", "azure"},
                      {"pr_number", "8"},
                      {"pr_base", "main"},
                      {"pr_head", "feature-8"},
                      {"pr_head_sha", kAzureHead}};
  // az's answer for a pull request into `base`, and the refusal it gets.
  const auto into = [](const std::string& base) {
    return R"({"pullRequestId":8,"targetRefName":"refs/heads/)" + base +
           R"(","lastMergeSourceCommit":{"commitId":")" + kAzureHead + R"("}})";
  };
  const auto base_moved = [](const std::string& base) {
    return "Pull request #8 was not completed: its base branch is now `" + base +
           "`, not `main`, which the review compared it with. Run the review again (cancel this "
           "run and start it anew) to see what it would bring into `" +
           base + "`.";
  };
  // Each refusal comes after the one show and before any completion, so az is called once. Without
  // pr_head_sha the step refuses before even that.
  const std::vector<Case> cases = {
      {"pushed after the review",
       reviewed,
       {azure_pr_at("ffffffffffffffffffffffffffffffffffffffff")},
       moved,
       show},
      {"no source commit in the answer",
       reviewed,
       {R"({"pullRequestId":8,"targetRefName":"refs/heads/main"})"},
       moved_unknown,
       show},
      {"an answer that is not JSON",
       reviewed,
       {"oops"},
       "could not read az output: " + reader_error("oops"),
       show},
      {"az fails",
       reviewed,
       {"", "ERROR: TF401180: not found", 1},
       "ERROR: TF401180: not found" + while_running("az repos pr show --id 8 --output json"),
       show},
      {"the base changed since the review",
       reviewed,
       {into("release")},
       base_moved("release"),
       show},
      // Only az's own prefix goes: a branch named "refs/heads/main" is not main.
      {"a base branch named refs/heads/main",
       reviewed,
       {into("refs/heads/main")},
       base_moved("refs/heads/main"),
       show},
      {"the head was never fetched",
       {{"forge", "azure"}, {"pr_number", "8"}},
       {azure_pr_at(kAzureHead)},
       "The reviewed head of pull request #8 is not known, so it was not completed. Fetch the "
       "diff first, then retry.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    fake.on("az", {"repos", "pr", "show"}, c.show).add("az");
    const StepFailed f = expect_failed(run_merge(dir(), with(c.vars)));
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(f.remedies.empty());
    // The last case expects no az call at all.
    EXPECT_EQ(fake.argv("az"), c.az);
  }
}

// A fake az that does what az and the server do with pull request 8: "repos
// pr show" tells the source's head, the status and the merge status as they
// are now; "repos pr update" completes at whatever the head is then; "devops
// invoke" takes the completion only when its body's lastMergeSourceCommit is
// that head, and keeps the body with the modes of its file and folder. Once
// it is taken, each show moves to the next of `after` ("status mergeStatus"
// lines; the last one stays), with `failure` as the mergeFailureMessage.
// `push` is pushed right after the first show.
struct AzureServer {
  // Seeds head, status active, merge status succeeded, the states to show after completion and the
  // failure text, plus `push` when one is given. The scripts read these files on each call through
  // in_state.
  AzureServer(FakeTools& tools, const std::string& head, const std::string& push = "",
              const std::string& after = "completed succeeded", const std::string& failure = "") {
    write("head", head);
    write("status", "active");
    write("merge_status", "succeeded");
    write("after_patch", after);
    write("failure", failure);
    if (!push.empty()) write("push", push);
    // Each show first moves the next line of after into status and merge status. That line is
    // dropped only while more remain, so the last state stays. Then it prints the pull request.
    // Finally, if a push is pending, it moves the push into head, so only the first show sees the
    // old head.
    tools.on("az", {"repos", "pr", "show"}, {.script = in_state(R"SH(
if [ -s "$S/after" ]; then
  read -r st ms < "$S/after"; echo "$st" > "$S/status"; echo "$ms" > "$S/merge_status"
  if [ "$(wc -l < "$S/after")" -gt 1 ]; then sed -i 1d "$S/after"; fi
fi
printf '{"pullRequestId":8,"status":"%s","mergeStatus":"%s","mergeFailureMessage":"%s",%s%s%s}' \
  "$(cat "$S/status")" "$(cat "$S/merge_status")" "$(cat "$S/failure")" \
  '"targetRefName":"refs/heads/main","repository":{"id":"9d1c-r","project":{"id":"77e0-p"}},' \
  '"completionOptions":{"mergeStrategy":"squash"},"lastMergeSourceCommit":{"commitId":"'"$(cat "$S/head")"'"}'
if [ -f "$S/push" ]; then mv "$S/push" "$S/head"; fi
)SH")});
    // Completes at once, whatever the head. None of the expected az call lists below includes it.
    tools.on("az", {"repos", "pr", "update"},
             {.script = in_state(R"SH(echo completed > "$S/status")SH")});
    // Finds the path after --in-file and records the modes of the file and its folder, the body
    // and the path. It accepts only a body naming the current head; acceptance copies after_patch
    // to after, so the next show starts the after-completion states. Any other body fails with a
    // TF error on standard error.
    tools.on("az", {"devops", "invoke"}, {.script = in_state(R"SH(
f=; prev=
for a in "$@"; do [ "$prev" = --in-file ] && f=$a; prev=$a; done
stat -c %a "$f" > "$S/file_mode"; stat -c %a "$(dirname "$f")" > "$S/dir_mode"
cat "$f" > "$S/body"; echo "$f" > "$S/file"
if grep -qF '"lastMergeSourceCommit":{"commitId":"'"$(cat "$S/head")"'"}' "$f"; then
  cp "$S/after_patch" "$S/after"; exit 0
fi
echo 'ERROR: TF401192: The source branch was updated since the completion was asked for.' >&2
exit 1
)SH")});
  }
  std::string in_state(const std::string& script) const {
    return "S=" + base::shell_quote(dir.path().string()) + "\n" + script;
  }
  void write(const std::string& name, const std::string& text) const {
    testing::write_file(dir.path() / name, text + "\n");
  }
  // Drops the one newline that write() added, so reads compare with plain values.
  std::string read(const std::string& name) const {
    std::string text = testing::read_file(dir.path() / name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  TempDir dir;
};

// The completion names the reviewed commit, so the server itself refuses a
// push made after the check before it: nothing unreviewed is merged.
TEST_F(ReviewSteps, MergeOnAzureCompletesAtTheReviewedCommitOnly) {
  const std::string pushed = "ffffffffffffffffffffffffffffffffffffffff";
  const Vars reviewed{{"forge", "azure"},
                      {"pr_number", "8"},
                      {"pr_base", "main"},
                      {"pr_head", "feature-8"},
                      {"pr_head_sha", kAzureHead}};
  const Argv show{{"repos", "pr", "show", "--id", "8", "--output", "json"}};
  {
    SCOPED_TRACE("no push: completed at the reviewed commit, with the pull request's options");
    FakeTools fake;
    // No push: the body completes with deleteSourceBranch set and the squash strategy, pinned to
    // kAzureHead.
    AzureServer server(fake, kAzureHead);
    const StepDone d = expect_done(run_merge(dir(), with(reviewed)));
    EXPECT_EQ(d.summary, "merged #8");
    EXPECT_EQ(server.read("status"), "completed");
    // The body's keys come out sorted, and its mergeStrategy matches the show's completionOptions.
    EXPECT_EQ(server.read("body"),
              R"({"completionOptions":{"deleteSourceBranch":true,"mergeStrategy":"squash"},)"
              R"("lastMergeSourceCommit":{"commitId":")" +
                  kAzureHead + R"("},"status":"completed"})");
    // Private while it lived, and gone after.
    EXPECT_EQ(server.read("file_mode"), "600");
    EXPECT_EQ(server.read("dir_mode"), "700");
    // The body's file no longer exists once the step is over.
    EXPECT_FALSE(fs::exists(server.read("file")));
    EXPECT_EQ(body_named(fake.argv("az")), (Argv{show[0], kCompleteArgs, show[0]}));
  }
  {
    SCOPED_TRACE("a push between the check and the completion: refused, and said so");
    FakeTools fake;
    // The push replaces head right after the first show, so the body names a head the server no
    // longer has and is refused. The error then names the new head.
    AzureServer server(fake, kAzureHead, pushed);
    const StepFailed f = expect_failed(run_merge(dir(), with(reviewed)));
    EXPECT_EQ(f.error,
              "Pull request #8 was not completed: the pull request changed since you reviewed it. "
              "`feature-8` now ends at fffffff, not at the reviewed commit 0a1b2c3. Run the review "
              "again (cancel this run and start it anew) to see the new commits before merging.");
    EXPECT_TRUE(f.remedies.empty());
    // The status stays active, because nothing was completed.
    EXPECT_EQ(server.read("status"), "active");
    EXPECT_EQ(body_named(fake.argv("az")), (Argv{show[0], kCompleteArgs, show[0]}));
  }
}

// Should the completion take another commit all the same (a server that
// ignored the pin), the merged commit is said plainly when read after it:
// the step fails, and nothing pretends it can be undone.
TEST_F(ReviewSteps, MergeOnAzureSaysWhenTheCompletionTookAnotherCommit) {
  const std::string other = "ffffffffffffffffffffffffffffffffffffffff";
  struct Case {
    const char* name;
    std::string after;  // az's answer to the show after the completion
    int after_code;
    std::string error;
  };
  // Completed at another commit, completed with no commit named, or a second show that cannot be
  // read: each fails. The last two name the reviewed commit for a check in the browser.
  const std::vector<Case> cases = {
      {"another commit went in", azure_pr_at(other, "completed"), 0,
       "Pull request #8 was completed at commit " + other +
           " of `feature-8`, not at the reviewed commit " + kAzureHead +
           ": the commits pushed after the review were merged unreviewed. This cannot be undone "
           "from here; look at the pull request in the browser."},
      {"no commit named", R"({"pullRequestId":8,"status":"completed"})", 0,
       "Pull request #8 was completed, but Azure DevOps did not say which commit of `feature-8` "
       "it merged. Look at the pull request in the browser: the reviewed commit is " +
           kAzureHead + "."},
      {"the answer cannot be read", "TF400813: unauthorized", 1,
       "Pull request #8 was asked to complete, but whether it did could not be read: TF400813: "
       "unauthorized" +
           while_running("az repos pr show --id 8 --output json") +
           "\n\nLook at the pull request in the browser: the reviewed commit is " + kAzureHead +
           "."},
  };
  // One marker per case name, so the first show of each case sees the reviewed head.
  testing::TempDir counter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    const std::string n = counter.path().string() + "/" + c.name;
    // The first show sees the reviewed head; the one after the completion, `after`.
    fake.on("az", {"repos", "pr", "show"},
            {.script = "if [ -e '" + n + "' ]; then printf '%s' " + base::shell_quote(c.after) +
                       "; exit " + std::to_string(c.after_code) + "; fi\ntouch '" + n +
                       "'; printf '%s' " + base::shell_quote(azure_pr_at(kAzureHead))});
    fake.add("az");
    const StepFailed f = expect_failed(run_merge(dir(), with({{"forge", "azure"},
                                                              {"pr_number", "8"},
                                                              {"pr_base", "main"},
                                                              {"pr_head", "feature-8"},
                                                              {"pr_head_sha", kAzureHead}})));
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(f.remedies.empty());
    // Every case makes three calls: show, completion, show.
    EXPECT_EQ(body_named(fake.argv("az")),
              (Argv{{"repos", "pr", "show", "--id", "8", "--output", "json"},
                    kCompleteArgs,
                    {"repos", "pr", "show", "--id", "8", "--output", "json"}}));
  }
}

// Azure DevOps takes a completion and merges afterwards, or refuses to: the
// merge is said only once the pull request is completed. A queued one is
// looked at again a few times; anything else is said as it is, and the
// failed step keeps the sync from running.
TEST_F(ReviewSteps, MergeOnAzureIsMergedOnlyOnceCompleted) {
  const Vars reviewed{{"forge", "azure"},
                      {"pr_number", "8"},
                      {"pr_base", "main"},
                      {"pr_head", "feature-8"},
                      {"pr_head_sha", kAzureHead}};
  const std::vector<std::string> show = {"repos", "pr", "show", "--id", "8", "--output", "json"};
  const std::string queued =
      "Pull request #8 is not completed yet: Azure DevOps has its completion queued (merge "
      "status \"queued\"). Retry this step to look again; the base branch is brought up to date "
      "only once it is completed.";
  const std::string conflicts =
      "Pull request #8 was not completed: it conflicts with `main`. Resolve the conflicts on its "
      "branch, then run the review again (cancel this run and start it anew) to review what "
      "would be merged.";
  struct Case {
    const char* name;
    std::string after;    // the states shown after the completion is taken
    std::string failure;  // the mergeFailureMessage
    std::string error;    // "" when merged
    int looks;            // shows after the completion
  };
  // after lists the states the shows report after the completion, one per look, and looks counts
  // those shows. A queued or notSet merge status keeps the step looking until the pull request
  // completes, another state appears, or the sixth look.
  const std::vector<Case> cases = {
      {"completed at once", "completed succeeded", "", "", 1},
      {"queued, completed at the third look", "active queued\nactive queued\ncompleted succeeded",
       "", "", 3},
      {"queued, and still queued at the last look", "active queued", "", queued, 6},
      {"queued with no merge status yet", "active notSet", "",
       "Pull request #8 is not completed yet: Azure DevOps has its completion queued (merge "
       "status \"notSet\"). Retry this step to look again; the base branch is brought up to "
       "date only once it is completed.",
       6},
      {"conflicts", "active conflicts", "", conflicts, 1},
      {"queued, then conflicts", "active queued\nactive conflicts", "", conflicts, 2},
      {"refused by a policy", "active rejectedByPolicy",
       "The policy Minimum number of reviewers is not met.",
       "Pull request #8 was not completed: a policy of `main` refused it (Azure DevOps says: "
       "\"The policy Minimum number of reviewers is not met.\"). Look at the pull request in the "
       "browser.",
       1},
      {"the merge failed", "active failure", "TF401181: object too large",
       "Pull request #8 was not completed: its merge failed (Azure DevOps says: \"TF401181: "
       "object too large\"). Look at the pull request in the browser.",
       1},
      {"abandoned meanwhile", "abandoned notSet", "",
       "Pull request #8 was not completed: it was abandoned.", 1},
      {"no status said", " ", "",
       "Pull request #8 may not be completed: Azure DevOps did not say its status. Look at the "
       "pull request in the browser.",
       1},
      {"a state this step does not know", "active blocked", "",
       "Pull request #8 was not completed: Azure DevOps shows its status as \"active\" and its "
       "merge status as \"blocked\".",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    AzureServer server(fake, kAzureHead, "", c.after, c.failure);
    int pauses = 0;
    // run_merge_with takes the number of looks and a pause hook. Counting the pauses shows one
    // pause between each pair of looks and none before the first.
    const StepOutcome o =
        run_merge_with(dir(), with(reviewed), {.looks = 6, .pause = [&] { ++pauses; }});
    if (c.error.empty()) {
      EXPECT_EQ(expect_done(o).summary, "merged #8");
    } else {
      const StepFailed f = expect_failed(o);
      EXPECT_EQ(f.error, c.error);
      EXPECT_TRUE(f.remedies.empty());
    }
    Argv want{show, kCompleteArgs};
    for (int i = 0; i < c.looks; ++i) want.push_back(show);
    EXPECT_EQ(body_named(fake.argv("az")), want);
    // For example, six looks at a pull request still queued give five pauses.
    EXPECT_EQ(pauses, c.looks - 1);
  }
  {
    SCOPED_TRACE("completed since the last look (a retry): merged, and not asked again");
    FakeTools fake;
    AzureServer server(fake, kAzureHead);
    // The status is already completed when the step runs, so there is one show and no completion.
    server.write("status", "completed");
    EXPECT_EQ(expect_done(run_merge(dir(), with(reviewed))).summary, "merged #8");
    EXPECT_EQ(fake.argv("az"), (Argv{show}));
  }
  {
    SCOPED_TRACE("completed elsewhere at another commit (a retry): said as such");
    FakeTools fake;
    // The server's head is forty "f" characters, so the completed pull request sits at a commit
    // other than pr_head_sha.
    AzureServer server(fake, std::string(40, 'f'));
    server.write("status", "completed");
    EXPECT_EQ(expect_failed(run_merge(dir(), with(reviewed))).error,
              "Pull request #8 was completed at commit " + std::string(40, 'f') +
                  " of `feature-8`, not at the reviewed commit " + kAzureHead +
                  ": the commits pushed after the review were merged unreviewed. This cannot be "
                  "undone from here; look at the pull request in the browser.");
    EXPECT_EQ(fake.argv("az"), (Argv{show}));
  }
}

// gh's --delete-branch also deletes the local branch of the head, switching
// to the base first when it is checked out. Work on that branch that the
// reviewed head lacks would go with it, so the merge does not start.
TEST(MergeKeepsLocalWork, OnlyABranchAtOrBehindTheReviewedHeadIsLeftToGh) {
  struct Case {
    const char* name;
    int unpushed = 0;            // local commits made after the push
    bool behind = false;         // the local branch is one commit behind instead
    bool checked_out = true;     // else main is checked out
    bool reviewed_known = true;  // pr_head_sha set (else origin/feature-7 stands in)
    std::string error;           // "" when it merges
  };
  // Pushing them would move the head off the reviewed commit: not a way to retry.
  const std::string one =
      "The local branch feature-7 has 1 commit that is not in pull request #7; merging would "
      "delete it with the branch. Move it to another branch, then retry (pushed, it would change "
      "the pull request, which then needs reviewing again).";
  const std::string two =
      "The local branch feature-7 has 2 commits that are not in pull request #7; merging would "
      "delete them with the branch. Move them to another branch, then retry (pushed, they would "
      "change the pull request, which then needs reviewing again).";
  // A local branch at or behind the reviewed head can go, but any commit beyond it stops the
  // merge, checked out or not. Without pr_head_sha, the fetched origin/feature-7 is the mark.
  const std::vector<Case> cases = {
      {"at the reviewed head", 0, false, true, true, ""},
      {"behind the reviewed head", 0, true, true, true, ""},
      {"at the fetched head, no reviewed head", 0, false, true, false, ""},
      {"one commit not pushed", 1, false, true, true, one},
      {"two commits not pushed", 2, false, true, true, two},
      {"not checked out", 1, false, false, true, one},
      {"ahead of the fetched head", 1, false, true, false, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.checkout_new("feature-7");
    repo.commit_file("a.txt", "a\n", "first");
    const std::string reviewed = repo.commit_file("b.txt", "b\n", "second");
    repo.push("feature-7");
    // The fetch sets origin/feature-7, the mark used when no reviewed head is given.
    repo.git({"fetch", "-q", "origin"});
    // Behind: the local branch drops the second commit, which stays on origin.
    if (c.behind) repo.git({"reset", "-q", "--hard", "HEAD~1"});
    for (int i = 0; i < c.unpushed; ++i) {
      repo.commit_file("local" + std::to_string(i) + ".txt", "mine\n", "not pushed");
    }
    const std::string local_tip = repo.head_sha();
    if (!c.checked_out) repo.checkout("main");

    FakeTools tools;
    const std::string origin = repo.origin().string();
    // What gh does: merge on the forge, delete the remote branch, then the
    // local one, leaving it first when it is checked out.
    GitHubServer server(tools, GitHubServer::Merge::Merges, reviewed,
                        "git -C '" + origin +
                            "' update-ref refs/heads/main refs/heads/feature-7 && git -C '" +
                            origin +
                            "' update-ref -d refs/heads/feature-7 || exit 1\n"
                            "if [ \"$(git branch --show-current)\" = feature-7 ]; then\n"
                            "  git checkout -q main || exit 1\n"
                            "fi\n"
                            "git branch -q -D feature-7 || exit 1\n");
    Vars vars{
        {"forge", "github"}, {"pr_number", "7"}, {"pr_base", "main"}, {"pr_head", "feature-7"}};
    if (c.reviewed_known) vars["pr_head_sha"] = reviewed;
    RunState state;
    state.vars = vars;

    const StepOutcome o = run_merge(repo.path_text(), state);
    if (c.error.empty()) {
      EXPECT_EQ(expect_done(o).summary, "merged #7");
      // Four gh calls: view, waits, merge, view.
      EXPECT_EQ(tools.calls("gh").size(), 4u);
      EXPECT_EQ(repo.git({"branch", "--list", "feature-7"}), "");
    } else {
      EXPECT_EQ(expect_failed(o).error, c.error);
      // Only the view and the waits query ran; the local tip and origin's branch are unchanged.
      EXPECT_EQ(tools.argv("gh"), (Argv{kViewBase7, kWaits7}));  // nothing merged
      EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/feature-7"})), local_tip);
      EXPECT_EQ(base::trim(repo.origin_git({"rev-parse", "refs/heads/feature-7"})), reviewed);
    }
  }
}

// abandon_remedy takes the number, gh's words and whether the failure is a conflict. The words
// become the error unchanged, and only a conflict adds the remedy.
TEST(AbandonRemedy, OnlyAConflictGetsTheFix) {
  const std::string words =
      "X Pull request #3 is not mergeable: the base branch policy prohibits "
      "the merge.";
  EXPECT_EQ(abandon_remedy("3", words, false).remedies.size(), 0u);
  EXPECT_EQ(abandon_remedy("3", words, false).error, words);
  EXPECT_EQ(abandon_remedy("3", "boom", true).remedies.size(), 1u);
  EXPECT_EQ(abandon_remedy("3", "boom", true).error, "boom");
}

// --- sync -------------------------------------------------------------------------------

TEST_F(ReviewSteps, SyncChecksOutTheBaseAndFastForwardsIt) {
  // Origin's main gains a commit; the step switches to main and pulls with --ff-only.
  repo.commit_on_origin("main", "merged.txt", "from the pull request\n", "squashed");

  const StepDone d = expect_done(run_sync(dir(), with({{"pr_base", "main"}})));

  EXPECT_EQ(d.summary, "on main, up to date");
  EXPECT_EQ(repo.current_branch(), "main");
  EXPECT_EQ(repo.read("merged.txt"), "from the pull request\n");
  ASSERT_EQ(d.artifacts.size(), 1u);
  EXPECT_EQ(d.artifacts[0].first, "sync_output");
  // sync_output holds git's own output, and the detail is that output trimmed.
  EXPECT_TRUE(base::contains(d.artifacts[0].second, "Fast-forward")) << d.artifacts[0].second;
  EXPECT_EQ(d.detail, base::trim(d.artifacts[0].second));
}

TEST_F(ReviewSteps, SyncJoinsBothOutputsAsTheyAre) {
  // Fake git: the switch prints "A \n" and the pull prints " B\n". The switch is called without
  // --create, so the step took main as an existing branch.
  tools.on("git", {"switch"}, {"A \n"}).on("git", {"-c", "color.diff=never", "pull"}, {" B\n"});
  const StepDone d = expect_done(run_sync(dir(), with({{"pr_base", "main"}})));
  // The outputs are joined as they are. Only the ends of the whole are trimmed for the detail,
  // while the artifact keeps them.
  EXPECT_EQ(d.detail, "A \n B");
  EXPECT_EQ(d.artifacts, (Artifacts{{"sync_output", "A \n B\n"}}));
  // --no-guess and --end-of-options stop switch from making a branch out of a remote one of that
  // name and from reading the name as an option. Colour is off for the pull.
  EXPECT_EQ(tools.argv("git"), (Argv{{"rev-parse", "--verify", "refs/heads/main"},
                                     {"switch", "--no-guess", "--end-of-options", "main"},
                                     {"-c", "color.diff=never", "pull", "--ff-only"}}));
}

// With no local base branch, a tag of its name must not be checked out in
// its place (a detached HEAD): the branch is made from origin's, and the
// user's own branch and work stay as they were.
TEST_F(ReviewSteps, SyncMakesTheBaseBranchWhenOnlyATagHasItsName) {
  repo.commit_file("work.txt", "on the topic\n", "topic work");
  const std::string topic = repo.head_sha();
  // A tag named main at the topic's commit, and no local main branch.
  repo.git({"tag", "main", topic});
  repo.git({"branch", "-D", "main"});
  repo.commit_on_origin("main", "merged.txt", "from the pull request\n", "squashed");
  // The real git runs while its calls are recorded.
  tools.pass_through("git");

  const StepDone d = expect_done(run_sync(dir(), with({{"pr_base", "main"}})));
  const Argv ran = tools.argv("git");

  EXPECT_EQ(d.summary, "on main, up to date");
  EXPECT_EQ(repo.current_branch(), "main");
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
  EXPECT_EQ(repo.read("merged.txt"), "from the pull request\n");
  // fix-parser and the tag both still point at the topic commit.
  EXPECT_EQ(repo.git({"rev-parse", "fix-parser", "refs/tags/main"}), topic + "\n" + topic + "\n");
  // The verify fails, so main is made from refs/remotes/origin/main with --track, not from the
  // tag.
  EXPECT_EQ(ran, (Argv{{"rev-parse", "--verify", "refs/heads/main"},
                       {"switch", "--no-guess", "--create", "main", "--track", "--end-of-options",
                        "refs/remotes/origin/main"},
                       {"-c", "color.diff=never", "pull", "--ff-only"}}));
}

// A tag or a local branch named "origin/main" is not origin's main: the
// base ends where origin's does, tracking it, made or not before.
TEST_F(ReviewSteps, SyncTakesOriginsBranchWhateverTheNamesAround) {
  // A tag and a branch each named origin/main, tried with and without a local main.
  for (const char* kind : {"tag", "branch"}) {
    for (const bool local_main : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (local_main ? ", local main" : ", no local main"));
      TestRepo r;
      r.checkout_new("fix-parser");
      r.commit_file("work.txt", "on the topic\n", "topic work");
      r.git({kind, "origin/main", "fix-parser"});
      if (!local_main) r.git({"branch", "-D", "main"});
      r.commit_on_origin("main", "merged.txt", "from the pull request\n", "squashed");

      const StepDone d = expect_done(run_sync(r.path_text(), with({{"pr_base", "main"}})));
      EXPECT_EQ(d.summary, "on main, up to date");
      EXPECT_EQ(r.current_branch(), "main");
      // main ends at origin's main and tracks refs/heads/main.
      EXPECT_EQ(r.head_sha(), base::trim(r.origin_git({"rev-parse", "refs/heads/main"})));
      EXPECT_EQ(r.git({"config", "branch.main.merge"}), "refs/heads/main\n");
    }
  }
}

TEST_F(ReviewSteps, SyncNeverReadsTheBaseAsAFile) {
  // A base that names no branch but matches a tracked file with local edits.
  repo.write("README.md", "# unsaved work\n");
  // README.md has no branch on origin, so the switch with --create fails. After --end-of-options
  // it is only a name, so the edited file survives.
  StepFailed f = expect_failed(run_sync(dir(), with({{"pr_base", "README.md"}})));
  EXPECT_TRUE(
      base::ends_with(f.error, while_running("git switch --no-guess --create README.md --track "
                                             "--end-of-options refs/remotes/origin/README.md")))
      << f.error;
  EXPECT_EQ(repo.read("README.md"), "# unsaved work\n");
}

TEST_F(ReviewSteps, SyncFailsWithGitsRefusal) {
  // A local change that the checkout would overwrite.
  repo.commit_file("README.md", "# on the branch\n", "branch edit");
  repo.write("README.md", "# unsaved work\n");
  StepFailed f = expect_failed(run_sync(dir(), with({{"pr_base", "main"}})));
  EXPECT_TRUE(base::contains(f.error, "would be overwritten by checkout")) << f.error;
  EXPECT_TRUE(
      base::ends_with(f.error, while_running("git switch --no-guess --end-of-options main")))
      << f.error;
  EXPECT_EQ(repo.read("README.md"), "# unsaved work\n");

  // A base that has moved on both sides cannot be fast-forwarded.
  repo.git({"checkout", "-q", "--", "README.md"});
  repo.checkout("main");
  repo.commit_file("local.txt", "local\n", "local only");
  repo.commit_on_origin("main", "remote.txt", "remote\n", "remote only");
  // main has a local commit and origin has another, so pull --ff-only fails, and the error ends
  // with that command.
  f = expect_failed(run_sync(dir(), with({{"pr_base", "main"}})));
  EXPECT_TRUE(base::ends_with(f.error, while_running("git -c color.diff=never pull --ff-only")))
      << f.error;
}

// --- dispatch and the whole flow ------------------------------------------------------

TEST_F(ReviewSteps, RunPrStepRefusesKindsOfOtherFlows) {
  // Preflight, OpenPr and RunScript belong to other flows; run_pr_step refuses them with a fixed
  // message.
  for (StepKind kind : {StepKind::Preflight, StepKind::OpenPr, StepKind::RunScript}) {
    EXPECT_EQ(expect_failed(run_pr_step(kind, dir(), {}, with({{"forge", "github"}}))).error,
              "step does not belong to this flow");
  }
}

TEST_F(ReviewSteps, ReviewFlowFindsChecksDiffsMergesAndSyncs) {
  repo.commit_file("src/parser.cpp", "int parse() { return 1; }\n", "fix the parser");
  repo.push("fix-parser");
  const std::string origin = repo.origin().string();
  // The find answer: pull request 7 at the pushed head, not from a fork.
  tools.on("gh", {"pr", "view", "--json"},
           {R"({"baseRefName":"main","headRefName":"fix-parser","headRefOid":")" + repo.head_sha() +
            R"(","isCrossRepository":false,"isDraft":false,"number":7,"state":"OPEN",)"
            R"("title":"Fix the parser","url":"https://github.com/o/r/pull/7"})"
            "\n"});
  // The status answer, registered by its full arguments: one passing build and a CLEAN merge
  // state.
  tools.on("gh",
           {"pr", "view", "7", "--json", "statusCheckRollup,mergeable,mergeStateStatus,headRefOid"},
           {R"({"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",
               "headRefOid":")" +
            repo.head_sha() + R"(","statusCheckRollup":[
               {"name":"build","status":"COMPLETED","conclusion":"SUCCESS"}]})"});
  // The forge's side of the merge: main takes the branch, and the branch goes.
  GitHubServer server(tools, GitHubServer::Merge::Merges, repo.head_sha(),
                      "git -C '" + origin +
                          "' update-ref refs/heads/main refs/heads/fix-parser && git -C '" +
                          origin + "' update-ref -d refs/heads/fix-parser || exit 1\n");

  RunState state;
  state.vars["forge"] = "github";
  // Runs one step kind through run_step, fails the test if the step writes a live line, and copies
  // the artifacts into state for the next step.
  const auto step = [&](StepKind kind) {
    RunNode node;
    node.id = "node";
    node.kind = kind;
    const StepOutcome o = run_step(node, dir(), {}, state, [](const std::string& line) {
      ADD_FAILURE() << "review steps write nothing live: " << line;
    });
    const StepDone d = expect_done(o);
    for (const auto& [name, value] : d.artifacts) state.vars[name] = value;
    return d;
  };

  EXPECT_EQ(step(StepKind::FindPr).summary, "#7 Fix the parser");
  EXPECT_EQ(step(StepKind::PrStatus).summary, "passing \xC2\xB7 CLEAN");
  const StepDone diff = step(StepKind::PrDiff);
  EXPECT_EQ(diff.summary, "1 file(s)");
  EXPECT_TRUE(base::contains(state.vars["pr_diff"], "+int parse() { return 1; }"));
  const std::string reviewed_head = state.vars["pr_head_sha"];
  EXPECT_EQ(reviewed_head, repo.head_sha());
  // The merge detail is the summary, because gh printed nothing.
  EXPECT_EQ(step(StepKind::Merge).detail, "merged #7");
  EXPECT_EQ(step(StepKind::Sync).summary, "on main, up to date");

  EXPECT_EQ(repo.current_branch(), "main");
  EXPECT_EQ(repo.read("src/parser.cpp"), "int parse() { return 1; }\n");
  // Six gh calls across the flow: find, status, then the merge's view, waits query, merge at the
  // reviewed head, and one view after it.
  EXPECT_EQ(
      tools.argv("gh"),
      (Argv{
          {"pr", "view", "--json",
           "number,title,url,state,baseRefName,headRefName,isDraft,headRefOid,isCrossRepository"},
          {"pr", "view", "7", "--json", "statusCheckRollup,mergeable,mergeStateStatus,headRefOid"},
          kViewBase7,
          kWaits7,
          {"pr", "merge", "7", "--squash", "--delete-branch", "--match-head-commit", reviewed_head},
          kViewBase7}));
}

}  // namespace
}  // namespace quenlith::flow
