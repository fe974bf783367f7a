/*
 * Reads at most limit bytes from the start of a file opened relative to a folder descriptor. It
 * goes on after reads broken by a signal, stops early at end of file, and closes the descriptor on
 * each return after opening.
 */
#include "services/file_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quenlith::services {

std::optional<std::string> read_file_start(int dir, const char* file, std::size_t limit,
                                           int flags) {
  const int fd = ::openat(dir, file, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The buffer shrinks to what was read: a 3-byte file with a limit of 10 gives 3 bytes.
  out.resize(got);
  return out;
}

}  // namespace quenlith::services
