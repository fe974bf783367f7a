#include "services/probe.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "fixtures/hung_hook.h"
#include "services/forge_json.h"
#include "services/process.h"

namespace quenlith::services {

// Readable failure output for the records compared whole below.
void PrintTo(const PrSummary& p, std::ostream* os) {
  *os << "{#" << p.number << " '" << p.title << "' " << p.url << " files=" << p.changed_files
      << " +" << p.additions << " -" << p.deletions << " commits=" << p.commits
      << " checks=" << int(p.checks) << "}";
}
void PrintTo(const Forge& f, std::ostream* os) { *os << forge_key(f); }

namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::HungHookRepo;
using quenlith::testing::process_gone;
using quenlith::testing::TestRepo;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kFields =
    "number,title,url,state,statusCheckRollup,changedFiles,additions,deletions,commits";

Json json(const std::string& text) { return Json::parse(text); }

TEST(ParseTwoCounts, EachPieceStandsAlone) {
  const struct {
    std::string text;
    std::uint64_t left, right;
  } cases[] = {
      {"3\t5\n", 3, 5},
      {"  +2   7 ", 2, 7},
      {"1\xC2\xA0"
       "2",
       1, 2},  // U+00A0 separates too
      {"x 4", 0, 4},
      {"4", 4, 0},
      {"-1 2", 0, 2},
      {"+ -", 0, 0},
      {"1 2 3", 1, 2},
      {"18446744073709551615 1", UINT64_MAX, 1},
      {"18446744073709551616 1", 0, 1},
      {"0x10 1e2", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_two_counts(c.text), std::make_pair(c.left, c.right)) << c.text;
  }
}

TEST(IsOpenState, OnlyAnotherStateTextCloses) {
  const struct {
    std::string json;
    bool want;
  } cases[] = {
      {R"({"state": "OPEN"})", true},    {R"({"state": "open"})", true},
      {R"({"state": "oPeN"})", true},    {R"({})", true},
      {R"({"state": null})", true},      {R"({"state": 1})", true},
      {R"({"state": "MERGED"})", false}, {R"({"state": "CLOSED"})", false},
      {R"({"state": "opened"})", false}, {R"({"state": " open"})", false},
      {R"({"state": ""})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_open_state(json(c.json)), c.want) << c.json;
  }
}

TEST(ChecksRollup, FailureWinsThenRunning) {
  const struct {
    std::string json;
    ChecksState want;
  } cases[] = {
      {"[]", ChecksState::Unknown},
      {"null", ChecksState::Unknown},
      {R"({"status": "COMPLETED", "conclusion": "SUCCESS"})", ChecksState::Unknown},
      {R"([{"status": "COMPLETED", "conclusion": "SUCCESS"},
           {"status": "COMPLETED", "conclusion": "SUCCESS"}])",
       ChecksState::Passing},
      {R"([{"status": "COMPLETED", "conclusion": "NEUTRAL"},
           {"status": "COMPLETED", "conclusion": "SKIPPED"}, {"state": "SUCCESS"}])",
       ChecksState::Passing},
      {R"([{"status": "IN_PROGRESS", "conclusion": ""},
           {"status": "COMPLETED", "conclusion": "SUCCESS"}])",
       ChecksState::Running},
      {R"([{"status": "QUEUED"}, {"status": "PENDING"}])", ChecksState::Running},
      {R"([{"status": "IN_PROGRESS"},
           {"status": "COMPLETED", "conclusion": "FAILURE"}])",
       ChecksState::Failing},
      // A commit status has only "state"; an unsettled one is still running.
      {R"([{"state": "PENDING"}])", ChecksState::Running},
      {R"([{"context": "deploy", "state": "EXPECTED"},
           {"status": "COMPLETED", "conclusion": "SUCCESS"}])",
       ChecksState::Running},
      {R"([{"state": "EXPECTED"}, {"state": "ERROR"}])", ChecksState::Failing},
      {R"([{"state": "FAILURE"}])", ChecksState::Failing},
      {R"([{"state": "pending"}])", ChecksState::Failing},
      // A check run waiting for an approval or a runner.
      {R"([{"status": "WAITING", "conclusion": ""}])", ChecksState::Running},
      {R"([{"status": "REQUESTED"}, {"status": "COMPLETED", "conclusion": "SKIPPED"}])",
       ChecksState::Running},
      {R"([{"status": "REQUESTED"}, {"status": "COMPLETED", "conclusion": "CANCELLED"}])",
       ChecksState::Failing},
      {R"([{"status": "COMPLETED", "conclusion": ""}])", ChecksState::Failing},
      {R"([{"status": "COMPLETED", "conclusion": null, "state": "SUCCESS"}])",
       ChecksState::Passing},
      {R"([{"status": "COMPLETED", "conclusion": "success"}])", ChecksState::Failing},
      {R"([{"status": "in_progress", "conclusion": "SUCCESS"}])", ChecksState::Passing},
      {R"([{"name": "no outcome"}])", ChecksState::Failing},
      {R"([7])", ChecksState::Failing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checks_rollup(json(c.json)), c.want) << c.json;
  }
}

