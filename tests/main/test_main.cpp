// The main of every test program: an isolated environment per process, so
// tests never read or write the developer's home, git configuration or
// settings, and real git behaves the same on every machine.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Registered as a global gtest environment, so SetUp runs once before the first test and TearDown
// after the last; every variable it sets lasts for the whole process.
class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place through data(); if it fails, the process
    // aborts, since no test could run isolated.
    std::string tmpl = (fs::temp_directory_path() / "qn-env-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = fs::canonical(tmpl);
    // Each call creates root_/sub, limits it to its owner (0700) and points the variable at it,
    // e.g. HOME becomes <root>/home.
    const auto make = [&](const char* var, const char* sub) {
      fs::path p = root_ / sub;
      fs::create_directories(p);
      ::chmod(p.c_str(), 0700);
      setenv(var, p.c_str(), 1);
    };
    make("HOME", "home");
    make("XDG_DATA_HOME", "data");
    make("XDG_CONFIG_HOME", "config");
    make("XDG_CACHE_HOME", "cache");
    make("XDG_RUNTIME_DIR", "runtime");
    // Git then skips the system-wide config; with HOME moved, its global config is the .gitconfig
    // written below.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Test Author", 1);
    setenv("GIT_COMMITTER_EMAIL", "author@example.com", 1);
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const char* var : {"DEEPSEEK_API_KEY", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                            "GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT"}) {
      unsetenv(var);
    }
    std::ofstream cfg(root_ / "home" / ".gitconfig");
    cfg << "[init]\n\tdefaultBranch = main\n"
        << "[advice]\n\tdetachedHead = false\n"
        << "[commit]\n\tgpgsign = false\n"
        << "[protocol \"file\"]\n\tallow = always\n";
  }

  void TearDown() override {
    // With QN_KEEP_TMP set, the directory stays for inspection.
    if (std::getenv("QN_KEEP_TMP")) return;
    // The error_code overload makes a failed removal silent instead of throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);
  return RUN_ALL_TESTS();
}
