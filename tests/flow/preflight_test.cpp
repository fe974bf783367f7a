#include "flow/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/executor.h"
#include "flow/outcome_printers.h"
#include "services/git.h"
#include "services/llm.h"
#include "services/store.h"

namespace quenlith::flow {
namespace {

namespace fs = std::filesystem;
using quenlith::testing::CannedReply;
using quenlith::testing::ClosedPort;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::ModelServer;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using Argvs = std::vector<std::vector<std::string>>;

constexpr const char* kGitHubUrl = "https://github.com/acme/widget.git";
constexpr const char* kAzureUrl = "https://dev.azure.com/acme/tools/_git/widget";
constexpr const char* kModel = "qwen2.5-coder:14b";
constexpr const char* kNotOnPath =
    "not found on PATH — install it, or check it is on the PATH this app inherits";
constexpr const char* kGhHowToInstall =
    "not found on PATH — install gh with your system's package manager (the packages are listed "
    "at https://github.com/cli/cli#installation), or check it is on the PATH this app inherits";
constexpr const char* kFailed = "Preflight failed. Nothing in the repository has been touched.";

std::string sp(std::size_t n) { return std::string(n, ' '); }

// The lines every run on a repository cloned at main shows after the remote.
const std::string kOnMain =
    "base    main  (origin/HEAD)\n"
    "branch  main\n"
    "        main is protected — the commit node will branch off it\n";

// gh 2.23's report of a good sign-in, which it writes on standard error.
const std::string kSignedIn =
    "github.com\n  \xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n"
    "  \xE2\x9C\x93 Git operations for github.com configured to use https protocol.\n"
    "  \xE2\x9C\x93 Token: *******************\n";

const std::string kModelOk = "ok    qwen2.5-coder:14b" + sp(8) + "qwen2.5-coder:14b is pulled\n";

std::string failure_text(const std::vector<std::string>& failures, const std::string& report) {
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return std::string(kFailed) + "\n\n" + joined + "\n\n" + report;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return fs::canonical(a) == fs::canonical(b);
}

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(services::save_repo_bases({}).ok());
    server.answer("GET", "/api/tags", ModelServer::ollama_tags({"llama3:8b", kModel}));
  }

  void set_origin(const std::string& url) const { repo.git({"remote", "set-url", "origin", url}); }

  StepOutcome run() const { return run_preflight(repo.path_text(), server.ollama_config()); }

  TestRepo repo;
  ModelServer server;
  FakeTools tools;
};