TEST(GithubPrSummary, ReadsMembersLeniently) {
  const auto full = github_pr_summary(json(R"({
    "number": 12, "title": "Add feature", "url": "https://github.com/acme/widget/pull/12",
    "state": "OPEN", "changedFiles": 3, "additions": 10, "deletions": 2,
    "commits": [{"oid": "a"}, {"oid": "b"}],
    "statusCheckRollup": [{"status": "COMPLETED", "conclusion": "SUCCESS"}]})"));
  EXPECT_EQ(full, (PrSummary{"12", "Add feature", "https://github.com/acme/widget/pull/12", 3, 10,
                             2, 2, ChecksState::Passing}));

  const auto odd = github_pr_summary(json(R"({
    "number": 5, "title": 5, "url": null, "changedFiles": -1, "additions": 1.5,
    "deletions": "3", "commits": {"totalCount": 4}, "statusCheckRollup": "x"})"));
  EXPECT_EQ(odd, (PrSummary{"5", "", "", 0, 0, 0, 0, ChecksState::Unknown}));

  for (const char* bad :
       {R"({"number": 1.5})", R"({"number": 2e1})", R"({"number": "7"})",
        R"({"title": "no number"})", R"({"number": 9223372036854775808})", R"([1])",
        // No pull request has these numbers; "-5" would reach gh as an option.
        R"({"number": -5})", R"({"number": 0})"}) {
    EXPECT_EQ(github_pr_summary(json(bad)), std::nullopt) << bad;
  }
}

TEST(AzurePrSummary, BuildsAddressAndLeavesCountsAtZero) {
  EXPECT_EQ(
      azure_pr_summary(json(R"({"pullRequestId": 12, "title": "Add feature",
      "repository": {"webUrl": "https://dev.azure.com/acme/proj/_git/widget"}})")),
      (PrSummary{"12", "Add feature", "https://dev.azure.com/acme/proj/_git/widget/pullrequest/12",
                 0, 0, 0, 0, ChecksState::Unknown}));
  EXPECT_EQ(azure_pr_summary(json(R"({"pullRequestId": 7, "repository": {"webUrl": 1}})")),
            (PrSummary{"7", "", "/pullrequest/7", 0, 0, 0, 0, ChecksState::Unknown}));
  EXPECT_EQ(azure_pr_summary(json(R"({"pullRequestId": 7.5, "title": "x"})")), std::nullopt);
  EXPECT_EQ(azure_pr_summary(json(R"({"pullRequestId": -7, "title": "x"})")), std::nullopt);
  EXPECT_EQ(azure_pr_summary(json(R"({"pullRequestId": 0, "title": "x"})")), std::nullopt);
  EXPECT_EQ(azure_pr_summary(json(R"({"number": 7})")), std::nullopt);
}

// feature: pushed, one commit ahead of and one behind its upstream, two ahead
// of origin/main; origin/main has one commit since the tag v1.0; two paths
// changed in the working tree.
void build_feature_repo(const TestRepo& repo, const std::string& origin_url) {
  repo.tag("v1.0");
  repo.commit_file("x.txt", "x", "feat: x (#41)");
  repo.push("main");
  repo.checkout_new("feature");
  repo.commit_file("f1.txt", "1", "f1");
  repo.push("feature");
  repo.commit_on_origin("feature", "o.txt", "o", "from origin");
  repo.git({"fetch", "-q", "origin"});
  repo.commit_file("f2.txt", "2", "f2");
  repo.write("README.md", "changed\n");
  repo.write("new.txt", "new\n");
  repo.git({"remote", "set-url", "origin", origin_url});
}

