#include "services/held_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

namespace quenlith::services {

namespace fs = std::filesystem;

namespace {

// A file is locked within moments of its making: one this old and free
// belongs to nothing that still runs.
constexpr auto kGrace = std::chrono::minutes(1);

int lock_waiting(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Which thread of this process holds which folder lock, and how often.
struct Holders {
  std::mutex mutex;
  std::condition_variable freed;
  std::map<std::string, std::pair<std::thread::id, int>> held;
};

Holders& holders() {
  static Holders h;
  return h;
}

}  // namespace

bool past_grace(const struct stat& st) {
  const auto made = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - made > kGrace;
}

int create_held(const fs::path& path, int mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

bool abandoned(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && past_grace(st) &&
         ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

Result<FolderLock> FolderLock::take(const fs::path& dir, const std::string& name) {
  FolderLock lock;
  lock.key_ = (dir / name).string();
  Holders& h = holders();
  {
    std::unique_lock<std::mutex> guard(h.mutex);
    const std::thread::id me = std::this_thread::get_id();
    auto it = h.held.find(lock.key_);
    if (it != h.held.end() && it->second.first == me) {
      ++it->second.second;
      return lock;
    }
    h.freed.wait(guard, [&] { return !h.held.contains(lock.key_); });
    h.held[lock.key_] = {me, 1};
  }
  const fs::path file = dir / (name + ".lock");
  lock.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lock.fd_ < 0 || lock_waiting(lock.fd_) != 0) {
    // The destructor gives the name back to the other threads.
    return err(std::error_code(errno, std::generic_category()).message());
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
