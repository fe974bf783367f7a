#include "services/forge.h"

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using Args = std::vector<std::string>;

TEST(DetectForge, FromOriginUrl) {
  const struct {
    std::string url;
    Forge want;
  } cases[] = {
      {"", Forge::no_remote()},
      {" \t\n\xE2\x80\x83", Forge::no_remote()},  // U+2003 is white space too
      {"  HTTPS://GitHub.COM/Acme/Widget.git  ", Forge::github()},
      {"git@github.com:acme/widget.git", Forge::github()},
      {"https://github.company.example/acme/widget", Forge::github()},
      {"https://dev.azure.com/acme/proj/_git/widget", Forge::azure()},
      {"git@ssh.dev.azure.com:v3/acme/proj/widget", Forge::azure()},
      {"https://acme.VisualStudio.com/proj/_git/widget", Forge::azure()},
      {"ssh://git@Code.Example.ORG:2222/team/widget.git", Forge::unsupported("code.example.org")},
      {"git@Bitbucket.org:team/widget.git", Forge::unsupported("bitbucket.org")},
      {"CODE.EXAMPLE.ORG/TEAM/WIDGET", Forge::unsupported("code.example.org")},
      {"https://ÄRGER.example/x.git", Forge::unsupported("ärger.example")},
      {"https://user@host.example", Forge::unsupported("host.example")},
      {"/srv/git/widget.git", Forge::unsupported("")},
      {"file:///srv/git/widget.git", Forge::unsupported("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_forge(c.url), c.want) << c.url;
  }
}

TEST(ForgeTexts, NameKeyAndRoundTrip) {
  const struct {
    Forge forge;
    std::string name, key;
  } cases[] = {
      {Forge::github(), "GitHub", "github"},
      {Forge::azure(), "Azure DevOps", "azure"},
      {Forge::unsupported("git.example.org"), "unsupported (git.example.org)",
       "unsupported:git.example.org"},
      {Forge::unsupported(""), "unsupported", "unsupported:"},
      {Forge::no_remote(), "no remote", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forge_display_name(c.forge), c.name);
    EXPECT_EQ(forge_key(c.forge), c.key);
    EXPECT_EQ(parse_forge_key(c.key), c.forge) << c.key;
  }
}

TEST(ForgeTexts, ParseKeyIsExactAndNeverFails) {
  const struct {
    std::string key;
    Forge want;
  } cases[] = {
      {"GitHub", Forge::unsupported("GitHub")},
      {" github", Forge::unsupported(" github")},
      {"", Forge::unsupported("")},
      {"unsupported:unsupported:h.example", Forge::unsupported("h.example")},
      {"unsupported:none", Forge::unsupported("none")},
      {"gitlab.example", Forge::unsupported("gitlab.example")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_forge_key(c.key), c.want) << c.key;
  }
}

TEST(AzurePrUrlFromJson, NeedsIntegerIdAndStringWebUrl) {
  const std::string repo = R"("repository": {"webUrl": "https://dev.azure.com/a/p/_git/w"})";
  const struct {
    std::string json;
    std::optional<std::string> want;
  } cases[] = {
      {"{\"pullRequestId\": 42, " + repo + "}", "https://dev.azure.com/a/p/_git/w/pullrequest/42"},
      {"{\"pullRequestId\": -3, " + repo + "}", "https://dev.azure.com/a/p/_git/w/pullrequest/-3"},
      {R"({"pullRequestId": 9223372036854775807, "repository": {"webUrl": " u/ "}})",
       " u/ /pullrequest/9223372036854775807"},
      {"{\"pullRequestId\": 42.5, " + repo + "}", std::nullopt},
      {"{\"pullRequestId\": 1e2, " + repo + "}", std::nullopt},
      {"{\"pullRequestId\": 9223372036854775808, " + repo + "}", std::nullopt},
      {"{\"pullRequestId\": \"42\", " + repo + "}", std::nullopt},
      {R"({"pullRequestId": 42})", std::nullopt},
      {R"({"pullRequestId": 42, "repository": {"webUrl": 7}})", std::nullopt},
      {R"({"pullRequestId": 42, "repository": "https://x"})", std::nullopt},
      {"[{\"pullRequestId\": 42, " + repo + "}]", std::nullopt},
      {"Created!", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azure_pr_url_from_json(c.json), c.want) << c.json;
  }
}

TEST(OpenPullRequest, GitHubPassesEveryTextAsItsOwnArgument) {
  TempDir repo;
  FakeTools tools;
  tools.otherwise("gh", FakeAnswer{.out = "https://github.com/acme/widget/pull/7\n"});
  const std::string title = "fix: \"quoted\" $HOME `tick`; rm -rf /";
  const std::string body = "- one\n- two\n\n--title injected";
  auto r = open_pull_request(Forge::github(), repo.path(), "main", "topic/x", title, body);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "https://github.com/acme/widget/pull/7");
  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"pr", "create", "--base", "main", "--head", "topic/x", "--title",
                                 title, "--body", body}));
  EXPECT_EQ(calls[0].cwd, repo.path());
}

