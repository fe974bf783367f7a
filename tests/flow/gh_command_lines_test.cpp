// Every gh command line the application can start, handed to Debian's real
// gh: each must be one gh takes (it gets as far as the network). A fake gh
// that answered a line real gh refuses would hide that the application
// cannot work at all.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/review.h"
#include "services/commands.h"
#include "services/forge.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

namespace cmd = services::cmd;

struct Line {
  std::string builder;  // the gh_* builder in commands.h, or where else it is built
  services::Command command;
};

const std::string kSha = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";

std::vector<Line> every_gh_line() {
  std::vector<Line> lines = {
      {"gh_pr_create", cmd::gh_pr_create("main", "feat/x", "Fix the parser", "body")},
      {"gh_pr_view_current", cmd::gh_pr_view_current()},
      {"gh_pr_list_open", cmd::gh_pr_list_open()},
      {"gh_pr_list_all_for_branches", cmd::gh_pr_list_all_for_branches()},
      {"gh_pr_view_find", cmd::gh_pr_view_find("")},
      {"gh_pr_view_find", cmd::gh_pr_view_find("12")},
      {"gh_pr_view_checks", cmd::gh_pr_view_checks("7")},
      {"gh_pr_view_merge_state", cmd::gh_pr_view_merge_state("7")},
      {"gh_pr_merge_waits", cmd::gh_pr_merge_waits("7")},
      {"gh_run_view_log_failed", cmd::gh_run_view_log_failed("123")},
      {"gh_pr_merge_squash", cmd::gh_pr_merge_squash("7", "")},
      {"gh_pr_merge_squash", cmd::gh_pr_merge_squash("7", kSha)},
      {"gh_pr_close", cmd::gh_pr_close("7", "closing")},
      {"gh_version", cmd::gh_version()},
      {"gh_auth_status", cmd::gh_auth_status("github.com")},
      {"gh_auth_status", cmd::gh_auth_status("")},
  };
  // Built elsewhere from those: the pull request the forge opens, and the
  // merge's fix, which the user runs as it stands.
  if (auto open = services::pull_request_command(services::Forge::github(), "main", "feat/x",
                                                 "Fix the parser", "body")) {
    lines.push_back({"pull_request_command", *open});
  }
  const StepFailed conflict = abandon_remedy("7", "conflicts", true);
  for (const Remedy& r : conflict.remedies) {
    lines.push_back({"abandon_remedy", services::Command{r.program, r.args}});
  }
  return lines;
}

TEST(GhCommandLines, RealGhTakesEveryOne) {
  const auto lines = every_gh_line();
  ASSERT_EQ(lines.back().builder, "abandon_remedy");
  for (const auto& line : lines) {
    SCOPED_TRACE(line.builder);
    EXPECT_EQ(line.command.program, "gh");
    const auto refusal = testing::real_gh_refusal(line.command.args);
    EXPECT_FALSE(refusal) << "gh refused it (exit " << refusal->code << "): " << refusal->words;
  }
}

// A builder added to commands.h is a line this test must hand to gh too.
TEST(GhCommandLines, EveryBuilderIsHandedToGh) {
  const std::string header =
      testing::read_file(std::filesystem::path(QN_SOURCE_DIR) / "src/services/commands.h");
  std::set<std::string> declared;
  const std::regex builder(R"(Command (gh_\w+)\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), builder);
       it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1]);
  }
  std::set<std::string> handed;
  for (const auto& line : every_gh_line()) handed.insert(line.builder);
  for (const auto& name : declared) EXPECT_TRUE(handed.count(name)) << name;
  EXPECT_GE(declared.size(), 13u);
}

// The check is real gh's: a field gh 2.23 does not know, and a flag it does
// not have, are refused there with its words and exit code.
TEST(GhCommandLines, RealGhRefusesWhatItDoesNotKnow) {
  const auto field = testing::real_gh_refusal(
      {"pr", "view", "7", "--json", "baseRefName,state,mergeQueueEntry,autoMergeRequest"});
  ASSERT_TRUE(field);
  EXPECT_EQ(field->code, 1);
  EXPECT_TRUE(field->words.starts_with("Unknown JSON field: \"mergeQueueEntry\"\n"))
      << field->words;

  const auto flag = testing::real_gh_refusal({"pr", "merge", "7", "--squash", "--no-such-flag"});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->code, 1);
  EXPECT_TRUE(flag->words.starts_with("unknown flag: --no-such-flag\n")) << flag->words;
}

// A fake gh fails as gh fails on a command line gh refuses, whatever answer
// it was given for it.
TEST(GhCommandLines, AFakeGhFailsAsRealGhOnARefusal) {
  testing::TempDir dir;
  testing::FakeTools tools;
  tools.otherwise("gh", {R"({"state":"MERGED"})"});
  auto refused = services::run_captured(
      dir.path(), {"gh", {"pr", "view", "7", "--json", "state,mergeQueueEntry"}});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->code, 1);
  EXPECT_EQ(refused->out, "");
  EXPECT_TRUE(refused->err.starts_with("Unknown JSON field: \"mergeQueueEntry\"\n"))
      << refused->err;
  auto taken = services::run_captured(dir.path(), {"gh", {"pr", "view", "7", "--json", "state"}});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->code, 0);
  EXPECT_EQ(taken->out, R"({"state":"MERGED"})");
}

}  // namespace
}  // namespace quenlith::flow
