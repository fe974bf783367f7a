/*
 * Makes a private temporary folder for one purpose, named from a "quenlith-{purpose}-" prefix plus
 * mkdtemp's random suffix, and keeps a lock file descriptor open inside it for the object's life.
 * Before making its own folder, the constructor sweeps older folders with the same prefix and
 * removes those that no record holds and no process has locked. hold_for spares a folder from that
 * sweep, and remove or the destructor deletes it. path_ stays empty whenever creation fails.
 */
#include "flow/scratch_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "services/held_file.h"

namespace quenlith::flow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kHeldName = "held-by";

// Whether the record that holds the folder still exists.
bool held(const std::string& dir) {
  // A missing file, empty content or a record path that no longer exists all count as not held.
  std::ifstream in(dir + "/" + kHeldName, std::ios::binary);
  if (!in) return false;
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  return !record.empty() && fs::exists(record, ec);
}

// Our folders left behind by a process that never ended (the application
// killed midway). Only ours, unlocked and not just made, are removed.
void remove_stale(const fs::path& base, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Purpose "x" gives prefix "quenlith-x-", so "quenlith-x-Ab12Cd" is a candidate.
    if (!base::starts_with(name, prefix)) continue;
    const std::string dir = it->path().string();
    struct stat st {};
    // lstat skips a symlink rather than following it; folders of other users are never touched.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (held(dir)) continue;
    const std::string lock = dir + "/" + kLockName;
    std::error_code removed;
    const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Killed before its lock was made.
      if (errno == ENOENT && services::past_grace(st)) fs::remove_all(dir, removed);
      continue;
    }
    if (services::abandoned(fd)) fs::remove_all(dir, removed);
    ::close(fd);
  }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& purpose) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  const std::string prefix = base::format("quenlith-{}-", purpose);
  // The sweep runs before mkdtemp, so this object's own new folder is never a candidate.
  remove_stale(base, prefix);
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return;
  const std::string lock = templ + "/" + kLockName;
  lock_ = services::create_held(lock, 0600);
  // path_ is set only after the lock exists, so an unlocked folder is never handed out.
  if (lock_ < 0) {
    fs::remove_all(templ, ec);
    return;
  }
  path_ = templ;
}

void ScratchDir::hold_for(const std::string& record) const {
  if (path_.empty()) return;
  std::ofstream out(path_ + "/" + kHeldName, std::ios::binary | std::ios::trunc);
  out << record;
}

void ScratchDir::remove() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  // Clearing both fields lets the destructor's later call do nothing.
  path_.clear();
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

ScratchDir::~ScratchDir() { remove(); }

}  // namespace quenlith::flow