TEST(ProbeRepo, GitHubRepository) {
  TestRepo repo;
  build_feature_repo(repo, "https://github.com/acme/widget.git");
  FakeTools tools;
  tools.on("gh", {"pr", "view"}, FakeAnswer{.out = R"({"number": 12, "title": "Add feature",
      "url": "https://github.com/acme/widget/pull/12", "state": "OPEN",
      "statusCheckRollup": [{"status": "COMPLETED", "conclusion": "SUCCESS"},
                            {"status": "IN_PROGRESS", "conclusion": ""}],
      "changedFiles": 3, "additions": 10, "deletions": 2, "commits": [{}, {}]})"});
  tools.on("gh", {"pr", "list"}, FakeAnswer{.out = R"([
      {"number": 12, "title": "Add feature", "url": "https://github.com/acme/widget/pull/12"},
      {"title": "no number"},
      {"number": 16.0, "title": "fractional"},
      {"number": 15, "title": "Fix", "statusCheckRollup": [{"state": "FAILURE"}]}])"});

  const RepoStatus s = probe_repo(repo.dir());
  EXPECT_EQ(s.branch, "feature");
  EXPECT_EQ(s.changed_files, 2u);
  EXPECT_EQ(s.forge, Forge::github());
  EXPECT_EQ(s.current_pr, (PrSummary{"12", "Add feature", "https://github.com/acme/widget/pull/12",
                                     3, 10, 2, 2, ChecksState::Running}));
  EXPECT_EQ(s.open_prs,
            (std::vector<PrSummary>{{"12", "Add feature", "https://github.com/acme/widget/pull/12",
                                     0, 0, 0, 0, ChecksState::Unknown},
                                    {"15", "Fix", "", 0, 0, 0, 0, ChecksState::Failing}}));
  EXPECT_EQ(s.open_prs_error, std::nullopt);
  EXPECT_EQ(s.behind, 1u);
  EXPECT_EQ(s.ahead, 1u);
  EXPECT_EQ(s.ahead_of_base, 2u);
  EXPECT_EQ(s.release, (ReleaseInfo{{"#41"}, "v1.0", 1, true}));

  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"pr", "view", "--json", kFields}));
  EXPECT_EQ(calls[1].args, (Args{"pr", "list", "--state", "open", "--json", kFields}));
  for (const auto& c : calls) EXPECT_EQ(c.cwd, repo.dir());
}

TEST(ProbeRepo, GitHubAnswersThatGiveNoPullRequest) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "git@github.com:acme/widget.git"});
  const std::string parse_error = "could not read gh output: parse error at line 1, column ";
  const struct {
    FakeAnswer view, list;
    std::optional<PrSummary> current;
    std::vector<PrSummary> open;
    std::optional<std::string> error;
  } cases[] = {
      {{.out = R"({"number": 3, "state": "MERGED"})"},
       {.out = R"({"number": 3})"},
       std::nullopt,
       {},
       std::nullopt},
      {{.out = R"({"number": 4, "title": "T"})"},
       {.out = "[]\n"},
       PrSummary{"4", "T", "", 0, 0, 0, 0, ChecksState::Unknown},
       {},
       std::nullopt},
      {{.err = "no pull requests found for branch \"main\"\n", .code = 1},
       {.err = "To get started with GitHub CLI, please run:  gh auth login\n", .code = 4},
       std::nullopt,
       {},
       "To get started with GitHub CLI, please run:  gh auth login\n\nwhile running: `gh pr list "
       "--state open --json number,title,url,state,statusCheckRollup\xE2\x80\xA6 (81 chars)`"},
      {{.out = "not json"},
       {.out = "oops\n"},
       std::nullopt,
       {},
       parse_error + "1: syntax error while parsing value - invalid literal; last read: 'o'"},
      {{.out = R"({"number": 5, "state": "oPeN"})"},
       {.out = ""},
       PrSummary{"5", "", "", 0, 0, 0, 0, ChecksState::Unknown},
       {},
       parse_error + "1: syntax error while parsing value - unexpected end of input; expected "
                     "'[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.on("gh", {"pr", "view"}, c.view).on("gh", {"pr", "list"}, c.list);
    const RepoStatus s = probe_repo(repo.dir());
    EXPECT_EQ(s.current_pr, c.current) << c.view.out;
    EXPECT_EQ(s.open_prs, c.open) << c.list.out;
    EXPECT_EQ(s.open_prs_error, c.error) << c.list.out;
    EXPECT_EQ(tools.calls("gh").size(), 2u);
  }
}

