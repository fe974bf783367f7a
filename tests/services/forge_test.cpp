#include "services/forge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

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

// The host gh is asked about: as gh names it, whatever way the address is
// written; none for a path.
TEST(GitHubHost, AsGhNamesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/acme/widget.git", "github.com"},
      {"  https://GitHub.com/acme/widget  ", "github.com"},
      {"git@github.com:acme/widget.git", "github.com"},
      {"ssh://git@ssh.github.com:443/acme/widget.git", "github.com"},
      {"https://me:tok@github.com/acme/w", "github.com"},
      {"https://www.github.com/acme/w", "github.com"},
      {"https://github.com.example.org/acme/w", "github.com.example.org"},
      {"https://github.com/a@b/c", "github.com"},
      {"/srv/mirrors/github.com/acme/widget.git", ""},
      {"file:///srv/github.com/acme", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(github_host(url), host) << url;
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
      {"{\"pullRequestId\": -3, " + repo + "}", std::nullopt},
      {"{\"pullRequestId\": 0, " + repo + "}", std::nullopt},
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

TEST(OpenPullRequest, GitHubPassesTheTextsAsArgumentsAndTheBodyOnStandardInput) {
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
                                 title, "--body-file", "-"}));
  EXPECT_EQ(calls[0].stdin_text, body);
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
            "create --base main --head topic --title Title --body-file -`");
  auto az = open_pull_request(Forge::azure(), repo.path(), "main", "topic", "Title", "Body");
  ASSERT_FALSE(az.ok());
  EXPECT_EQ(az.error(),
            "ERROR: TF401179: An active pull request already exists.\n\nwhile running: `az repos "
            "pr create --source-branch=topic --target-branch=main --title=Title --description "
            "@- --output json`");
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
              (Args{"repos", "pr", "create", "--source-branch=topic", "--target-branch=main",
                    "--title=T", "--description", "@-", "--output", "json"}));
    EXPECT_EQ(calls[0].stdin_text, "line 1\nline 2");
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

