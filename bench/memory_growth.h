#pragma once

// The peak memory a piece of work takes, measured in a child process that
// runs it once: the child's own peak resident size (the programs it starts
// not counted) above what it had at its start, in MB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace quenlith::bench {

inline long resident_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// -1 when no child could be started.
template <typename Fn>
double growth_mb(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    const long start_kb = resident_kb();
    fn();
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const long grown_kb = self.ru_maxrss - start_kb;
    (void)!::write(fds[1], &grown_kb, sizeof grown_kb);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown_kb = 0;
  if (::read(fds[0], &grown_kb, sizeof grown_kb) != sizeof grown_kb) grown_kb = -1024;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(grown_kb) / 1024.0;
}

}  // namespace quenlith::bench
