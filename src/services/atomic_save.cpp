// Reading a configuration file whole, and replacing one whole: a save cut
// short never leaves a torn file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "services/held_file.h"
#include "services/store.h"
#include "services/store_parts.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<fs::path> link_end(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(path, ec)) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace detail

Err save_failed(const fs::path& file, std::string_view reason) {
  return err(base::format("Could not save {}: {}", file.string(), reason));
}

Result<std::optional<std::string>> read_config_bytes(const fs::path& file) {
  // Non-blocking: a pipe under that name must not hold the window up. Only
  // a plain file is read; a device or a pipe (maybe behind a link) never is.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return err(base::format("it cannot be read: {}", errno_text(errno)));
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = base::format("it cannot be read: {}", errno_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kConfigFileCap) {
    why = base::format("it is larger than {} MB", kConfigFileCap >> 20);
  }
  std::string text;
  if (why.empty()) {
    // The size may change under us: read until the end, never past the cap.
    const std::size_t most = kConfigFileCap + 1;
    text.resize(std::min(most, static_cast<std::size_t>(st.st_size) + 1));
    std::size_t got = 0;
    while (true) {
      if (got == text.size()) {
        if (got == most) break;
        text.resize(std::min(most, got * 2));
      }
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = base::format("it cannot be read: {}", errno_text(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (why.empty() && got > kConfigFileCap) {
      why = base::format("it is larger than {} MB", kConfigFileCap >> 20);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!why.empty()) return err(std::move(why));
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  Result<std::optional<std::string>> bytes = read_config_bytes(file);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

Result<void> save_file_whole(const fs::path& file, std::string_view text,
                             const Replaceable& replaceable, fs::path* kept,
                             const std::optional<std::string>* as_read) {
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(file, ec)) {
    const std::optional<fs::path> end = link_end(file);
    if (!end) return save_failed(file, errno_text(ELOOP));
    target = fs::weakly_canonical(*end, ec);
    if (ec) return save_failed(file, ec.message());
  }
  // The rename would replace a file the user made read-only; leave it be.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    return save_failed(file, errno_text(errno));
  }
  Result<std::optional<std::string>> keep = bytes_to_keep(file, replaceable, as_read);
  if (!keep.ok()) return err(keep.error());
  remove_abandoned_temporaries(target);
  // A name no other copy uses, made new: a file or a link already there
  // (another save of ours in a thread, anything planted) is passed over,
  // never written to or through. The lock marks the save as under way.
  fs::path tmp;
  int fd = -1;
  for (int n = 0; fd < 0 && n < kTemporaryNames; ++n) {
    tmp = temporary_path(target, n);
    fd = create_held(tmp);
    if (fd < 0 && errno != EEXIST) return save_failed(file, errno_text(errno));
  }
  if (fd < 0) {
    return save_failed(
        file, base::format("{} to {} are all taken", temporary_path(target, 0).filename().string(),
                           temporary_path(target, kTemporaryNames - 1).filename().string()));
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  int failure = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) failure = errno;
  // The copy of the old content is made only once the new one is written
  // whole: a save that stops before leaves every copy as it was.
  Copy copy;
  if (failure == 0 && *keep) {
    Result<Copy> made = keep_copy(file, **keep);
    if (!made.ok()) {
      fs::remove(tmp, ec);
      ::close(fd);
      return err(made.error());
    }
    copy = std::move(made).value();
  }
  if (failure == 0) fs::rename(tmp, target, ec);
  // The lock holds until the name is gone: till then the file is a save
  // under way. Its bytes were flushed above.
  ::close(fd);
  if (failure == 0 && !ec) {
    if (kept && !copy.path.empty()) *kept = std::move(copy.path);
    return {};
  }
  const std::string reason = failure != 0 ? errno_text(failure) : ec.message();
  fs::remove(tmp, ec);
  if (copy.made) fs::remove(copy.path, ec);
  return save_failed(file, reason);
}

}  // namespace quenlith::services
