#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "services/child.h"

namespace quenlith::services::detail {

namespace {

// Children whose caller stopped waiting. They are not killed: one thread for
// the whole process writes the rest of their input, reads and drops what
// they print, and reaps each once it has exited. It ends when none is left.
// Each costs its pipes and a few bytes here, no thread of its own.
class Orphans {
 public:
  static Orphans& get() {
    // Never destroyed: the thread may outlive every static.
    static Orphans* orphans = new Orphans;
    return *orphans;
  }

  void adopt(Child child, std::string input, std::size_t written) {
    for (Fd* fd : {&child.in, &child.out, &child.err}) {
      if (fd->open()) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
    }
    bool start = false;
    {
      std::lock_guard lock(mu_);
      arriving_.push_back(Orphan{std::move(child), std::move(input), written});
      start = !running_;
      running_ = true;
    }
    if (wake_.open()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.fd, &one, sizeof one);
    }
    if (!start) return;
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the next child let go of tries again.
      std::lock_guard lock(mu_);
      running_ = false;
    }
  }

 private:
  struct Orphan {
    Child child;
    std::string input;
    std::size_t written = 0;
  };

  Orphans() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) wake_ = Fd(fd);
  }

  // Reads what is there and drops it; closes the pipe at its end.
  static void drop_output(Fd& fd, std::array<char, 8192>& buf) {
    while (fd.open()) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();
    }
  }

  void watch() {
    std::vector<Orphan> kids;
    std::array<char, 8192> buf;
    std::vector<pollfd> fds;
    while (true) {
      {
        std::lock_guard lock(mu_);
        for (auto& o : arriving_) kids.push_back(std::move(o));
        arriving_.clear();
        if (kids.empty()) {
          running_ = false;
          return;
        }
      }
      fds.clear();
      if (wake_.open()) fds.push_back({wake_.fd, POLLIN, 0});
      bool must_look = !wake_.open();
      for (auto& o : kids) {
        if (o.child.out.open()) fds.push_back({o.child.out.fd, POLLIN, 0});
        if (o.child.err.open()) fds.push_back({o.child.err.fd, POLLIN, 0});
        if (o.child.in.open()) fds.push_back({o.child.in.fd, POLLOUT, 0});
        if (o.child.pidfd.open()) {
          fds.push_back({o.child.pidfd.fd, POLLIN, 0});
        } else {
          must_look = true;
        }
      }
      if (::poll(fds.data(), fds.size(), must_look ? 50 : -1) < 0 && errno != EINTR) {
        // Nothing sensible to wait on: look again a little later.
        ::usleep(50000);
      }
      if (wake_.open()) {
        std::uint64_t count = 0;
        (void)!::read(wake_.fd, &count, sizeof count);
      }
      for (auto& o : kids) {
        Child& c = o.child;
        if (c.in.open()) write_input(c.in, o.input, o.written);
        drop_output(c.out, buf);
        drop_output(c.err, buf);
      }
      // The exited are reaped; what they left in the pipes was read above.
      std::erase_if(kids, [](Orphan& o) {
        const Child& c = o.child;
        if (!has_exited(c)) return false;
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<Orphan> arriving_;
  bool running_ = false;
  Fd wake_;
};

}  // namespace

void let_go(Child child, std::string input, std::size_t written) {
  Orphans::get().adopt(std::move(child), std::move(input), written);
}

}  // namespace quenlith::services::detail
