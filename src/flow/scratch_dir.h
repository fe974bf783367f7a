#pragma once

// A folder of our own under the system's temporary folder, for files git
// works on beside the repository (a private index, the objects it writes).

#include <string>

namespace quenlith::flow {

// Made as "quenlith-{purpose}-{process id}-XXXXXX" and removed with the
// object. A process killed before that leaves its folder behind: the next
// one of the same purpose removes those whose process is gone.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& purpose);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Empty when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quenlith::flow