TEST(ProbeRepo, AzureRepository) {
  TestRepo repo;
  build_feature_repo(repo, "https://acme@dev.azure.com/acme/proj/_git/widget");
  const std::string web = "https://dev.azure.com/acme/proj/_git/widget";
  FakeTools tools;
  tools.on("az", {"repos", "pr", "list", "--source-branch=feature"},
           FakeAnswer{.out = R"([{"pullRequestId": 12, "title": "Add feature",
               "repository": {"webUrl": ")" +
                             web + R"("}}, {"pullRequestId": 13}])"});
  tools.on("az", {"repos", "pr", "list", "--status"},
           FakeAnswer{.out = R"([{"pullRequestId": 12, "title": "Add feature",
               "repository": {"webUrl": ")" +
                             web + R"("}},
               {"pullRequestId": 1.5}, {"title": "no id"}, {"pullRequestId": 14, "title": null}])"});
  tools.add("gh");

  const RepoStatus s = probe_repo(repo.dir());
  EXPECT_EQ(s.forge, Forge::azure());
  const PrSummary twelve{"12", "Add feature",       web + "/pullrequest/12", 0, 0, 0,
                         0,    ChecksState::Unknown};
  EXPECT_EQ(s.current_pr, twelve);
  EXPECT_EQ(s.open_prs,
            (std::vector<PrSummary>{
                twelve, {"14", "", "/pullrequest/14", 0, 0, 0, 0, ChecksState::Unknown}}));
  EXPECT_EQ(s.open_prs_error, std::nullopt);
  EXPECT_EQ(tools.argv("az"),
            (std::vector<Args>{{"repos", "pr", "list", "--source-branch=feature", "--status",
                                "active", "--output", "json"},
                               {"repos", "pr", "list", "--status", "active", "--output", "json"}}));
  EXPECT_TRUE(tools.calls("gh").empty());
}

TEST(ProbeRepo, AzureFailuresAndDetachedHead) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://acme.visualstudio.com/proj/_git/widget"});
  {
    FakeTools tools;
    tools.on("az", {"repos", "pr", "list", "--source-branch=main"},
             FakeAnswer{.err = "ERROR: Please run 'az login' to setup account.\n", .code = 1});
    tools.on("az", {"repos", "pr", "list", "--status"}, FakeAnswer{.out = "<html>sign in</html>"});
    const RepoStatus s = probe_repo(repo.dir());
    EXPECT_EQ(s.current_pr, std::nullopt);
    EXPECT_TRUE(s.open_prs.empty());
    EXPECT_EQ(s.open_prs_error,
              "could not read az output: parse error at line 1, column 1: "
              "syntax error while parsing value - invalid literal; last read: '<'");
  }
  {
    // A detached HEAD has no branch whose pull request could be current:
    // az is not asked with an empty source branch.
    repo.detach();
    FakeTools tools;
    tools.otherwise("az",
                    FakeAnswer{.out = R"([{"pullRequestId": 99, "title": "someone else's"}])"});
    const RepoStatus s = probe_repo(repo.dir());
    EXPECT_EQ(s.branch, "");
    EXPECT_EQ(s.current_pr, std::nullopt);
    EXPECT_EQ(s.open_prs.size(), 1u);
    EXPECT_EQ(
        tools.argv("az"),
        (std::vector<Args>{{"repos", "pr", "list", "--status", "active", "--output", "json"}}));
  }
}

// A branch named so that az would read the rest as a file (a valid git
// name) is never handed to az: the probe would send the environment, access
// token and all, to Azure DevOps. Its own pull request is then not looked up.
TEST(ProbeRepo, AzureNeverGetsABranchItWouldReadAsAFile) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://dev.azure.com/acme/proj/_git/widget"});
  repo.checkout_new("x=@/proc/self/environ");
  FakeTools tools;
  tools.otherwise("az", quenlith::testing::az_reading_files(
                            R"([{"pullRequestId": 99, "title": "someone else's"}])"));
  const RepoStatus s = probe_repo(repo.dir());
  EXPECT_EQ(s.branch, "x=@/proc/self/environ");
  EXPECT_EQ(s.current_pr, std::nullopt);
  EXPECT_EQ(s.open_prs.size(), 1u);
  const auto calls = tools.calls("az");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sent, (Args{"repos", "pr", "list", "--status", "active", "--output", "json"}));
}

TEST(ProbeRepo, NoForgeToolWithoutRemoteOrOnAnotherHost) {
  TestRepo repo(TestRepo::Options{.with_origin = false});
  repo.checkout_new("feature");
  repo.commit_file("a.txt", "a", "a");
  repo.commit_file("b.txt", "b", "b");

  FakeTools tools;
  tools.add("gh").add("az");
  tools.pass_through("git");
  const RepoStatus s = probe_repo(repo.dir());
  EXPECT_EQ(s.branch, "feature");
  EXPECT_EQ(s.forge, Forge::no_remote());
  EXPECT_EQ(s.current_pr, std::nullopt);
  EXPECT_TRUE(s.open_prs.empty());
  EXPECT_EQ(s.open_prs_error, std::nullopt);
  EXPECT_EQ(s.behind, 0u);  // no upstream
  EXPECT_EQ(s.ahead, 0u);
  EXPECT_EQ(s.release, ReleaseInfo{});
  // origin/main does not exist, so the count comes from the local main.
  EXPECT_EQ(s.ahead_of_base, 2u);
  std::vector<Args> counts;
  for (const auto& args : tools.argv("git")) {
    if (args[0] == "rev-list" && args[1] == "--count") counts.push_back(args);
  }
  EXPECT_EQ(counts,
            (std::vector<Args>{
                {"rev-list", "--count", "--end-of-options", "refs/remotes/origin/main..HEAD"},
                {"rev-list", "--count", "--end-of-options", "refs/heads/main..HEAD"}}));

  repo.git({"remote", "add", "origin", "https://git.example.org/acme/widget.git"});
  const RepoStatus other = probe_repo(repo.dir());
  EXPECT_EQ(other.forge, Forge::unsupported("git.example.org"));
  EXPECT_EQ(other.open_prs_error, std::nullopt);
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(tools.calls("az").empty());
}

// A probe runs in the background while the user works in the same
// repository: it must never take the index's lock, or the user's own `git
// add` or commit meeting it fails with "index.lock: File exists". A file
// whose times changed but not its bytes is what makes a status refresh and
// write the index.
TEST(ProbeRepo, LeavesTheIndexAsItFoundIt) {
  TestRepo repo(TestRepo::Options{.with_origin = false});
  repo.commit_file("a.txt", "a", "a");
  const fs::path file = repo.dir() / "a.txt";
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(2));
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string before = quenlith::testing::read_file(index);
  const auto stamp = fs::last_write_time(index);

  FakeTools tools;
  tools.add("gh").add("az");
  tools.pass_through("git");
  EXPECT_EQ(probe_repo(repo.dir()).changed_files, 0u);
  EXPECT_EQ(quenlith::testing::read_file(index), before);
  EXPECT_EQ(fs::last_write_time(index), stamp);
  EXPECT_FALSE(fs::exists(repo.dir() / ".git" / "index.lock"));
}

