#pragma once

// What the probe benchmarks share: a private environment with a fake gh on
// the PATH, a repository that probes down every path (an upstream, a tag,
// a pull request on github), and a shell script that runs the same git and
// gh commands as the probe, for the shell's side of a comparison.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/fixtures.h"

namespace quenlith::bench {

namespace fs = std::filesystem;

inline constexpr const char* kProbeFields =
    "number,title,url,state,statusCheckRollup,changedFiles,additions,deletions,commits";

// A gh that answers from shell built-ins only, so the fake costs what a
// process start costs and nothing more.
inline std::string fake_gh_script() {
  const std::string view =
      R"({"number":12,"title":"Add feature","url":"https://github.com/acme/widget/pull/12",)"
      R"("state":"OPEN","statusCheckRollup":[{"status":"COMPLETED","conclusion":"SUCCESS"}],)"
      R"("changedFiles":3,"additions":10,"deletions":2,"commits":[{},{}]})";
  return "#!/bin/sh\ncase \"$2\" in\n  view) printf '%s\\n' '" + view +
         "' ;;\n  list) printf '%s\\n' '[" + view + "," + view + "]' ;;\nesac\n";
}

// The commands probe_repo runs for these repositories, in its order, with
// every output captured as the probe captures it; the repositories are the
// script's arguments.
inline std::string shell_probe_script() {
  const std::string f = kProbeFields;
  return "for r in \"$@\"; do\n"
         "  cd \"$r\" || exit 1\n"
         "  branch=$(git branch --show-current)\n"
         "  status=$(git status --porcelain)\n"
         "  url=$(git remote get-url origin)\n"
         "  view=$(gh pr view --json " +
         f +
         ")\n"
         "  list=$(gh pr list --state open --json " +
         f +
         ")\n"
         "  counts=$(git rev-list --left-right --count '@{u}...HEAD')\n"
         "  head=$(git symbolic-ref --short refs/remotes/origin/HEAD)\n"
         "  tag=$(git describe --tags --abbrev=0 origin/main)\n"
         "  log=$(git log --format=%s \"$tag..origin/main\")\n"
         "  ahead=$(git rev-list --count origin/main..HEAD)\n"
         "done\n";
}

// HOME and the configuration folder under `root`, and git's identity. Call
// once, before any worker runs.
inline void set_git_environment(const fs::path& root) {
  const auto make = [&](const char* var, const char* sub) {
    const fs::path p = root / sub;
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
    ::setenv(var, p.c_str(), 1);
  };
  make("HOME", "home");
  make("XDG_CONFIG_HOME", "config");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    ::setenv(v, "bench@example.com", 1);
  }
  testing::write_file(root / "home/.gitconfig",
                      "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"
                      "[commit]\n\tgpgsign = false\n");
}

// The same with a fake gh first on the PATH.
inline void set_probe_environment(const fs::path& root) {
  set_git_environment(root);
  const fs::path bin = root / "bin";
  testing::write_file(bin / "gh", fake_gh_script());
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// A repository one commit ahead of its upstream and one past its release
// tag, with a changed file, whose origin reads as a github repository.
inline std::unique_ptr<testing::TestRepo> make_probe_repo(int number) {
  auto repo = std::make_unique<testing::TestRepo>();
  repo->tag("v1.0");
  repo->commit_file("change.txt", "x", "feat: change (#" + std::to_string(number) + ")");
  repo->push("main");
  repo->commit_file("local.txt", "y", "local work");
  repo->write("README.md", "edited\n");
  repo->git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  return repo;
}

}  // namespace quenlith::bench
