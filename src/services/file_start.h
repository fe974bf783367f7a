#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quenlith::services {

// At most `limit` bytes from the start of `file` (relative to the folder
// `dir`, or AT_FDCWD), opened with `flags` besides O_RDONLY; none when it
// cannot be opened or read.
std::optional<std::string> read_file_start(int dir, const char* file, std::size_t limit,
                                           int flags = 0);

}  // namespace quenlith::services