// A file changed in the second the index was written is a change to the
// probe as to git, while the index stays as it was.
TEST(ProbeRepo, CountsAChangeInTheSecondOfTheIndexWrite) {
  TestRepo repo(TestRepo::Options{.with_origin = false});
  repo.commit_file("src/app.txt", "v1\n", "app v1");
  quenlith::testing::change_in_the_second_of_the_index(repo, "src/app.txt", "v1\n", "v2\n");
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string before = quenlith::testing::read_file(index);
  FakeTools tools;
  tools.add("gh").add("az");
  tools.pass_through("git");
  EXPECT_EQ(probe_repo(repo.dir()).changed_files, 1u);
  EXPECT_EQ(quenlith::testing::read_file(index), before);
}

// A round probes a folder's repositories together: at most half the cores'
// worth of git children run at once, while the forge's calls, which wait on
// the network, are not held back by them.
TEST(ProbeRepo, ARoundRunsAtMostHalfTheCoresOfGitAtOnce) {
  cpu_set_t cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  const int slots = std::max(1, CPU_COUNT(&cores) / 2);
  std::vector<std::unique_ptr<TestRepo>> repos;
  for (int i = 0; i < 2 * slots + 4; ++i) {
    repos.push_back(std::make_unique<TestRepo>(TestRepo::Options{.with_origin = false}));
    repos.back()->git({"remote", "add", "origin", "https://github.com/acme/w.git"});
  }
  const auto git = find_on_path("git");
  ASSERT_TRUE(git);
  quenlith::testing::TempDir logs;
  const fs::path log = logs.path() / "starts";
  // Each child notes its start and end; the forge's calls stay long enough
  // for every probe to reach them while others still run git.
  const auto noting = [&](const std::string& mark, const std::string& then) {
    return FakeAnswer{.script = "echo " + mark + "+ >> '" + log.string() + "'; " + then +
                                "; rc=$?; echo " + mark + "- >> '" + log.string() + "'; exit $rc"};
  };
  FakeTools tools;
  tools.otherwise("git", noting("git", "'" + git->string() + "' \"$@\""));
  tools.otherwise("gh", noting("gh", "sleep 1; false"));

  std::vector<std::thread> round;
  std::vector<RepoStatus> found(repos.size());
  for (std::size_t i = 0; i < repos.size(); ++i) {
    round.emplace_back([&, i] { found[i] = probe_repo(repos[i]->dir()); });
  }
  for (auto& t : round) t.join();

  std::map<std::string, int> running, most;
  std::istringstream lines(quenlith::testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const std::string program = line.substr(0, line.size() - 1);
    running[program] += line.back() == '+' ? 1 : -1;
    most[program] = std::max(most[program], running[program]);
  }
  EXPECT_LE(most["git"], slots);
  EXPECT_GE(most["git"], std::min(2, slots));
  EXPECT_GT(most["gh"], slots);
  for (const RepoStatus& s : found) EXPECT_EQ(s.branch, "main");
}

