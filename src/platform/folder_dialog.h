#pragma once

// The native folder and file dialogs, shown without blocking the event loop.

#include <functional>
#include <optional>
#include <string>

namespace quenlith::platform {

// Shows a folder dialog titled `title` over the active window and returns at
// once; `done` runs on the interface thread with the chosen folder, or with
// nullopt when the dialog is cancelled.
void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done);

// The same for one existing file, starting in `start_folder` when given; no
// file-type filter.
void pick_file(std::string title, std::optional<std::string> start_folder,
               std::function<void(std::optional<std::string>)> done);

}  // namespace quenlith::platform