TEST(PreflightLine, PadsTheLabelByCharacters) {
  struct Case {
    bool ok;
    std::string label, detail, line;
  } cases[] = {
      {true, "gh auth", "fine", "ok    gh auth" + sp(18) + "fine\n"},
      {false, "gh auth", "", "FAIL  gh auth" + sp(18) + "\n"},
      {true, "mod\xC3\xA8le", "x", "ok    mod\xC3\xA8le" + sp(19) + "x\n"},
      {true, std::string(24, 'm'), "x", "ok    " + std::string(24, 'm') + " x\n"},
      {false, std::string(30, 'm'), "x", "FAIL  " + std::string(30, 'm') + " x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preflight_line(c.ok, c.label, c.detail), c.line) << c.label;
  }
}

// The git code is tested with git 2.39 (the README names it); an older git
// may take an option it does not know for a path and say nothing, so the
// run stops before it asks git anything else.
TEST_F(Preflight, AnOlderGitThanTheOldestTestedIsRefusedPlainly) {
  set_origin(kGitHubUrl);
  tools.as_git_2_30();
  const auto outcome = run();
  ASSERT_FALSE(is_done(outcome));
  EXPECT_EQ(failed_of(outcome),
            (StepFailed{std::string(kFailed) +
                            "\n\ngit 2.30.2 is older than git 2.39, the oldest git Quenlith works "
                            "with: install a newer git, or put one first on the PATH this app "
                            "inherits",
                        {}}));
  EXPECT_EQ(tools.argv("git"), (Argvs{{"--version"}}));
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(server.requests().empty());

  // The oldest tested git, and later ones however they are written, pass.
  for (const std::string said : {"git version 2.39.0", "git version 2.40.1 (Apple Git-143)",
                                 "git version 3.0.0.windows.1"}) {
    FakeTools newer;
    newer.on("git", {"--version"}, {said + "\n"}).pass_through("git");
    const auto outcome = run_preflight(repo.path_text(), server.ollama_config());
    EXPECT_FALSE(!is_done(outcome) &&
                 base::contains(failed_of(outcome).error, "the oldest git Quenlith works with"))
        << said;
  }
}

TEST_F(Preflight, EverythingPassingOnGitHub) {
  set_origin(kGitHubUrl);
  tools.on("gh", {"--version"},
           {"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n"
            "https://github.com/cli/cli/releases/tag/v2.23.0\n"});
  tools.on("gh", {"auth", "status"}, {"", kSignedIn});

  const auto outcome = run();

  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  StepDone expected;
  expected.summary = "GitHub · base main";
  expected.detail = std::string("remote  ") + kGitHubUrl + "\nforge   GitHub\n" + kOnMain + "\n" +
                    "ok    gh auth" + sp(18) +
                    "\xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n" + kModelOk;
  expected.artifacts = {{"remote_url", kGitHubUrl}, {"forge", "github"}, {"base", "main"}};
  EXPECT_EQ(done_of(outcome), expected);

  // gh --version starts in no folder of ours, the sign-in check in the
  // application's own: neither looks at the repository.
  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--version"}));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"auth", "status", "--hostname", "github.com"}));
  for (const auto& c : calls) EXPECT_TRUE(same_folder(c.cwd, fs::current_path())) << c.cwd;
}

// gh fails the report of every host it knows when one of them has a stale
// login: only the origin's host is asked about, however its address is written.
TEST_F(Preflight, GhSignInIsCheckedForTheOriginsHostOnly) {
  const std::string stale =
      "github.com\n  \xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n"
      "ghe.example.com\n  X ghe.example.com: authentication failed\n"
      "  - The ghe.example.com token in /home/me/.config/gh/hosts.yml is no longer valid.\n";
  for (const std::string url :
       {"https://github.com/acme/widget.git", "git@github.com:acme/widget.git",
        "ssh://git@ssh.github.com:443/acme/widget.git", "https://me:tok@GitHub.com/acme/w"}) {
    SCOPED_TRACE(url);
    set_origin(url);
    FakeTools fake;
    fake.on("gh", {"auth", "status", "--hostname", "github.com"}, {"", kSignedIn});
    fake.on("gh", {"auth", "status"}, {"", stale, 1});
    const auto outcome = run();
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_THAT(done_of(outcome).detail,
                ::testing::HasSubstr("ok    gh auth" + sp(18) +
                                     "\xE2\x9C\x93 Logged in to github.com as me (GH_TOKEN)\n"));
    EXPECT_EQ(fake.argv("gh"),
              (Argvs{{"--version"}, {"auth", "status", "--hostname", "github.com"}}));
  }
}

TEST_F(Preflight, APasswordInTheRemotesAddressIsNotShown) {
  set_origin("https://me:ghp_s3cret@github.com/o/r.git");
  tools.on("gh", {"--version"}, {"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n"});
  tools.on("gh", {"auth", "status"}, {"", kSignedIn});

  const auto outcome = run();

  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(done_of(outcome).detail,
              ::testing::StartsWith("remote  https://me@github.com/o/r.git\nforge   GitHub\n"));
  EXPECT_THAT(done_of(outcome).detail, ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST_F(Preflight, EverythingPassingOnAzureDevOps) {
  set_origin(kAzureUrl);
  tools.on("az", {"account"}, {"me@example.com\n"});
  tools.otherwise("az", {"{}"});
  repo.git({"checkout", "-q", "-b", "feat/x"});

  const auto outcome = run();

  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(done_of(outcome).summary, "Azure DevOps · base main");
  EXPECT_EQ(done_of(outcome).detail, std::string("remote  ") + kAzureUrl +
                                         "\nforge   Azure DevOps\n"
                                         "base    main  (origin/HEAD)\n"
                                         "branch  feat/x\n"
                                         "\n"
                                         "ok    az CLI" +
                                         sp(19) +
                                         "installed\n"
                                         "ok    azure-devops extension" +
                                         sp(3) +
                                         "installed\n"
                                         "ok    az login" +
                                         sp(17) +
                                         "me@example.com\n"
                                         "ok    azure devops auth" +
                                         sp(8) + "can reach the project\n" + kModelOk);
  EXPECT_EQ(done_of(outcome).artifacts,
            (Artifacts{{"remote_url", kAzureUrl}, {"forge", "azure"}, {"base", "main"}}));

  const auto calls = tools.calls("az");
  ASSERT_EQ(calls.size(), 4u);
  const Argvs argv = {{"version"},
                      {"extension", "show", "--name", "azure-devops"},
                      {"account", "show", "--query", "user.name", "-o", "tsv"},
                      {"repos", "list", "--output", "none"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].args, argv[i]);
    // Only the project check asks about this repository.
    EXPECT_TRUE(same_folder(calls[i].cwd, i == 3 ? repo.dir() : fs::current_path()))
        << calls[i].cwd;
  }
}

// Every problem is collected and reported at once, with the whole report.
TEST(PreflightTools, ProblemsAreAllReported) {
  EXPECT_TRUE(services::save_repo_bases({}).ok());
  ModelServer server;
  server.answer("GET", "/api/tags", ModelServer::ollama_tags({kModel}));
  const Remedy install_gh = remedy_new("Install gh", "brew", {"install", "gh"});
  const Remedy add_extension = remedy_new("Add the azure-devops extension", "az",
                                          {"extension", "add", "--name", "azure-devops"});
  const std::string login_needed =
      "Before you can run Azure DevOps commands, you need to run the login command(az login if "
      "using AAD/MSA identity else az devops login if using PAT token) to setup credentials.";
  const std::string relogin =
      "not signed in to Azure DevOps — run `az login` again, or `az devops login` with a PAT. "
      "Neither can be done from here: both need a terminal.";
  struct Case {
    std::string name;
    std::string url;  // empty: no origin remote
    std::function<void(FakeTools&)> script;
    std::string head;  // the report up to the tool lines
    std::string tool_lines;
    std::vector<std::string> failures;
    std::vector<Remedy> remedies;
    Argvs gh, az;
  };
  const std::string github_head = std::string("remote  ") + kGitHubUrl + "\nforge   GitHub\n";
  const std::string azure_head = std::string("remote  ") + kAzureUrl + "\nforge   Azure DevOps\n";
  const Case cases[] = {
      // No fix that cannot run here: brew only where it is on the PATH.
      {"gh missing, and no brew",
       kGitHubUrl,
       [](FakeTools& t) { t.missing("gh").missing("brew"); },
       github_head,
       "FAIL  gh CLI" + sp(19) + kGhHowToInstall + "\n",
       {std::string("gh CLI: ") + kGhHowToInstall},
       {},
       {},
       {}},
      {"gh missing, brew at hand",
       kGitHubUrl,
       [](FakeTools& t) { t.missing("gh").add("brew"); },
       github_head,
       "FAIL  gh CLI" + sp(19) + kNotOnPath + "\n",
       {std::string("gh CLI: ") + kNotOnPath},
       {install_gh},
       {},
       {}},
      {"gh failing to start properly",
       kGitHubUrl,
       [](FakeTools& t) {
         t.on("gh", {"--version"}, {"", "broken install", 1}).missing("brew");
       },
       github_head,
       "FAIL  gh CLI" + sp(19) + kGhHowToInstall + "\n",
       {std::string("gh CLI: ") + kGhHowToInstall},
       {},
       {{"--version"}},
       {}},
      {"gh not signed in",
       kGitHubUrl,
       [](FakeTools& t) {
         t.on("gh", {"auth"},
              {"", "You are not logged into any GitHub hosts. Run gh auth login to authenticate.\n",
               1});
       },
       github_head,
       "FAIL  gh auth" + sp(18) + "not authenticated — run `gh auth login`, or set GH_TOKEN\n",
       {"gh auth: not authenticated — run `gh auth login`, or set GH_TOKEN"},
       {},
       {{"--version"}, {"auth", "status", "--hostname", "github.com"}},
       {}},
      {"gh signed in without saying so",
       kGitHubUrl,
       [](FakeTools& t) { t.on("gh", {"auth"}, {}); },
       github_head,
       "ok    gh auth" + sp(18) + "authenticated\n",
       {},
       {},
       {{"--version"}, {"auth", "status", "--hostname", "github.com"}},
       {}},
      {"az missing",
       kAzureUrl,
       [](FakeTools& t) { t.missing("az"); },
       azure_head,
       "FAIL  az CLI" + sp(19) + kNotOnPath + "\n",
       {std::string("az CLI: ") + kNotOnPath},
       {},
       {},
       {}},
      {"az without the extension, the login or the project",
       kAzureUrl,
       [&](FakeTools& t) {
         t.on("az", {"version"}, {"{}"});
         t.on("az", {"extension"}, {"", "ERROR: The extension azure-devops is not installed.", 1});
         t.on("az", {"account"}, {"", "ERROR: Please run 'az login' to setup account.", 1});
         t.on("az", {"repos"}, {"", login_needed, 1});
       },
       azure_head,
       "ok    az CLI" + sp(19) + "installed\n" + "FAIL  azure-devops extension" + sp(3) +
           "missing\n" + "FAIL  az login" + sp(17) +
           "not signed in — run `az login`, or set AZURE_DEVOPS_EXT_PAT\n" +
           "FAIL  azure devops auth" + sp(8) + relogin + "\n",
       {"azure-devops extension: missing",
        "az login: not signed in — run `az login`, or set AZURE_DEVOPS_EXT_PAT",
        "azure devops auth: " + relogin},
       {add_extension},
       {},
       {{"version"},
        {"extension", "show", "--name", "azure-devops"},
        {"account", "show", "--query", "user.name", "-o", "tsv"},
        {"repos", "list", "--output", "none"}}},
      {"az project unreachable",
       kAzureUrl,
       [](FakeTools& t) {
         t.on("az", {"repos"}, {"", "ERROR: TF400813: not authorized\nsecond line", 1});
       },
       azure_head,
       "ok    az CLI" + sp(19) + "installed\nok    azure-devops extension" + sp(3) +
           "installed\nok    az login" + sp(17) + "\nFAIL  azure devops auth" + sp(8) +
           "ERROR: TF400813: not authorized\n",
       {"azure devops auth: ERROR: TF400813: not authorized"},
       {},
       {},
       {{"version"},
        {"extension", "show", "--name", "azure-devops"},
        {"account", "show", "--query", "user.name", "-o", "tsv"},
        {"repos", "list", "--output", "none"}}},
      {"az project failing without a word",
       kAzureUrl,
       [](FakeTools& t) {
         t.on("az", {"account"}, {"me\n"});
         t.on("az", {"repos"}, {"", "", 1});
       },
       azure_head,
       "ok    az CLI" + sp(19) + "installed\nok    azure-devops extension" + sp(3) +
           "installed\nok    az login" + sp(17) + "me\nFAIL  azure devops auth" + sp(8) +
           "could not reach the project\n",
       {"azure devops auth: could not reach the project"},
       {},
       {},
       {{"version"},
        {"extension", "show", "--name", "azure-devops"},
        {"account", "show", "--query", "user.name", "-o", "tsv"},
        {"repos", "list", "--output", "none"}}},
      {"another host",
       "git@gitlab.com:acme/widget.git",
       [](FakeTools&) {},
       "remote  git@gitlab.com:acme/widget.git\nforge   unsupported (gitlab.com)\n",
       "FAIL  forge" + sp(20) +
           "gitlab.com is not supported — this flow needs a GitHub or Azure DevOps origin. "
           "Nothing was touched.\n",
       {"forge: gitlab.com is not supported — this flow needs a GitHub or Azure DevOps origin. "
        "Nothing was touched."},
       {},
       {},
       {}},
      // A local path has no host: the forge line names none, and the check
      // names the origin itself.
      {"an origin without a host",
       "/srv/git/widget.git",
       [](FakeTools&) {},
       "remote  /srv/git/widget.git\nforge   unsupported\n",
       "FAIL  forge" + sp(20) +
           "/srv/git/widget.git is not supported — this flow needs a GitHub or Azure DevOps "
           "origin. Nothing was touched.\n",
       {"forge: /srv/git/widget.git is not supported — this flow needs a GitHub or Azure "
        "DevOps origin. Nothing was touched."},
       {},
       {},
       {}},
      {"no origin",
       "",
       [](FakeTools&) {},
       "remote  (none)\nforge   no remote\n",
       "FAIL  remote" + sp(19) + "this repository has no `origin` remote\n",
       {"remote: this repository has no `origin` remote"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    FakeTools fakes;
    fakes.add("gh").add("az");
    c.script(fakes);
    std::string head = c.head;
    if (c.url.empty()) {
      repo.git({"remote", "remove", "origin"});
      head +=
          "base    main  (local main, no remote ref)\nbranch  main\n"
          "        main is protected — the commit node will branch off it\n";
    } else {
      repo.git({"remote", "set-url", "origin", c.url});
      head += kOnMain;
    }
    const std::string report = head + "\n" + c.tool_lines + kModelOk;

    const auto outcome = run_preflight(repo.path_text(), server.ollama_config());

    if (c.failures.empty()) {
      ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
      EXPECT_EQ(done_of(outcome).detail, report);
    } else {
      ASSERT_FALSE(is_done(outcome));
      EXPECT_EQ(failed_of(outcome), (StepFailed{failure_text(c.failures, report), c.remedies}));
    }
    EXPECT_EQ(fakes.argv("gh"), c.gh);
    EXPECT_EQ(fakes.argv("az"), c.az);
  }
}

TEST_F(Preflight, ModelProblems) {
  set_origin(kGitHubUrl);
  tools.missing("gh").add("brew");
  const std::string head = std::string("remote  ") + kGitHubUrl + "\nforge   GitHub\n" + kOnMain +
                           "\nFAIL  gh CLI" + sp(19) + kNotOnPath + "\n";
  const std::string gh_failure = std::string("gh CLI: ") + kNotOnPath;
  const Remedy install_gh = remedy_new("Install gh", "brew", {"install", "gh"});

  {
    SCOPED_TRACE("not pulled: the tool's fix comes first, then the pull");
    server.answer("GET", "/api/tags", ModelServer::ollama_tags({"llama3:8b"}));
    const std::string message =
        "reachable, but qwen2.5-coder:14b is not pulled. Available: llama3:8b";
    const auto outcome = run();
    ASSERT_FALSE(is_done(outcome));
    EXPECT_EQ(failed_of(outcome).error,
              failure_text({gh_failure, "model: " + message},
                           head + "FAIL  qwen2.5-coder:14b" + sp(8) + message + "\n"));
    const Remedy pull = remedy_with_env(
        "Pull qwen2.5-coder:14b", {"OLLAMA_HOST=" + server.base_url()}, "ollama", {"pull", kModel});
    EXPECT_EQ(failed_of(outcome).remedies, (std::vector<Remedy>{install_gh, pull}));
    EXPECT_EQ(pull.command, "OLLAMA_HOST=" + server.base_url() + " ollama pull qwen2.5-coder:14b");
  }
  {
    SCOPED_TRACE("not pulled: the pull goes to the address asked, whatever this app inherited");
    server.answer("GET", "/api/tags", ModelServer::ollama_tags({}));
    server.answer("GET", "/ollama/api/tags", ModelServer::ollama_tags({}));
    const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
    ::setenv("OLLAMA_HOST", "http://elsewhere.example:1", 1);
    struct Case {
      std::string url;
      std::string host;  // OLLAMA_HOST of the pull; "" when none is offered
    } cases[] = {
        {server.base_url() + "/", server.base_url()},
        {"HTTP://127.0.0.1:" + port, server.base_url()},
        // A path the command would drop: it would ask another server.
        {server.base_url() + "/ollama", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      auto config = server.ollama_config();
      config.ollama_url = c.url;
      const auto outcome = run_preflight(repo.path_text(), config);
      ASSERT_FALSE(is_done(outcome));
      const std::string message = "reachable, but qwen2.5-coder:14b is not pulled. Available: none";
      const std::string report = head + "FAIL  qwen2.5-coder:14b" + sp(8) + message + "\n";
      if (c.host.empty()) {
        EXPECT_EQ(failed_of(outcome),
                  (StepFailed{failure_text(
                                  {gh_failure, "model: " + message +
                                                   "\nThe ollama command cannot reach " + c.url +
                                                   " the way this app does: pull qwen2.5-coder:14b "
                                                   "on that server itself."},
                                  report),
                              {install_gh}}));
      } else {
        ASSERT_EQ(failed_of(outcome).remedies.size(), 2u);
        const Remedy& pull = failed_of(outcome).remedies[1];
        EXPECT_EQ(pull.env, std::vector<std::string>{"OLLAMA_HOST=" + c.host});
        EXPECT_EQ(pull.program, "ollama");
        EXPECT_EQ(pull.args, (std::vector<std::string>{"pull", kModel}));
      }
    }
    ::unsetenv("OLLAMA_HOST");
  }
  {
    SCOPED_TRACE("an answer that is no model list: said as answered, and no pull offered");
    const std::string tags = server.base_url() + "/api/tags";
    const std::pair<CannedReply, std::string> answers[] = {
        {ModelServer::error(404, "no route"),
         tags + R"( answered 404 Not Found: {"error":"no route"})"},
        {ModelServer::raw(500, R"({"models":[{"name":"qwen2.5-coder:14b"}]})"),
         tags +
             R"( answered 500 Internal Server Error: {"models":[{"name":"qwen2.5-coder:14b"}]})"},
    };
    for (const auto& [reply, message] : answers) {
      server.answer("GET", "/api/tags", reply);
      EXPECT_EQ(failed_of(run()),
                (StepFailed{failure_text({gh_failure, "model: " + message},
                                         head + "FAIL  qwen2.5-coder:14b" + sp(8) + message + "\n"),
                            {install_gh}}));
    }
  }
  {
    SCOPED_TRACE("a password in the address is shown nowhere");
    const std::string port = std::to_string(server.port());
    auto config = server.ollama_config();
    config.ollama_url = "http://ann:s3cret@127.0.0.1:" + port;
    const std::string shown = "http://ann@127.0.0.1:" + port;
    const std::string not_pulled =
        "reachable, but qwen2.5-coder:14b is not pulled. Available: none";
    const std::string failed = shown + "/api/tags answered 500 Internal Server Error: down";
    const std::pair<CannedReply, std::string> answers[] = {
        // The ollama command takes no user name: the text names the server instead.
        {ModelServer::ollama_tags({}),
         not_pulled + "\nThe ollama command cannot reach " + shown +
             " the way this app does: pull qwen2.5-coder:14b on that server itself."},
        {ModelServer::raw(500, "down"), failed},
    };
    for (const auto& [reply, failure] : answers) {
      server.answer("GET", "/api/tags", reply);
      const auto outcome = run_preflight(repo.path_text(), config);
      ASSERT_FALSE(is_done(outcome));
      const std::string line = failure.substr(0, failure.find('\n'));
      EXPECT_EQ(failed_of(outcome),
                (StepFailed{failure_text({gh_failure, "model: " + failure},
                                         head + "FAIL  qwen2.5-coder:14b" + sp(8) + line + "\n"),
                            {install_gh}}));
    }
  }
  {
    SCOPED_TRACE("unreachable: no fix to offer");
    ClosedPort closed;
    auto config = server.ollama_config();
    config.ollama_url = closed.base_url();
    const auto outcome = run_preflight(repo.path_text(), config);
    ASSERT_FALSE(is_done(outcome));
    // curl's wording (and its timing) is its own: compare around it.
    const std::string& error = failed_of(outcome).error;
    const std::string before =
        std::string(kFailed) + "\n\n" + gh_failure + "\nmodel: unreachable: ";
    const std::string line = "FAIL  qwen2.5-coder:14b" + sp(8) + "unreachable: ";
    EXPECT_EQ(error.substr(0, before.size()), before);
    const auto at = error.find("\n\n" + head + line);
    ASSERT_NE(at, std::string::npos) << error;
    EXPECT_EQ(error.find('\n', at + 2 + head.size()), error.size() - 1) << error;
    EXPECT_EQ(failed_of(outcome).remedies, std::vector<Remedy>{install_gh});
  }
  {
    SCOPED_TRACE("DeepSeek: its own model name, and no pull");
    auto config = server.deepseek_config();
    config.ollama_model = "never-shown";
    const auto outcome = run_preflight(repo.path_text(), config);
    ASSERT_FALSE(is_done(outcome));
    EXPECT_EQ(failed_of(outcome),
              (StepFailed{failure_text({gh_failure, "model: DEEPSEEK_API_KEY is not set"},
                                       head + "FAIL  deepseek-chat" + sp(12) +
                                           "DEEPSEEK_API_KEY is not set\n"),
                          {install_gh}}));
  }
}

TEST_F(Preflight, ABaseChosenForTheRepositoryIsCheckedOnOrigin) {
  repo.branch("develop");
  repo.push("develop");
  repo.branch("local-only");
  set_origin(kGitHubUrl);
  tools.add("gh");
  const std::string model_and_gh = "\nok    gh auth" + sp(18) + "authenticated\n" + kModelOk;
  const std::string head = std::string("remote  ") + kGitHubUrl + "\nforge   GitHub\n";

  EXPECT_TRUE(services::save_repo_bases({{{repo.path_text(), "develop"}}}).ok());
  auto outcome = run();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(done_of(outcome).detail,
            head +
                "base    develop  (set for this repository)\nbranch  main\n"
                "        main is protected — the commit node will branch off it\n"
                "ok    base branch on origin  develop\n" +
                model_and_gh);
  EXPECT_EQ(done_of(outcome).summary, "GitHub · base develop");

  EXPECT_TRUE(services::save_repo_bases({{{repo.path_text(), "local-only"}}}).ok());
  outcome = run();
  const std::string message =
      "base branch 'local-only' does not exist on origin — this repo's actual default looks like "
      "'main' (origin/HEAD)";
  EXPECT_EQ(outcome,
            StepOutcome(StepFailed{
                failure_text({message},
                             head +
                                 "base    local-only  (set for this repository)\nbranch  main\n"
                                 "        main is protected — the commit node will branch off it\n"
                                 "FAIL  base branch on origin  " +
                                 message + "\n" + model_and_gh),
                {}}));

  // The folder must match exactly; another spelling of it is not this repository.
  EXPECT_TRUE(services::save_repo_bases({{{repo.path_text() + "/", "local-only"}}}).ok());
  outcome = run();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(done_of(outcome).summary, "GitHub · base main");
}

TEST_F(Preflight, AFailingCurrentBranchEndsTheStepAlone) {
  TempDir not_a_repo;
  const auto expected = services::current_branch(not_a_repo.path());
  ASSERT_FALSE(expected.ok());
  const auto outcome = run_preflight(not_a_repo.path().string(), server.ollama_config());
  EXPECT_EQ(outcome, StepOutcome(StepFailed{expected.error(), {}}));
  EXPECT_TRUE(tools.argv("gh").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Preflight, ABranchOffTheBaseIsNotFlaggedAsProtected) {
  set_origin(kGitHubUrl);
  tools.add("gh");
  repo.checkout_new("feat/x");
  const auto outcome = run();
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(done_of(outcome).detail,
            std::string("remote  ") + kGitHubUrl +
                "\nforge   GitHub\nbase    main  (origin/HEAD)\nbranch  feat/x\n\nok    gh auth" +
                sp(18) + "authenticated\n" + kModelOk);
}

}  // namespace
}  // namespace quenlith::flow
