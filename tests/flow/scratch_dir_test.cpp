#include "flow/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/scan_step.h"

namespace quenlith::flow {
namespace {

namespace fs = std::filesystem;
using quenlith::testing::TestRepo;

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A scan killed midway leaves its folder behind; the next scan removes it,
// and leaves alone the folders of a process that still runs.
TEST(ScratchDir, AScanRemovesTheFoldersOfScansThatDied) {
  const fs::path tmp = fs::temp_directory_path();
  const fs::path stale = tmp / base::format("quenlith-scan-{}-abc123", ended_process());
  const fs::path live = tmp / base::format("quenlith-scan-{}-def456", ::getpid());
  const fs::path other = tmp / base::format("quenlith-other-{}-abc123", ended_process());
  for (const auto& dir : {stale, live, other}) {
    fs::create_directories(dir / "objects");
    quenlith::testing::write_file(dir / "index", "left behind");
  }
  TestRepo repo;
  repo.write("new.txt", "new\n");
  const auto outcome = run_scan_changes(repo.path_text(), RunState{});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "index"));
  EXPECT_TRUE(fs::exists(other / "index"));
  fs::remove_all(live);
  fs::remove_all(other);
}

}  // namespace
}  // namespace quenlith::flow
