#pragma once

// Start-up and windows: the process environment the tools need, the
// configuration every window gets, and opening a folder's window.
//
// Beside it in ui/: the desktop interfaces main.cpp fills in (desktop,
// highlighter), the stylesheet and the window root. The views are in
// screens/ (what a window shows) and components/ (the pieces they are made
// of); state/ holds a window's state and the code that drives runs, which
// builds no element and includes no view.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/element.h"
#include "runtime/window.h"

namespace quenlith::ui {

inline constexpr std::string_view kAppTitle = "Quenlith 0.1.15";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 820;

// The log filter: nothing here reads it; it is set for child processes.
inline constexpr const char* kLogFilterVar = "QUENLITH_LOG";
inline constexpr std::string_view kLogFilterDefault = "info,http=warn";

// The program folders added after the old search path, in order. The home
// folder's toolchain folder comes last, only when `home` is known.
std::vector<std::string> extra_path_folders(const std::optional<std::string>& home);

// The extended search path for `old_path` (nullopt: unset): the old entries,
// then the extra folders, split at ":", trimmed, empty and repeated pieces
// dropped (first occurrence kept, exact comparison).
std::string extended_path(const std::optional<std::string>& old_path,
                          const std::optional<std::string>& home);

// Writes extended_path() of the process's PATH and HOME into PATH.
void augmented_path();

// Sets the log filter variable to its default when it is unset or not valid
// UTF-8; a present value, even empty, stays.
void default_log_filter();

// The web view's data folder shared by every window: the local data folder
// joined with "Quenlith" ("./Quenlith" when there is none).
std::filesystem::path web_data_dir();

runtime::WindowConfig window_config(std::string title);

// The last component of the folder as text (ill-formed bytes replaced); the
// whole text when it has none ("/").
std::string folder_display_name(std::string_view folder);

// "Quenlith 0.1.15 — {display name}".
std::string folder_window_title(std::string_view folder);

// Opens a new window on `folder` from `from`, which is left as it is.
void open_repo_window(runtime::Window& from, const std::string& folder);

// The first window's tree: the root without a folder.
runtime::Element launch_root();

// Prepares the environment, then hands the first window's configuration and
// tree to `launch` (the desktop shell, which runs its event loop) and
// returns what it returns.
int run_app(const std::function<int(runtime::WindowConfig, runtime::Element)>& launch);

}  // namespace quenlith::ui
