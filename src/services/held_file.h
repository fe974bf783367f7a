#pragma once

// Files a process holds for as long as it lives, and how another process,
// which may not share its process table (a container, another host on a
// network home), tells that the holder is gone: the holder keeps the file
// locked (flock; over NFS the kernel turns it into a lock the server keeps),
// and the lock goes with the process however it ends. A process id would
// say nothing across pid namespaces.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"

namespace quenlith::services {

// Creates `path` anew, never through a link or over a file already there
// (O_EXCL|O_NOFOLLOW), and locks it at once. The descriptor, open for
// writing; -1 with errno set when it cannot be made or locked (the name is
// then free again).
int create_held(const std::filesystem::path& path, int mode = 0666);

// Whether the file open as `fd` belongs to nothing that still runs: nobody
// holds its lock, and it is old enough that its maker would have locked it
// by now (a lock is taken within moments of the file's making). True leaves
// the lock taken on `fd`.
bool abandoned(int fd);
// Whether a file or folder was last changed long enough ago that its maker
// would hold its lock by now.
bool past_grace(const struct stat& st);

// How long taking a FolderLock waits for another holder: a copy that has
// stopped (suspended, or on a hung network home) may never let go, and the
// change waiting on it must fail and say so rather than wait for ever.
inline constexpr std::chrono::milliseconds kFolderLockWait{10'000};
// The wait every later take uses (any thread); kFolderLockWait until set.
void set_folder_lock_wait(std::chrono::milliseconds wait);

// One read-change-write of a file of the configuration folder at a time,
// across every copy of the application sharing the folder: a lock on
// "<name>.lock" beside it, held until the object goes. Threads of one
// process wait on each other too (a lock over NFS is per process); a thread
// that already holds the name takes it again for free.
class FolderLock {
 public:
  // Waits for the lock at most the folder lock wait. Err, naming the lock
  // file: "another copy of Quenlith holds {dir}/{name}.lock", or "{dir}/{name}.lock
  // cannot be used: {reason}" (a link, a folder, no right to make it).
  static Result<FolderLock> take(const std::filesystem::path& dir, const std::string& name);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  FolderLock() = default;
  std::string key_;
  int fd_ = -1;
};

// While it lives, on the thread that made it: once a take of a folder lock
// has waited its whole time for another copy, every later take of that lock
// fails at once with the same words. A round of changes queued for one file
// then waits once, not once for each change.
class FolderLockRound {
 public:
  FolderLockRound();
  ~FolderLockRound();
  FolderLockRound(const FolderLockRound&) = delete;
  FolderLockRound& operator=(const FolderLockRound&) = delete;

 private:
  friend class FolderLock;
  FolderLockRound* outer_;
  std::map<std::string, std::string> refused_;  // by lock file
};

// How many threads of this process hold or wait for the lock of `name` in
// `dir`. They get it in the order they asked.
std::size_t folder_lock_takers(const std::filesystem::path& dir, const std::string& name);

}  // namespace quenlith::services
