// The copy a save keeps of old content it would lose ("<name>.bak", ...).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "services/store.h"
#include "services/store_parts.h"

namespace quenlith::services::detail {

namespace fs = std::filesystem;

namespace {

// Names tried for a copy, "<name>.bak" and then "<name>.bak.1" on; past them
// no copy is made, and so no save either.
constexpr int kCopyNames = 1000;

// Whether `path` is a plain file, not a link, holding exactly `bytes`.
bool holds_exactly(const fs::path& path, std::string_view bytes) {
  // Non-blocking: a pipe under that name must not hold the save up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::string held(bytes.size() + 1, '\0');
  std::size_t got = 0;
  while (same && got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && got == bytes.size() && held.compare(0, got, bytes) == 0;
}

}  // namespace

Result<std::optional<std::string>> bytes_to_keep(const fs::path& file,
                                                 const Replaceable& replaceable,
                                                 const std::optional<std::string>* as_read) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // No content, nothing to keep: no file, or a link whose target is missing.
  if (!fs::exists(status)) return std::optional<std::string>();
  // Nothing a save could replace either.
  if (fs::is_directory(status)) return save_failed(file, errno_text(EISDIR));
  // Read once already under the file's lock: the same bytes still.
  if (as_read && *as_read) {
    if (replaceable(**as_read)) return std::optional<std::string>();
    return *as_read;
  }
  Result<std::optional<std::string>> text = read_config_bytes(file);
  if (!text.ok() || !*text) {
    return save_failed(file,
                       base::format("its old content cannot be read to keep a copy of it ({})",
                                    text.ok() ? "it is gone" : text.error()));
  }
  if (replaceable(**text)) return std::optional<std::string>();
  return std::move(text).value();
}

// Keeps `bytes`, the old content of `file`, beside it under the first free
// name from "<name>.bak" on. A name that is taken (another copy, the user's
// own file, a link, anything) is never written to, nor through: the copy is
// created new, and only a plain file that already holds exactly these bytes
// serves again.
Result<Copy> keep_copy(const fs::path& file, std::string_view bytes) {
  for (int n = 0; n < kCopyNames; ++n) {
    fs::path bak = file;
    bak += n == 0 ? std::string(".bak") : base::format(".bak.{}", n);
    const auto not_kept = [&](int code) {
      return save_failed(file, base::format("its old content could not be kept in {}: {}",
                                            bak.filename().string(), errno_text(code)));
    };
    const int fd = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return not_kept(errno);
      if (holds_exactly(bak, bytes)) return Copy{bak, false};
      continue;
    }
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    int failure = 0;
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0) return Copy{bak, true};
    // Part of a copy is no copy; the name is free again.
    ::unlink(bak.c_str());
    return not_kept(failure);
  }
  const std::string name = file.filename().string();
  return save_failed(
      file, base::format("its old content could not be kept: {}.bak to {}.bak.{} are all taken",
                         name, name, kCopyNames - 1));
}

}  // namespace quenlith::services::detail
