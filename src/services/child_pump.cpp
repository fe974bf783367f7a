#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "services/child.h"

namespace quenlith::services::detail {

void write_input(Fd& in, std::string_view input, std::size_t& written) {
  const ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<std::size_t>(w);
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.reset();
}

PumpEnd pump(Child& child, std::string_view input, const OnData& on_data, const OnEnd& on_end,
             const StopWaiting* stop) {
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
    const bool must_look = !child.pidfd.open() || (stop && stop->fd() < 0);
    const int rc = ::poll(fds.data(), n, must_look ? 50 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      switch (role[i]) {
        case 0: {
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
        case 4:
          break;
      }
    }
    if (unwanted || (stop && stop->stopped())) return PumpEnd{true, written};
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
        if (fd->open()) close_stream(*fd, stream);
      }
    }
  }
  child.in.reset();
  if (child.out.open()) close_stream(child.out, 1);
  if (child.err.open()) close_stream(child.err, 2);
  return PumpEnd{unwanted, written};
}

Exit await_exit(const Child& child, const StopWaiting* stop) {
  while (stop && !stop->stopped() && !has_exited(child)) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (child.pidfd.open()) fds[n++] = {child.pidfd.fd, POLLIN, 0};
    if (stop->fd() >= 0) fds[n++] = {stop->fd(), POLLIN, 0};
    const bool must_look = !child.pidfd.open() || stop->fd() < 0;
    if (::poll(fds.data(), n, must_look ? 50 : -1) < 0 && errno != EINTR) break;
  }
  if (stop && stop->stopped()) return Exit{true, std::nullopt};
  return Exit{false, wait_child(child.pid)};
}

}  // namespace quenlith::services::detail
