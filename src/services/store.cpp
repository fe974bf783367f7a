#include "services/store.h"

#include <cstdlib>

namespace quenlith::services {

namespace fs = std::filesystem;

namespace {
fs::path local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return fs::path(".");
}
}  // namespace

fs::path config_dir() { return local_data_dir() / "quenlith"; }

}  // namespace quenlith::services
