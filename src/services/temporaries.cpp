// The names of a save's temporary files, and the clearing of those that
// saves cut short left behind.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "base/text.h"
#include "services/held_file.h"
#include "services/store.h"
#include "services/store_parts.h"

namespace quenlith::services {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::size_t kTokenBytes = 8;

}  // namespace

// Eight random bytes, drawn once per process (and again in a forked
// child), in hex: the part of a temporary file's name no other copy of the
// application holds, whatever its pid namespace or host.
std::string process_token() {
  static std::mutex mutex;
  static pid_t drawn_for = 0;
  static std::string token;
  std::lock_guard<std::mutex> guard(mutex);
  if (drawn_for != ::getpid()) {
    unsigned char bytes[kTokenBytes] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
      std::random_device device;
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
      token += kHex[b >> 4];
      token += kHex[b & 0xf];
    }
    drawn_for = ::getpid();
  }
  return token;
}

namespace {

// Whether `rest` is what a save puts after "<name>.tmp-": a token of
// kTokenBytes bytes in lower-case hex, "-", and a number from 0 to
// kTemporaryNames - 1 written as such.
bool temporary_suffix(std::string_view rest) {
  constexpr std::size_t digits = 2 * kTokenBytes;
  if (rest.size() < digits + 2 || rest[digits] != '-') return false;
  for (char c : rest.substr(0, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view n = rest.substr(digits + 1);
  if (n.size() > 2 || (n.size() == 2 && n[0] == '0')) return false;
  int value = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value < kTemporaryNames;
}

}  // namespace

}  // namespace detail

fs::path temporary_path(const fs::path& file, int n) {
  fs::path tmp = file;
  tmp += base::format(".tmp-{}-{}", detail::process_token(), n);
  return tmp;
}

namespace detail {

// The temporary files that saves of `target` left when they were cut short
// ("<name>.tmp-..."): of another process, whose lock on the file is free
// and has been for a while. A save under way holds its file's lock, in
// whatever process, container or host it runs.
void remove_abandoned_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".tmp-";
  const std::string ours = prefix + process_token() + "-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::starts_with(name, prefix) || base::starts_with(name, ours)) continue;
    // Only the names saves make: "<name>.tmp-notes" is the user's.
    if (!temporary_suffix(std::string_view(name).substr(prefix.size()))) continue;
    const std::string path = it->path().string();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
    // Opened for writing: a lock over NFS needs it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && abandoned(fd)) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace detail

}  // namespace quenlith::services