// az puts a file's contents in place of an argument that starts with "@" or
// holds "=@": a drafted title, a commit subject or a branch name like that
// would send the user's credentials or environment to the forge. Such a text
// is refused before az starts; any other "@" reaches az as it stands, and the
// description always goes on standard input.
TEST(OpenPullRequest, AzNeverGetsATextItWouldReadAsAFile) {
  TempDir repo;
  const std::string secret = "https://me:s3cr3t-token@github.com";
  quenlith::testing::write_file(fs::path(std::getenv("HOME")) / ".git-credentials", secret + "\n");
  const std::string url_json = R"({"pullRequestId": 17, "repository": {"webUrl": "https://x"}})";
  const auto refused = [](const std::string& what, const std::string& text,
                          const std::string& fix) {
    return "Refusing to hand " + what + " `" + text +
           "` to az: az reads a text that starts with \"@\" or holds \"=@\" as the name of a "
           "file, and would send that file's contents instead. " +
           fix;
  };
  const std::string edit = "Edit the title, then try again.";
  const std::string rename = "Rename the branch, then try again.";
  struct Case {
    std::string head, base, title, body;
    std::string error;  // "" when az runs
  };
  const std::vector<Case> cases = {
      {"topic", "main", "@~/.git-credentials", "B",
       refused("the title", "@~/.git-credentials", edit)},
      {"topic", "main", "fix: x=@~/.git-credentials", "B",
       refused("the title", "fix: x=@~/.git-credentials", edit)},
      {"x=@/proc/self/environ", "main", "T", "B",
       refused("the branch name", "x=@/proc/self/environ", rename)},
      {"@topic", "main", "T", "B", refused("the branch name", "@topic", rename)},
      {"topic", "rel=@~/.git-credentials", "T", "B",
       refused("the base branch name", "rel=@~/.git-credentials",
               "Choose another base branch, then try again.")},
      // An "@" that az leaves alone.
      {"topic", "main", "Thanks @alice, a@b = c", "@~/.git-credentials", ""},
      {"feat/a@b", "main", "x = @y", "=@~/.git-credentials", ""},
      // Joined to its option, a text that starts with "-" is not read as one.
      {"-topic", "-main", "-Wshadow", "B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + c.head + " " + c.base);
    FakeTools tools;
    tools.otherwise("az", quenlith::testing::az_reading_files(url_json));
    auto r = open_pull_request(Forge::azure(), repo.path(), c.base, c.head, c.title, c.body);
    const auto calls = tools.calls("az");
    for (const auto& call : calls) {
      for (const auto& sent : call.sent) EXPECT_FALSE(base::contains(sent, "s3cr3t")) << sent;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(calls.size(), 1u);
    const Args want = {"repos",
                       "pr",
                       "create",
                       "--source-branch=" + c.head,
                       "--target-branch=" + c.base,
                       "--title=" + c.title,
                       "--description",
                       c.body,
                       "--output",
                       "json"};
    EXPECT_EQ(calls[0].sent, want);
    EXPECT_EQ(calls[0].stdin_text, c.body);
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

// A body past what an argument may hold (128 KB on Linux) reaches the tool on
// standard input; past what the forge takes (GitHub 65,536 characters, Azure
// DevOps 4,000, counted in UTF-16 units) it is cut after a whole line where
// one ends in the second half, else inside the line, with a note.
TEST(OpenPullRequest, ALongBodyIsCutToWhatTheForgeTakes) {
  std::string bullets;  // 5,000 lines of 32 bytes with their line breaks, 160 KB
  for (int i = 5000; i > 0; --i) {
    std::string n = std::to_string(i);
    n.insert(0, 4 - n.size(), '0');
    bullets += "- feat: change number " + n + " here\n";
  }
  bullets.pop_back();
  const std::string exact(65536, 'x');
  const std::string emoji = [] {
    std::string s;
    for (int i = 0; i < 33000; ++i) s += "\xF0\x9F\x9A\x80";  // 66,000 UTF-16 units
    return s;
  }();
  const std::string long_second = "first line\n" + std::string(70000, 'y') + "\nthird";
  const std::string gh_note = " takes at most 65536 characters]";
  struct Case {
    const char* name;
    Forge forge;
    std::string body;
    std::size_t kept;  // bytes of the body sent before the note
    std::string note;  // "" when the body goes whole
  };
  const Case cases[] = {
      {"exactly the limit", Forge::github(), exact, exact.size(), ""},
      {"one past the limit, one line", Forge::github(), exact + "x", 65471,
       "\n\n[\xE2\x80\xA6"
       "1 more line not shown: GitHub" +
           gh_note},
      {"5,000 commits on GitHub", Forge::github(), bullets, 2045 * 32 - 1,
       "\n\n[\xE2\x80\xA6"
       "2955 more lines not shown: GitHub" +
           gh_note},
      {"5,000 commits on Azure DevOps", Forge::azure(), bullets, 122 * 32 - 1,
       "\n\n[\xE2\x80\xA6"
       "4878 more lines not shown: Azure DevOps takes at most 4000 "
       "characters]"},
      {"characters outside the basic plane count twice", Forge::github(), emoji, 32735 * 4,
       "\n\n[\xE2\x80\xA6"
       "1 more line not shown: GitHub" +
           gh_note},
      {"a long line early is cut inside", Forge::github(), long_second, 65470,
       "\n\n[\xE2\x80\xA6"
       "2 more lines not shown: GitHub" +
           gh_note},
  };
  TempDir repo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.otherwise("gh", FakeAnswer{.out = "https://github.com/acme/widget/pull/7\n"});
    tools.otherwise("az",
                    FakeAnswer{.out = R"({"pullRequestId": 17, "repository": {"webUrl": "u"}})"});
    auto r = open_pull_request(c.forge, repo.path(), "main", "topic", "feat: change", c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto calls = tools.calls(c.forge == Forge::github() ? "gh" : "az");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_text, c.body.substr(0, c.kept) + c.note);
  }
}

}  // namespace
}  // namespace quenlith::services
