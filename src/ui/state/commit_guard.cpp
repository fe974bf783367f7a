/*
 * Keeps commits whole across quitting and restarting, for the whole process. A commit step is
 * counted by enter_commit_step and leave_commit_step, and the per-repository map shows where
 * commits run. close_commit_steps refuses new steps, and request_quit polls every kQuitPoll and
 * publishes Quitting until no commit runs. At start, start_commit_recovery lists the interrupted
 * records on a pool worker, then recovers each on its own Long-lane worker with a StopWaiting that
 * a user's stop or a quit triggers. Every change to RecoveryState is posted to the interface
 * thread, and the shared maps live on the heap, never freed.
 */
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
// Only ever set to true: once closed, no commit step is accepted for the rest of the process.
std::atomic<bool> closed{false};

std::mutex repos_mutex;
// A count per repository lets two steps share one repository; the key is erased only when its last
// step leaves, and the map keeps repositories_committing sorted and unique.
std::map<std::string, std::size_t>& repos_in_flight() {
  // Never destroyed: a worker may still leave after the statics ended.
  static auto* repos = new std::map<std::string, std::size_t>;
  return *repos;
}

}  // namespace

bool enter_commit_step(const std::string& repo) {
  steps_in_flight.fetch_add(1);
  if (closed.load()) {
    // A refused step undoes its count so it does not hold the quit open.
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

void close_commit_steps() {
  closed.store(true);
  // Stopping the waits lets each pending recovery give up and leave its record for the next start.
  stop_every_recovery_wait();
}

bool commit_under_way() { return steps_in_flight.load() > 0 || flow::commits_under_way() > 0; }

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

// The scheduler is captured by reference and must outlive the polling; quit is copied into each
// posted retry.
void wait_then_quit(runtime::Scheduler& scheduler, const std::function<void()>& quit) {
  if (!commit_under_way()) {
    quit();
    return;
  }
  // Published again on each poll, so the named repositories follow the commits as they end.
  quitting().set(Quitting{true, repos_committing()});
  scheduler.post_after(kQuitPoll, [&scheduler, quit] { wait_then_quit(scheduler, quit); });
}

}  // namespace

void request_quit(runtime::Scheduler& scheduler, std::function<void()> quit) {
  // Only a quit already waiting returns here; one that could quit at once never set waiting.
  if (quitting().peek().waiting) return;
  close_commit_steps();
  wait_then_quit(scheduler, quit);
}

std::string finishing_text(const std::vector<std::string>& repos) {
  std::vector<std::string> names;
  for (const auto& r : repos) names.push_back(services::path_display_name(fs::path(r)));
  // No repository names gives the general sentence; one gives the singular, two or more are joined
  // with ", ".
  if (names.empty()) return "Finishing a commit\xE2\x80\xA6 Quenlith closes when it is done.";
  if (names.size() == 1) {
    return base::format("Finishing the commit in {}\xE2\x80\xA6 Quenlith closes when it is done.",
                        names.front());
  }
  return base::format("Finishing the commits in {}\xE2\x80\xA6 Quenlith closes when they are done.",
                      base::join(names, ", "));
}

bool RecoveryState::operator==(const RecoveryState& o) const {
  // The found entries are compared only on these four fields.
  const auto same = [](const flow::CommitRecovery& a, const flow::CommitRecovery& b) {
    return a.repo == b.repo && a.outcome == b.outcome && a.message == b.message &&
           a.forgettable == b.forgettable;
  };
  return listing == o.listing && pending == o.pending && dismissed == o.dismissed &&
         std::equal(found.begin(), found.end(), o.found.begin(), o.found.end(), same);
}

const runtime::Signal<RecoveryState>& commit_recovery() {
  static auto* s = new runtime::Signal<RecoveryState>();
  return *s;
}

bool recovery_holds_folder(const RecoveryState& state, const std::string& folder) {
  // While records are listed it is not yet known which repositories are involved, so every folder
  // waits.
  if (state.listing) return true;
  return std::any_of(state.pending.begin(), state.pending.end(),
                     [&](const PendingRecovery& p) { return folder_holds(folder, p.repo); });
}

namespace {

// The stop of each recovery that may wait, by record.
std::mutex stops_mutex;
std::map<std::string, std::shared_ptr<services::StopWaiting>>& recovery_stops() {
  // Never destroyed: a worker may still look after the statics ended.
  static auto* stops = new std::map<std::string, std::shared_ptr<services::StopWaiting>>;
  return *stops;
}

std::shared_ptr<services::StopWaiting> register_stop(const std::string& id) {
  auto stop = std::make_shared<services::StopWaiting>();
  std::lock_guard lock(stops_mutex);
  // A quit that came first stops it before it begins.
  if (closed.load()) stop->stop();
  recovery_stops()[id] = stop;
  return stop;
}

void unregister_stop(const std::string& id) {
  std::lock_guard lock(stops_mutex);
  recovery_stops().erase(id);
}

void add_found(RecoveryState& s, flow::CommitRecovery f) {
  s.found.push_back(std::move(f));
  // Keeps dismissed exactly as long as found, one flag per message.
  s.dismissed.push_back(false);
}

// One record, on a worker of its own: waits for what still runs of it, then
// finishes or puts back its commit, as a commit step that cannot be cut.
void recover_one(runtime::Scheduler& scheduler, flow::InterruptedCommit& commit,
                 const std::shared_ptr<services::StopWaiting>& stop) {
  const std::string id = commit.id();
  flow::StillRunning last;
  const bool ended = flow::wait_for_its_commands(
      commit,
      [&](const flow::StillRunning& still) {
        last = still;
        // Each report is posted, so RecoveryState changes only on the interface thread; last keeps
        // the latest one for a record left for later.
        scheduler.post([id, still] { recovery_waits(id, still); });
      },
      stop.get());
  flow::CommitRecovery found;
  // The wait did not end: it was stopped, and the record is kept with the command it last waited
  // for.
  if (!ended) {
    found = flow::left_for_later(commit, last);
  } else if (!enter_commit_step(commit.repo())) {
    // Quitting: nothing is begun now, the record stays for the next start.
    found = flow::left_for_later(commit, last);
  } else {
    // Recovering inside a commit step makes a quit that comes meanwhile wait for it to finish.
    found = flow::recover_interrupted_commit(commit);
    leave_commit_step(commit.repo());
  }
  // The stop is dropped before the end is posted, so a later stop for this id finds nothing to
  // stop.
  unregister_stop(id);
  scheduler.post(
      [id, found = std::move(found)]() mutable { recovery_ended(id, std::move(found)); });
}

}  // namespace

void begin_commit_recovery() {
  // Set at once on the calling thread, so windows wait from the first frame.
  commit_recovery().update([](RecoveryState& s) { s.listing = true; });
}

void recovery_listed(std::vector<PendingRecovery> pending,
                     std::vector<flow::CommitRecovery> set_aside) {
  commit_recovery().update([&](RecoveryState& s) {
    s.listing = false;
    // Appended, not replaced, so results already found stay.
    for (auto& p : pending) s.pending.push_back(std::move(p));
    for (auto& f : set_aside) add_found(s, std::move(f));
  });
}

void recovery_waits(const std::string& id, flow::StillRunning still) {
  commit_recovery().update([&](RecoveryState& s) {
    for (auto& p : s.pending) {
      if (p.id == id) p.waits_for = still;
    }
  });
}

// Moves the record from pending to found; an unknown id removes nothing but still adds the result.
void recovery_ended(const std::string& id, flow::CommitRecovery found) {
  commit_recovery().update([&](RecoveryState& s) {
    std::erase_if(s.pending, [&](const PendingRecovery& p) { return p.id == id; });
    add_found(s, std::move(found));
  });
}

void finish_commit_recovery(std::vector<flow::CommitRecovery> found) {
  recovery_listed({}, std::move(found));
}

void start_commit_recovery(runtime::Scheduler& scheduler, std::filesystem::path records_dir) {
  begin_commit_recovery();
  scheduler.run_in_pool(
      [&scheduler, records_dir = std::move(records_dir)] {
        auto found = flow::find_interrupted_commits(records_dir);
        std::vector<PendingRecovery> pending;
        std::vector<std::shared_ptr<services::StopWaiting>> stops;
        for (const auto& c : found.commits) {
          // Stops are registered while listing, so a quit that comes before the workers start
          // still stops them.
          pending.push_back(PendingRecovery{c.id(), c.repo(), std::nullopt, false});
          stops.push_back(register_stop(c.id()));
        }
        // The pending list is posted before any per-record worker is started.
        scheduler.post(
            [pending = std::move(pending), aside = std::move(found.set_aside)]() mutable {
              recovery_listed(std::move(pending), std::move(aside));
            });
        for (std::size_t i = 0; i < found.commits.size(); ++i) {
          // Held in a shared_ptr so the pool job owns the record after this loop and found go
          // away.
          auto commit = std::make_shared<flow::InterruptedCommit>(std::move(found.commits[i]));
          scheduler.run_in_pool(
              [&scheduler, commit, stop = stops[i]] { recover_one(scheduler, *commit, stop); },
              runtime::Lane::Long);
        }
      },
      runtime::Lane::Long);
}

void stop_waiting_for_recovery(const std::string& id) {
  {
    std::lock_guard lock(stops_mutex);
    if (auto it = recovery_stops().find(id); it != recovery_stops().end()) it->second->stop();
  }
  commit_recovery().update([&](RecoveryState& s) {
    for (auto& p : s.pending) {
      // The stopping mark is shown even when the record has already ended and no longer has a
      // stop.
      if (p.id == id) p.stopping = true;
    }
  });
}

void stop_every_recovery_wait() {
  std::lock_guard lock(stops_mutex);
  for (auto& [id, stop] : recovery_stops()) stop->stop();
}

void dismiss_recovery(std::size_t index) {
  // An index past the messages is ignored.
  if (index >= commit_recovery().peek().dismissed.size()) return;
  commit_recovery().update([&](RecoveryState& s) { s.dismissed[index] = true; });
}

void forget_recovery(std::size_t index, const std::filesystem::path& records_dir) {
  if (index >= commit_recovery().peek().found.size()) return;
  const std::string id = commit_recovery().peek().found[index].forgettable;
  // An empty forgettable means the message offers nothing to forget.
  if (id.empty()) return;
  // Our own few small files: removed here.
  if (auto r = flow::forget_interrupted_commit(records_dir, id); !r.ok()) {
    commit_recovery().update([&](RecoveryState& s) {
      auto& f = s.found[index];
      // On failure the reason is appended and forgettable cleared, so the message stays shown and
      // stops offering to forget.
      f.message = base::format("{} It could not be forgotten: {}.", f.message, r.error());
      f.forgettable.clear();
    });
    return;
  }
  dismiss_recovery(index);
}

// Example: folder "/w" holds "/w/app" (its parent is "/w") but not "/w/a/b" (parent "/w/a"); a
// trailing separator is trimmed first, so "/w/" matches "/w".
bool folder_holds(const std::string& folder, const std::string& repo) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(fs::path(folder), ec).lexically_normal();
  const fs::path r = fs::weakly_canonical(fs::path(repo), ec).lexically_normal();
  const auto trimmed = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
  return trimmed(r) == trimmed(f) || trimmed(r).parent_path() == trimmed(f);
}

}  // namespace quenlith::ui
