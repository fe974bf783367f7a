#pragma once

// The configuration folder and the JSON settings files kept in it.

#include <filesystem>

namespace quenlith::services {

// $XDG_DATA_HOME (or $HOME/.local/share) joined with "quenlith"; "." in
// place of the data folder when neither is known. Not created here.
std::filesystem::path config_dir();

}  // namespace quenlith::services
