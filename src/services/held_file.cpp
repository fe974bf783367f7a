#include "services/held_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quenlith::services {

namespace fs = std::filesystem;

namespace {

// A file is locked within moments of its making: one this old and free
// belongs to nothing that still runs.
constexpr auto kGrace = std::chrono::minutes(1);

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

}  // namespace quenlith::services