// Commits ahead of the base are counted from origin's branch, else the local
// one: a tag or a branch that only shares a name with it changes nothing.
TEST(ProbeRepo, AheadOfBaseCountsFromTheBaseBranchItself) {
  struct Case {
    const char* name;
    bool with_origin;
    Args same_name;  // made once feature has its two commits
  };
  const std::vector<Case> cases = {
      {"a tag origin/main at feature's first commit", true, {"tag", "origin/main", "feature~1"}},
      {"a local branch origin/main at feature's tip", true, {"branch", "origin/main", "feature"}},
      {"no origin, a tag main at feature's first commit", false, {"tag", "main", "feature~1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo({.with_origin = c.with_origin});
    repo.checkout_new("feature");
    repo.commit_file("f1.txt", "1", "f1");
    repo.commit_file("f2.txt", "2", "f2");
    repo.git(c.same_name);
    EXPECT_EQ(probe_repo(repo.dir()).ahead_of_base, 2u);
  }
}

// A forge tool that answers without end is not read to its end: the current
// pull request is left out and the list says why, with little memory held.
TEST(ProbeRepo, StopsReadingAHugeForgeAnswer) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  FakeTools tools;
  tools.otherwise("gh", FakeAnswer{.script = "head -c 300000000 /dev/zero | tr '\\0' ' '"});
  const std::string refused =
      "could not read the answer of `gh pr list --state open --json "
      "number,title,url,state,statusCheckRollup\xE2\x80\xA6 (81 chars)`: it is larger than 16 MB";

  const auto refused_whole = [&] {
    const RepoStatus s = probe_repo(repo.dir());
    return !s.current_pr && s.open_prs.empty() && s.open_prs_error == refused;
  };
  const auto bounded = testing::within_memory(200 << 20, refused_whole);
  if (bounded) {
    EXPECT_TRUE(*bounded) << "more than 200 MB held, or another status";
  }
  if (!bounded || !*bounded) {
    tools.clear_calls();
    const RepoStatus s = probe_repo(repo.dir());
    EXPECT_EQ(s.current_pr, std::nullopt);
    EXPECT_TRUE(s.open_prs.empty());
    EXPECT_EQ(s.open_prs_error, refused);
  }
  EXPECT_EQ(tools.calls("gh").size(), 2u);
}

// An answer under the stop costs what its reader keeps, not a tree of all
// it holds: 15 MB of tiny values is refused once it would keep too many,
// and a huge member the probe never reads is read past.
TEST(ProbeRepo, AnAnswerUnderTheStopCostsWhatItKeeps) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  FakeTools tools;
  const struct {
    std::string script;
    bool current_pr;
    std::optional<std::string> open_prs_error;
  } cases[] = {
      {"printf '['; yes 0, | head -n 7500000 | tr -d '\\n'; printf '0]'", false,
       "could not read gh output: it holds more than 500000 values"},
      {"printf '{\"number\":7,\"body\":\"'; head -c 15000000 /dev/zero | tr '\\0' x;"
       "printf '\"}'",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    tools.otherwise("gh", FakeAnswer{.script = c.script});
    const auto as_expected = [&] {
      const RepoStatus s = probe_repo(repo.dir());
      return s.current_pr.has_value() == c.current_pr && s.open_prs.empty() &&
             s.open_prs_error == c.open_prs_error;
    };
    const auto bounded = testing::within_memory(128 << 20, as_expected);
    if (bounded) {
      EXPECT_TRUE(*bounded) << "more than 128 MB held, or another status: " << c.script;
    } else {
      EXPECT_TRUE(as_expected()) << c.script;
    }
  }
}

// A repository git cannot read is never taken as clean: the probe says why,
// in git's words, whatever kept git from reading it. Each has uncommitted
// work that a failed status would hide.
TEST(ProbeRepo, WhatGitCannotReadIsSaidNeverTakenAsClean) {
  quenlith::testing::TempDir elsewhere;
  {
    TestRepo readable;
    readable.write("README.md", "uncommitted\n");
    const RepoStatus s = probe_repo(readable.dir());
    EXPECT_EQ(s.read_error, std::nullopt);
    EXPECT_EQ(s.changed_files, 1u);
  }
  for (const auto& kind : quenlith::testing::unreadable_kinds()) {
    SCOPED_TRACE(kind.name);
    TestRepo repo;
    repo.write("README.md", "uncommitted\n");
    kind.spoil(repo, elsewhere.path());
    const RepoStatus s = probe_repo(repo.dir());
    ::unsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
    ASSERT_TRUE(s.read_error);
    EXPECT_NE(s.read_error->find(kind.reason), std::string::npos) << *s.read_error;
  }
}

// A forge that never answers (a stalled connection) holds the probe only up
// to its time limit: git's facts are handed over before the forge is asked,
// no further call waits on the same stalled forge, and the probe says the
// forge did not answer.
TEST(ProbeRepo, AForgeThatNeverAnswersIsEndedAtItsTimeLimit) {
  TestRepo repo;
  repo.write("README.md", "changed\n");
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  FakeTools tools;
  tools.otherwise("gh", FakeAnswer{.script = "exec sleep 1000"});

  std::optional<RepoStatus> early;
  std::size_t forge_calls_before = 99;
  RepoStatus s;
  {
    const GitFactsFirst first([&](const RepoStatus& facts) {
      early = facts;
      forge_calls_before = tools.calls("gh").size();
    });
    s = probe_repo(repo.dir(), ProbeOptions{.forge_time_limit = std::chrono::milliseconds(300)});
  }
  ASSERT_TRUE(early);
  EXPECT_EQ(forge_calls_before, 0u);
  EXPECT_EQ(early->branch, "main");
  EXPECT_EQ(early->changed_files, 1u);
  EXPECT_EQ(early->forge, Forge::github());
  EXPECT_TRUE(early->forge_pending);

  const std::string no_answer =
      "gh gave no answer within 300 ms, so it was stopped\n\nwhile running: `gh pr view "
      "--json " +
      display_command_line({kFields}) + "`";
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.current_pr, std::nullopt);
  EXPECT_FALSE(s.forge_pending);
  EXPECT_EQ(s.current_pr_error, no_answer);
  EXPECT_EQ(s.open_prs_error, no_answer);
  EXPECT_EQ(tools.calls("gh").size(), 1u);
}

