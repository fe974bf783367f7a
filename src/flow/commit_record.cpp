#include "flow/commit_record.h"

#include <atomic>

#include "flow/commit_under_way.h"
#include "services/store.h"

namespace quenlith::flow {

namespace {
std::atomic<std::size_t> under_way{0};
}  // namespace

CommitUnderWay::CommitUnderWay() { under_way.fetch_add(1); }
CommitUnderWay::~CommitUnderWay() { under_way.fetch_sub(1); }

std::size_t commits_under_way() { return under_way.load(); }

std::filesystem::path commit_records_dir() {
  const std::filesystem::path dir = services::config_dir();
  return dir.empty() ? dir : dir / "commits";
}

std::vector<CommitRecovery> recover_interrupted_commits(const std::filesystem::path& records_dir) {
  (void)records_dir;
  return {};  // records are not written yet
}

std::vector<CommitRecovery> recover_interrupted_commits() {
  return recover_interrupted_commits(commit_records_dir());
}

}  // namespace quenlith::flow
