// Where the configuration files live, and the locks that keep two copies'
// changes to one of them apart.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "services/held_file.h"
#include "services/store.h"
#include "services/store_parts.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using detail::kNoHome;

namespace {

// HOME, else what the system's user list names: a relative one would put the
// settings wherever the application happens to start.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// By the XDG rule a relative XDG_DATA_HOME is ignored.
std::optional<fs::path> local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (std::optional<fs::path> home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

fs::path config_dir() {
  const std::optional<fs::path> data = local_data_dir();
  return data ? *data / "quenlith" : fs::path();
}

Result<FolderLock> lock_config(std::string_view name) {
  const fs::path dir = config_dir();
  if (dir.empty()) return save_failed(fs::path(name), kNoHome);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(dir / name, ec.message());
  Result<FolderLock> lock = FolderLock::take(dir, std::string(name));
  if (!lock.ok()) return save_failed(dir / name, lock.error());
  return lock;
}

Result<void> save_config_file(std::string_view name, std::string_view text,
                              const Replaceable& replaceable, fs::path* kept,
                              const std::optional<std::string>* as_read) {
  const fs::path dir = config_dir();
  if (dir.empty()) return save_failed(fs::path(name), kNoHome);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(dir / name, ec.message());
  Result<FolderLock> lock = lock_config(name);
  if (!lock.ok()) return err(lock.error());
  return save_file_whole(dir / name, text, replaceable, kept, as_read);
}

}  // namespace quenlith::services
