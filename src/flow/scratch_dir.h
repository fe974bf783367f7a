#pragma once

// A folder of our own under the system's temporary folder, for files git
// works on beside the repository (a private index, the objects it writes).

#include <string>

namespace quenlith::flow {

// Made as "quenlith-{purpose}-XXXXXX" and removed with the object. It holds a
// lock file, locked for the folder's whole life, whichever process or window
// made it. A process killed before the end leaves its folder behind: the
// next one of the same purpose removes those of ours whose lock is free.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& purpose);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Empty when no folder could be made.
  const std::string& path() const { return path_; }
  // Keeps the folder from the clean-up of stale ones, also once this process
  // has ended, for as long as the file `record` exists: a commit's git
  // child may still work in it, and the next start finishes that commit.
  void hold_for(const std::string& record) const;
  // Removes the folder now, before the object goes.
  void remove();

 private:
  std::string path_;
  int lock_ = -1;
};

}  // namespace quenlith::flow