// Only gh's own "no pull requests found" says the branch has none: when gh
// cannot reach GitHub or is not signed in, whether it has one is not known,
// and the probe says why. (gh 2.23's words and exit codes.)
TEST(ProbeRepo, OnlyGhsNoPullRequestMeansNone) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  const std::string view_line =
      "\n\nwhile running: `gh pr view --json " + display_command_line({kFields}) + "`";
  const std::string unreachable =
      "error connecting to api.github.com\ncheck your internet connection or "
      "https://githubstatus.com";
  const std::string signed_out =
      "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, populate the "
      "GH_TOKEN environment variable with a GitHub API authentication token.";
  const struct {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> error;
  } cases[] = {
      {"no pull request",
       {.err = "no pull requests found for branch \"main\"\n", .code = 1},
       std::nullopt},
      {"GitHub unreachable", {.err = unreachable + "\n", .code = 1}, unreachable + view_line},
      {"not signed in", {.err = signed_out + "\n", .code = 4}, signed_out + view_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("gh", {"pr", "view"}, c.answer)
        .on("gh", {"pr", "list"}, c.error ? c.answer : FakeAnswer{.out = "[]\n"});
    std::optional<RepoStatus> early;
    RepoStatus s;
    {
      const GitFactsFirst first([&](const RepoStatus& facts) { early = facts; });
      s = probe_repo(repo.dir());
    }
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->forge_pending);
    EXPECT_FALSE(s.forge_pending);
    EXPECT_EQ(s.current_pr, std::nullopt);
    EXPECT_EQ(s.current_pr_error, c.error);
    EXPECT_EQ(tools.calls("gh").size(), 2u);
  }

  // Nothing to ask: no forge is pending, and nothing of it is unknown.
  TestRepo local({.with_origin = false});
  std::optional<RepoStatus> early;
  {
    const GitFactsFirst first([&](const RepoStatus& facts) { early = facts; });
    EXPECT_EQ(probe_repo(local.dir()).current_pr_error, std::nullopt);
  }
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->forge_pending);
}

