/*
 * Runs the parent's side of a started child. pump feeds standard input and drains both output
 * pipes in one poll loop, closing each Fd in the Child as its stream ends. await_exit waits for
 * the exit alone, and end_child kills and reaps. Both loops wake on the pidfd and the stop's
 * descriptor, or look every 50 ms when either is missing. ProcessorUse reads /proc to tell a
 * working child from an idle one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "services/child.h"

namespace quenlith::services::detail {

// Writing resumes at offset `written`. EAGAIN and EINTR keep the pipe for the next POLLOUT. Any
// other error, or the last byte written, closes it so the child sees end of input. Empty input
// closes at once, since 0 written already reaches its size.
void write_input(Fd& in, std::string_view input, std::size_t& written) {
  const ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<std::size_t>(w);
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.reset();
}

PumpEnd pump(Child& child, std::string_view input, const OnData& on_data, const OnEnd& on_end,
             const StopWaiting* stop, const Watch* watch) {
  using Clock = std::chrono::steady_clock;
  // Without a watch the next look never comes, so it never shortens the poll timeout.
  Clock::time_point next_look = watch ? Clock::now() + watch->every : Clock::time_point::max();
  // Non-blocking ends let drain read until EAGAIN and write_input take only what the pipe holds,
  // so no call stalls the loop.
  for (Fd* fd : {&child.in, &child.out, &child.err}) {
    if (fd->open()) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
  }
  std::size_t written = 0;
  bool exited = false;
  bool unwanted = false;
  std::array<char, 8192> buf;
  if (stop && stop->stopped()) return PumpEnd{true, written};

  const auto close_stream = [&](Fd& fd, int stream) {
    fd.reset();
    on_end(stream);
  };
  const auto drain = [&](Fd& fd, int stream) {
    // Reads what is there now; closes at end of stream.
    while (fd.open()) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) {
        // A false reply closes only this stream and sets unwanted, which ends pumping after this
        // poll round.
        if (!on_data(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
          close_stream(fd, stream);
          unwanted = true;
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_stream(fd, stream);  // end of stream or read error
    }
  };

  while (child.out.open() || child.err.open()) {
    // Each slot's role maps it back to its source: 0 stdin, 1 stdout, 2 stderr, 3 pidfd, 4 stop,
    // at most five slots.
    std::array<pollfd, 5> fds{};
    std::array<int, 5> role{};
    nfds_t n = 0;
    if (child.out.open()) {
      fds[n] = {child.out.fd, POLLIN, 0};
      role[n++] = 1;
    }
    if (child.err.open()) {
      fds[n] = {child.err.fd, POLLIN, 0};
      role[n++] = 2;
    }
    if (child.in.open()) {
      fds[n] = {child.in.fd, POLLOUT, 0};
      role[n++] = 0;
    }
    if (child.pidfd.open() && !exited) {
      fds[n] = {child.pidfd.fd, POLLIN, 0};
      role[n++] = 3;
    }
    if (stop && stop->fd() >= 0) {
      fds[n] = {stop->fd(), POLLIN, 0};
      role[n++] = 4;
    }
    // Without a pidfd the exit, or without a stop descriptor the stop, can only be noticed by
    // looking, so poll wakes every 50 ms; with both it sleeps until something happens.
    const bool must_look = !child.pidfd.open() || (stop && stop->fd() < 0);
    int timeout = must_look ? 50 : -1;
    if (watch) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of spinning through zero-length polls until
      // the look is due.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
      const int wait = static_cast<int>(std::max<std::int64_t>(0, until.count()));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    const int rc = ::poll(fds.data(), n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure leaves the loop, and the streams still open are closed and reported
      // below.
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      switch (role[i]) {
        case 0: {
          // Hang-up or error on the write end means the child closed its standard input, so the
          // rest of the input is dropped.
          if (fds[i].revents & (POLLERR | POLLHUP)) {
            child.in.reset();
            break;
          }
          write_input(child.in, input, written);
          break;
        }
        case 1:
          drain(child.out, 1);
          break;
        case 2:
          drain(child.err, 2);
          break;
        case 3:
          exited = true;
          break;
        // The stop's descriptor only wakes the poll; the stop itself is checked just below.
        case 4:
          break;
      }
    }
    // Returns with the remaining pipes still open in `child`, left for whoever takes the child
    // over.
    if (unwanted || (stop && stop->stopped())) return PumpEnd{true, written};
    if (watch && !exited && Clock::now() >= next_look) {
      next_look = Clock::now() + watch->every;
      if (!watch->look()) return PumpEnd{true, written};
    }
    // WNOWAIT only peeks, leaving the exit status for wait_child to collect.
    if (!child.pidfd.open() && !exited) {
      // No pidfd on this kernel: look without reaping.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid) {
        exited = true;
      }
    }
    if (exited) {
      // The child is gone: take what it left in the pipes and stop.
      child.in.reset();
      for (Fd* fd : {&child.out, &child.err}) {
        if (!fd->open()) continue;
        const int stream = fd == &child.out ? 1 : 2;
        drain(*fd, stream);
        // Still open after the drain means no end of stream came, so it is closed and reported
        // now, which ends the loop.
        if (fd->open()) close_stream(*fd, stream);
      }
    }
  }
  child.in.reset();
  if (child.out.open()) close_stream(child.out, 1);
  if (child.err.open()) close_stream(child.err, 2);
  // unwanted can still be true here when on_data refused data drained after the exit.
  return PumpEnd{unwanted, written};
}

// Without a stop the loop never runs and wait_child blocks. With neither a pidfd nor a stop
// descriptor, poll gets no slots and just sleeps 50 ms between has_exited checks.
Exit await_exit(const Child& child, const StopWaiting* stop) {
  while (stop && !stop->stopped() && !has_exited(child)) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (child.pidfd.open()) fds[n++] = {child.pidfd.fd, POLLIN, 0};
    if (stop->fd() >= 0) fds[n++] = {stop->fd(), POLLIN, 0};
    const bool must_look = !child.pidfd.open() || stop->fd() < 0;
    if (::poll(fds.data(), n, must_look ? 50 : -1) < 0 && errno != EINTR) break;
  }
  // A stop wins even if the child exited meanwhile; it stays unreaped.
  if (stop && stop->stopped()) return Exit{true, std::nullopt};
  return Exit{false, wait_child(child.pid)};
}

void end_child(const Child& child) {
  // It leads a session of its own, so its group holds what it started.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  (void)wait_child(child.pid);
}

ProcessorUse::ProcessorUse(pid_t pid)
    : pid_(pid), last_busy_(busy_ns()), last_at_(std::chrono::steady_clock::now()) {}

// Busy time rising from 2.0 s to 2.5 s over 1 s of wall time gives 0.5. The baseline moves even
// when a reading fails, so the next call measures from now.
double ProcessorUse::since_last() {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t busy = busy_ns();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_at_).count();
  const std::int64_t before = std::exchange(last_busy_, busy);
  last_at_ = now;
  if (busy < 0 || before < 0 || wall <= 0) return -1;
  return static_cast<double>(busy - before) / static_cast<double>(wall);
}

namespace {

// The start of a small /proc file, at most `size` - 1 bytes; empty when it
// cannot be read (the process has gone).
std::string_view read_proc(const std::string& file, char* buf, std::size_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // One read suffices for these small files; the spare byte holds the NUL that the callers' sscanf
  // relies on.
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::string_view(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool ProcessorUse::waits_for_its_child() const {
  char buf[64];
  // "0" where the kernel does not say where a process sleeps.
  const std::string_view where =
      read_proc("/proc/" + std::to_string(pid_) + "/wchan", buf, sizeof buf);
  // An unreadable or unnamed sleep counts as waiting.
  return where.empty() || where == "0" || where == "do_wait";
}

bool ProcessorUse::its_group_runs() const {
  DIR* dir = ::opendir("/proc");
  // When /proc cannot be listed, the group is taken to be running.
  if (!dir) return true;
  bool runs = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char buf[256];
    const std::string_view stat =
        read_proc(std::string("/proc/") + entry->d_name + "/stat", buf, sizeof buf);
    // "pid (name) state ppid pgrp ...": the name may hold anything but the
    // last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    char state = 0;
    long long ppid = 0, group = 0;
    if (std::sscanf(buf + close + 1, " %c %lld %lld", &state, &ppid, &group) != 3) continue;
    // The child itself is left out: only another member of its group in state R counts.
    if (group == pid_ && state == 'R' && std::atoll(entry->d_name) != pid_) {
      runs = true;
      break;
    }
  }
  ::closedir(dir);
  return runs;
}

std::int64_t ProcessorUse::busy_ns() const {
  // Per thread: the time on a processor, then the time ready but waiting
  // for one. A busy machine delays a working child; it still works.
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  std::int64_t sum = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char buf[96];
    // A thread that ended between listing and reading is skipped.
    if (read_proc(tasks + "/" + entry->d_name + "/schedstat", buf, sizeof buf).empty()) continue;
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(buf, "%llu %llu", &run, &wait) == 2) {
      sum += static_cast<std::int64_t>(run + wait);
    }
  }
  ::closedir(dir);
  return sum;
}

}  // namespace quenlith::services::detail
