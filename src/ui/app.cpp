/*
 * Prepares the process and its windows before the first one opens. run_app first extends PATH with
 * common tool folders and sets a default log filter, then calls `launch` with the main window's
 * config and an empty root. Because these steps change the process environment before `launch`,
 * everything started afterwards sees them. Every window config keeps its web data in "Quenlith"
 * beside the config folder. Repository windows are opened from an existing window with the folder
 * as the root's prop.
 */
#include "ui/app.h"

#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "runtime/component.h"
#include "services/repo_scan.h"
#include "services/store.h"
#include "ui/window_root.h"

namespace quenlith::ui {

namespace {
constexpr char kPathSeparator = ':';

// An unset variable and one that is not valid UTF-8 both give none, so a garbled value counts as
// absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Splits on ':', trims each piece, and skips empty pieces and any piece already in `seen`, keeping
// first-seen order. For example, "a: b::a" adds "a" and "b".
void split_into(std::string_view s, std::vector<std::string>& out,
                std::unordered_set<std::string>& seen) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(kPathSeparator, start);
    if (end == std::string_view::npos) end = s.size();
    std::string piece = base::trim(s.substr(start, end - start));
    if (!piece.empty() && seen.insert(piece).second) out.push_back(std::move(piece));
    start = end + 1;
  }
}
}  // namespace

std::vector<std::string> extra_path_folders(const std::optional<std::string>& home) {
  std::vector<std::string> extra = {"/opt/homebrew/bin",
                                    "/opt/homebrew/sbin",
                                    "/usr/local/bin",
                                    "/usr/bin",
                                    "/bin",
                                    "/usr/sbin",
                                    "/sbin"};
  if (home && !home->empty())
    extra.push_back((std::filesystem::path(*home) / ".cargo/bin").string());
  return extra;
}

// The existing PATH entries keep their place and order, and an extra folder is added only when it
// is not already there. For example, "/usr/bin:/x" becomes "/usr/bin:/x:/opt/homebrew/bin:..."
// with "/usr/bin" not repeated.
std::string extended_path(const std::optional<std::string>& old_path,
                          const std::optional<std::string>& home) {
  std::vector<std::string> entries;
  std::unordered_set<std::string> seen;
  split_into(old_path.value_or(""), entries, seen);
  split_into(base::join(extra_path_folders(home), std::string(1, kPathSeparator)), entries, seen);
  return base::join(entries, std::string(1, kPathSeparator));
}

void augmented_path() {
  std::string path = extended_path(env_text("PATH"), env_text("HOME"));
  ::setenv("PATH", path.c_str(), 1);
}

// A set, valid UTF-8 filter is left as it is; an unset or non-UTF-8 one is overwritten with the
// default.
void default_log_filter() {
  const char* v = std::getenv(kLogFilterVar);
  if (v && base::is_valid_utf8(v)) return;
  ::setenv(kLogFilterVar, std::string(kLogFilterDefault).c_str(), 1);
}

std::filesystem::path web_data_dir() {
  // config_dir() is the local data folder joined with "quenlith": its
  // parent is the data folder. Without one the web view keeps nothing.
  const std::filesystem::path dir = services::config_dir();
  return dir.empty() ? dir : dir.parent_path() / "Quenlith";
}

runtime::WindowConfig window_config(std::string title) {
  return runtime::WindowConfig{std::move(title), kWindowWidth, kWindowHeight,
                               web_data_dir().string()};
}

std::string folder_display_name(std::string_view folder) {
  return services::path_display_name(std::filesystem::path(std::string(folder)));
}

std::string folder_window_title(std::string_view folder) {
  return base::format("{} — {}", kAppTitle, folder_display_name(folder));
}

void open_repo_window(runtime::Window& from, const std::string& folder) {
  from.open_window(window_config(folder_window_title(folder)),
                   runtime::component(WindowRoot, WindowRootProps{folder}));
}

runtime::Element launch_root() { return runtime::component(WindowRoot, WindowRootProps{}); }

int run_app(const std::function<int(runtime::WindowConfig, runtime::Element)>& launch) {
  augmented_path();
  default_log_filter();
  return launch(window_config(std::string(kAppTitle)), launch_root());
}

}  // namespace quenlith::ui