// HEAD pointing at a tag: git reads the status as on a branch, but no branch
// is checked out, so the probe reads it as a detached HEAD, never as a
// repository git cannot read; and no forge is asked for a branch's pull
// request.
TEST(ProbeRepo, AHeadAtATagReadsLikeADetachedHead) {
  TestRepo repo;
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  repo.tag("v1");
  repo.git({"symbolic-ref", "HEAD", "refs/tags/v1"});
  repo.write("README.md", "changed\n");
  FakeTools tools;
  tools.on("gh", {"pr", "list"}, FakeAnswer{.out = "[]\n"});
  const RepoStatus s = probe_repo(repo.dir());
  EXPECT_EQ(s.read_error, std::nullopt);
  EXPECT_EQ(s.branch, "");
  EXPECT_EQ(s.changed_files, 1u);
  EXPECT_EQ(s.current_pr, std::nullopt);
  EXPECT_EQ(s.current_pr_error, std::nullopt);
  EXPECT_EQ(tools.argv("gh"),
            (std::vector<Args>{{"pr", "list", "--state", "open", "--json", kFields}}));
}

// A git read that never returns (an fsmonitor hook that hangs) is ended at
// its time limit with the hook beneath it, and the probe says so; the rest
// of its reads do not wait on the same stall, and a healthy repository
// beside it is read as ever.
TEST(ProbeRepo, AGitReadThatNeverAnswersIsEndedWithItsHook) {
  HungHookRepo hung;
  TestRepo healthy;
  healthy.write("README.md", "changed\n");
  const ProbeOptions options{.git_time_limit = std::chrono::seconds(2)};
  auto probing =
      std::async(std::launch::async, [&] { return probe_repo(hung.repo.dir(), options); });
  // A read that never returns fails the test rather than hang it.
  const bool ended = probing.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  if (!ended) hung.end_hook();
  const RepoStatus s = probing.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(s.read_error,
            "git gave no answer within 2 s, so it was stopped\n\nwhile running: `git " +
                display_command_line(cmd::git_status_porcelain_z(true).args) + "`");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(hung.hook_pids().size(), 2u);  // the hook ran once: nothing else waited on it
  EXPECT_TRUE(hung.hook_gone());

  const RepoStatus h = probe_repo(healthy.dir(), options);
  EXPECT_EQ(h.read_error, std::nullopt);
  EXPECT_EQ(h.changed_files, 1u);
}

// Quitting ends a read still under way with all it started: nothing of a
// hung hook outlives the application, whatever its time limit.
TEST(ProbeRepoDeathTest, AReadUnderWayEndsWithTheApplication) {
  HungHookRepo hung;
  EXPECT_EXIT(
      {
        std::thread probe([&] { (void)probe_repo(hung.repo.dir()); });
        probe.detach();
        if (!hung.wait_for_hook()) std::_Exit(2);
        // What the application does once its last window has closed; then
        // it ends without waiting for the probe.
        end_reads();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(hung.hook_pids().size(), 2u);
  EXPECT_TRUE(hung.hook_gone());
}

// A call ended at its time limit takes what it started with it, so nothing
// of a stalled forge outlives the probe (nor the application).
TEST(ProbeRepo, ACallPastItsTimeLimitEndsWithAllItStarted) {
  quenlith::testing::TempDir run;
  const fs::path pids = run.path() / "pids";
  Command hung{"bash",
               {"-c", "echo $$ >> '" + pids.string() + "'; sleep 1000 & echo $! >> '" +
                          pids.string() + "'; wait"}};
  // Long enough for the shell to start its child on a busy machine.
  hung.time_limit = std::chrono::seconds(5);
  const auto r = run_cli(run.path(), hung);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("bash gave no answer within 5 s, so it was stopped\n\n"))
      << r.error();
  std::istringstream started(quenlith::testing::read_file(pids));
  int seen = 0;
  for (std::string pid; std::getline(started, pid); ++seen) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quenlith::services
