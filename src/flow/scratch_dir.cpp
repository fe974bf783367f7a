#include "flow/scratch_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/text.h"

namespace quenlith::flow {

namespace fs = std::filesystem;

namespace {

// Whether the process that made a folder named "{prefix}{pid}-XXXXXX" is gone.
bool maker_gone(std::string_view name, std::string_view prefix) {
  if (!base::starts_with(name, prefix)) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void remove_stale(const fs::path& base, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind) && maker_gone(name, prefix)) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& purpose) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  const std::string prefix = base::format("quenlith-{}-", purpose);
  remove_stale(base, prefix);
  std::string templ = (base / base::format("{}{}-XXXXXX", prefix, ::getpid())).string();
  if (::mkdtemp(templ.data())) path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace quenlith::flow
