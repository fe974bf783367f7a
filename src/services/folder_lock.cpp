// One change at a time to a file of the configuration folder, across every
// copy of the application sharing it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "services/held_file.h"
#include "services/store_parts.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using detail::errno_text;

namespace {

std::atomic<std::int64_t> lock_wait_ms{kFolderLockWait.count()};

std::string held_elsewhere(const fs::path& lock) {
  return "another copy of Quenlith holds " + lock.string();
}

std::string unusable(const fs::path& lock, const std::string& why) {
  return lock.string() + " cannot be used: " + why;
}

// Takes the lock on `fd` by `deadline`. A blocking flock could wait for
// ever, and no signal is at hand to break it off, so this asks again and
// again, less often as the wait goes on. Err as FolderLock::take.
Result<void> lock_by(int fd, const fs::path& lock, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(5);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(unusable(lock, errno_text(errno)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return err(held_elsewhere(lock));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return {};
}

// Which thread of this process holds which folder lock, and how often; and
// the threads waiting for each, by the order they asked in, so the changes
// of one file land in the order they were made.
struct Holders {
  std::mutex mutex;
  std::condition_variable freed;
  std::map<std::string, std::pair<std::thread::id, int>> held;
  std::map<std::string, std::deque<std::uint64_t>> waiting;
  std::uint64_t tickets = 0;
};

thread_local FolderLockRound* round_here = nullptr;

Holders& holders() {
  static Holders h;
  return h;
}

}  // namespace

void set_folder_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms = wait.count(); }

FolderLockRound::FolderLockRound() : outer_(round_here) { round_here = this; }

FolderLockRound::~FolderLockRound() { round_here = outer_; }

std::size_t folder_lock_takers(const fs::path& dir, const std::string& name) {
  const std::string key = (dir / name).string();
  Holders& h = holders();
  std::lock_guard<std::mutex> guard(h.mutex);
  auto w = h.waiting.find(key);
  return (h.held.contains(key) ? 1 : 0) + (w == h.waiting.end() ? 0 : w->second.size());
}

Result<FolderLock> FolderLock::take(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / (name + ".lock");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms.load());
  FolderLock lock;
  const std::string key = (dir / name).string();
  if (round_here) {
    if (auto it = round_here->refused_.find(key); it != round_here->refused_.end()) {
      return err(it->second);
    }
  }
  // Remembered for the rest of the round: the copy that held it then most
  // likely holds it still.
  const auto refused = [&](Err why) {
    if (round_here) round_here->refused_.emplace(key, why.message);
    return why;
  };
  Holders& h = holders();
  {
    std::unique_lock<std::mutex> guard(h.mutex);
    const std::thread::id me = std::this_thread::get_id();
    auto it = h.held.find(key);
    if (it != h.held.end() && it->second.first == me) {
      ++it->second.second;
      lock.key_ = key;
      return lock;
    }
    // The thread that holds it waits on the same lock file, in a bounded
    // wait of its own; the others wait their turns here.
    const std::uint64_t ticket = h.tickets++;
    std::deque<std::uint64_t>& line = h.waiting[key];
    line.push_back(ticket);
    const bool turn = h.freed.wait_until(
        guard, deadline, [&] { return !h.held.contains(key) && line.front() == ticket; });
    line.erase(std::find(line.begin(), line.end(), ticket));
    if (line.empty()) h.waiting.erase(key);
    if (!turn) {
      // The one after it may be first now.
      h.freed.notify_all();
      return refused(err(held_elsewhere(file)));
    }
    h.held[key] = {me, 1};
    lock.key_ = key;
  }
  // Never through a link; a pipe or a device there must not hold us up.
  lock.fd_ =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (lock.fd_ < 0) return err(unusable(file, errno_text(errno)));
  struct stat st {};
  if (::fstat(lock.fd_, &st) != 0) return err(unusable(file, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return err(unusable(file, "it is not a plain file"));
  // The destructor gives the name back to the other threads.
  if (Result<void> locked = lock_by(lock.fd_, file, deadline); !locked.ok()) {
    return locked.error() == held_elsewhere(file) ? refused(err(locked.error()))
                                                  : err(locked.error());
  }
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : key_(std::move(other.key_)), fd_(other.fd_) {
  other.key_.clear();
  other.fd_ = -1;
}

FolderLock::~FolderLock() {
  if (key_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  Holders& h = holders();
  std::lock_guard<std::mutex> guard(h.mutex);
  auto it = h.held.find(key_);
  if (it != h.held.end() && --it->second.second == 0) {
    h.held.erase(it);
    h.freed.notify_all();
  }
}

}  // namespace quenlith::services