TEST(OpenPullRequest, GitHubAddressFromOutput) {
  const struct {
    std::string out;
    std::string want;
  } cases[] = {
      {"Creating pull request for topic into main\n\nhttps://github.com/a/w/pull/8\n",
       "https://github.com/a/w/pull/8"},
      {"Warning: 1 uncommitted change\r\nhttps://github.com/a/w/pull/9\r\n",
       "https://github.com/a/w/pull/9"},
      {"  https://github.com/a/w/pull/3  \n",
       "https://github.com/a/w/pull/3"},  // not at line start
      {"https://\nhttps://github.com/a/w/pull/4 \n", "https://"},
      {"  pull request created, see http://example/pull/1\n\n",
       "pull request created, see "
       "http://example/pull/1"},
      {"", ""},
  };
  TempDir repo;
  for (const auto& c : cases) {
    FakeTools tools;
    tools.otherwise("gh", FakeAnswer{.out = c.out});
    auto r = open_pull_request(Forge::github(), repo.path(), "main", "topic", "t", "b");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << c.out;
  }
}

TEST(OpenPullRequest, ToolFailurePassesThrough) {
  TempDir repo;
  FakeTools tools;
  tools.otherwise("gh", FakeAnswer{.err = "To get started with GitHub CLI, please run:  gh auth "
                                          "login\n",
                                   .code = 4});
  tools.otherwise("az", FakeAnswer{.out = "ERROR: TF401179: An active pull request already "
                                          "exists.\n",
                                   .code = 1});
  auto gh = open_pull_request(Forge::github(), repo.path(), "main", "topic", "Title", "Body");
  ASSERT_FALSE(gh.ok());
  EXPECT_EQ(gh.error(),
            "To get started with GitHub CLI, please run:  gh auth login\n\nwhile running: `gh pr "
            "create --base main --head topic --title Title --body Body`");
  auto az = open_pull_request(Forge::azure(), repo.path(), "main", "topic", "Title", "Body");
  ASSERT_FALSE(az.ok());
  EXPECT_EQ(az.error(),
            "ERROR: TF401179: An active pull request already exists.\n\nwhile running: `az repos "
            "pr create --source-branch topic --target-branch main --title Title --description "
            "Body --output json`");
}

TEST(OpenPullRequest, AzureBuildsAddressOrFallsBackToOutput) {
  TempDir repo;
  {
    FakeTools tools;
    tools.otherwise("az", FakeAnswer{.out = R"({"pullRequestId": 17, "status": "active",
      "repository": {"webUrl": "https://dev.azure.com/acme/proj/_git/widget"}})"});
    auto r = open_pull_request(Forge::azure(), repo.path(), "main", "topic", "T", "line 1\nline 2");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "https://dev.azure.com/acme/proj/_git/widget/pullrequest/17");
    const auto calls = tools.calls("az");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              (Args{"repos", "pr", "create", "--source-branch", "topic", "--target-branch", "main",
                    "--title", "T", "--description", "line 1\nline 2", "--output", "json"}));
    EXPECT_EQ(calls[0].cwd, repo.path());
  }
  {
    FakeTools tools;
    tools.otherwise("az", FakeAnswer{.out = "\n {\"pullRequestId\": 17.5}\n"});
    auto r = open_pull_request(Forge::azure(), repo.path(), "main", "topic", "T", "B");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "{\"pullRequestId\": 17.5}");
  }
}

TEST(OpenPullRequest, WithoutAToolNothingRuns) {
  TempDir repo;
  FakeTools tools;
  tools.add("gh").add("az");
  auto unsupported = open_pull_request(Forge::unsupported("git.example.org"), repo.path(), "main",
                                       "topic", "T", "B");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(),
            "cannot open a pull request on git.example.org. The branch is pushed \xE2\x80\x94 open "
            "it by hand.");
  auto none = open_pull_request(Forge::no_remote(), repo.path(), "main", "topic", "T", "B");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no `origin` remote to open a pull request against");
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(tools.calls("az").empty());
}

}  // namespace
}  // namespace quenlith::services
