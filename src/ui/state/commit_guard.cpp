#include "ui/state/commit_guard.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "services/repo_scan.h"

namespace quenlith::ui {

namespace fs = std::filesystem;

namespace {

// Steps in flight count before they look at `closed`, and the quit closes
// before it looks at the count: one of the two always sees the other, so no
// step begins after the quit found none.
std::atomic<std::size_t> steps_in_flight{0};
std::atomic<bool> closed{false};
std::atomic<bool> recovering{false};

std::mutex repos_mutex;
std::map<std::string, std::size_t>& repos_in_flight() {
  // Never destroyed: a worker may still leave after the statics ended.
  static auto* repos = new std::map<std::string, std::size_t>;
  return *repos;
}

}  // namespace

bool enter_commit_step(const std::string& repo) {
  steps_in_flight.fetch_add(1);
  if (closed.load()) {
    steps_in_flight.fetch_sub(1);
    return false;
  }
  std::lock_guard lock(repos_mutex);
  ++repos_in_flight()[repo];
  return true;
}

void leave_commit_step(const std::string& repo) {
  {
    std::lock_guard lock(repos_mutex);
    auto& repos = repos_in_flight();
    if (auto it = repos.find(repo); it != repos.end() && --it->second == 0) repos.erase(it);
  }
  steps_in_flight.fetch_sub(1);
}

void close_commit_steps() { closed.store(true); }

bool commit_under_way() {
  return steps_in_flight.load() > 0 || flow::commits_under_way() > 0 || recovering.load();
}

std::vector<std::string> repos_committing() {
  std::lock_guard lock(repos_mutex);
  std::vector<std::string> out;
  for (const auto& [repo, n] : repos_in_flight()) out.push_back(repo);
  return out;
}

const runtime::Signal<Quitting>& quitting() {
  static auto* s = new runtime::Signal<Quitting>();
  return *s;
}

namespace {

void wait_then_quit(runtime::Scheduler& scheduler, const std::function<void()>& quit) {
  if (!commit_under_way()) {
    quit();
    return;
  }
  quitting().set(Quitting{true, repos_committing()});
  scheduler.post_after(kQuitPoll, [&scheduler, quit] { wait_then_quit(scheduler, quit); });
}

}  // namespace

void request_quit(runtime::Scheduler& scheduler, std::function<void()> quit) {
  if (quitting().peek().waiting) return;
  close_commit_steps();
  wait_then_quit(scheduler, quit);
}

std::string finishing_text(const std::vector<std::string>& repos) {
  std::vector<std::string> names;
  for (const auto& r : repos) names.push_back(services::path_display_name(fs::path(r)));
  if (names.empty()) return "Finishing a commit\xE2\x80\xA6 Quenlith closes when it is done.";
  if (names.size() == 1) {
    return base::format("Finishing the commit in {}\xE2\x80\xA6 Quenlith closes when it is done.",
                        names.front());
  }
  return base::format("Finishing the commits in {}\xE2\x80\xA6 Quenlith closes when they are done.",
                      base::join(names, ", "));
}

bool RecoveryState::operator==(const RecoveryState& o) const {
  const auto same = [](const flow::CommitRecovery& a, const flow::CommitRecovery& b) {
    return a.repo == b.repo && a.outcome == b.outcome && a.message == b.message;
  };
  return running == o.running && dismissed == o.dismissed &&
         std::equal(found.begin(), found.end(), o.found.begin(), o.found.end(), same);
}

const runtime::Signal<RecoveryState>& commit_recovery() {
  static auto* s = new runtime::Signal<RecoveryState>();
  return *s;
}

void begin_commit_recovery() {
  recovering.store(true);
  commit_recovery().update([](RecoveryState& s) { s.running = true; });
}

void finish_commit_recovery(std::vector<flow::CommitRecovery> found) {
  commit_recovery().update([&](RecoveryState& s) {
    s.running = false;
    for (auto& f : found) {
      s.found.push_back(std::move(f));
      s.dismissed.push_back(false);
    }
  });
  recovering.store(false);
}

void start_commit_recovery(runtime::Scheduler& scheduler,
                           std::function<std::vector<flow::CommitRecovery>()> recover) {
  begin_commit_recovery();
  scheduler.run_in_pool(
      [&scheduler, recover = std::move(recover)] {
        auto found = std::make_shared<std::vector<flow::CommitRecovery>>(recover());
        // Here, not on the interface thread: a quit that no longer turns the
        // loop still sees that the recovery has ended.
        recovering.store(false);
        scheduler.post([found] { finish_commit_recovery(std::move(*found)); });
      },
      runtime::Lane::Long);
}

void dismiss_recovery(std::size_t index) {
  if (index >= commit_recovery().peek().dismissed.size()) return;
  commit_recovery().update([&](RecoveryState& s) { s.dismissed[index] = true; });
}

bool folder_holds(const std::string& folder, const std::string& repo) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(fs::path(folder), ec).lexically_normal();
  const fs::path r = fs::weakly_canonical(fs::path(repo), ec).lexically_normal();
  const auto trimmed = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
  return trimmed(r) == trimmed(f) || trimmed(r).parent_path() == trimmed(f);
}

}  // namespace quenlith::ui
