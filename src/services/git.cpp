#include "services/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/text.h"
#include "services/diff_parse.h"

extern char** environ;

namespace quenlith::services {

using base::format;

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string system_error(int code) { return format("{} (os error {})", std::strerror(code), code); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// A started child with its pipes. Pipes are close-on-exec in the parent so
// children started at the same time from other threads never inherit them.
struct Child {
  pid_t pid = -1;
  Fd in;   // parent's write end, or closed when stdin is empty
  Fd out;  // parent's read ends
  Fd err;
  Fd pidfd;
};

// Starts program with args. Returns an error description on failure.
std::optional<std::string> spawn_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<fs::path>& folder, bool with_stdin,
                                       Child& child) {
  ignore_sigpipe_once();
  if (folder) {
    // The throwing overload would let a looping link or an over-long path
    // escape as an exception.
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return system_error(ec ? ec.value() : ENOTDIR);
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((with_stdin && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) ||
      !make_pipe(err_r, err_w)) {
    return system_error(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());

  // The child gets default signal handling and an empty mask, whatever the
  // application (or the thread that starts it) has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return system_error(rc);

  child.pid = pid;
  child.in = std::move(in_w);
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) child.pidfd = Fd(pfd);
  return std::nullopt;
}

// Waits for the child; returns its exit code, -1 when it did not exit
// normally, or nullopt when waiting failed.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Pumps the child's pipes until both output streams end, or until the child
// has exited and what it left in the pipes is read (a grandchild that keeps
// them open must not hold the caller). Standard input is written while the
// output is read. on_data(stream, bytes) gets every chunk in arrival order;
// on_end(stream) follows the last chunk of a stream, once, when it closes.
template <class OnData, class OnEnd>
void pump(Child& child, std::string_view input, OnData on_data, OnEnd on_end) {
  for (Fd* fd : {&child.in, &child.out, &child.err}) {
    if (fd->open()) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
  }
  std::size_t written = 0;
  bool exited = false;
  std::array<char, 8192> buf;

  const auto close_stream = [&](Fd& fd, int stream) {
    fd.reset();
    on_end(stream);
  };
  const auto drain = [&](Fd& fd, int stream) {
    // Reads what is there now; closes at end of stream.
    while (fd.open()) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) {
        on_data(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_stream(fd, stream);  // end of stream or read error
    }
  };

  while (child.out.open() || child.err.open()) {
    std::array<pollfd, 4> fds{};
    std::array<int, 4> role{};
    nfds_t n = 0;
    if (child.out.open()) { fds[n] = {child.out.fd, POLLIN, 0}; role[n++] = 1; }
    if (child.err.open()) { fds[n] = {child.err.fd, POLLIN, 0}; role[n++] = 2; }
    if (child.in.open()) { fds[n] = {child.in.fd, POLLOUT, 0}; role[n++] = 0; }
    if (child.pidfd.open() && !exited) { fds[n] = {child.pidfd.fd, POLLIN, 0}; role[n++] = 3; }
    const int rc = ::poll(fds.data(), n, child.pidfd.open() ? -1 : 50);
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
          const ssize_t w = ::write(child.in.fd, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
            child.in.reset();
          }
          break;
        }
        case 1: drain(child.out, 1); break;
        case 2: drain(child.err, 2); break;
        case 3: exited = true; break;
      }
    }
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
}

}  // namespace

namespace {

// run_cli's reading of a finished command: standard output on success, the
// complaint and the command line otherwise.
Result<std::string> cli_result(const Result<Captured>& r, const std::string& program,
                               const std::vector<std::string>& args, bool raw = false) {
  if (!r.ok()) return err(r.error());
  if (raw && r->code == 0) return r->out;
  std::string stdout_text = base::lossy_utf8(r->out);
  if (r->code == 0) return stdout_text;
  std::string message = base::trim(base::lossy_utf8(r->err));
  if (message.empty()) message = base::trim(stdout_text);
  return err(format("{}\n\nwhile running: `{} {}`", message, program, display_command_line(args)));
}

}  // namespace

Result<std::string> run_cli(const fs::path& repo, const std::string& program,
                            const std::vector<std::string>& args) {
  return cli_result(run_captured(repo, Command{program, args}), program, args);
}

Result<std::string> run_cli(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command.program, command.args);
}

Result<std::string> run_cli_raw(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command.program, command.args, true);
}

Result<KeptText> run_cli_kept(const fs::path& repo, const Command& command) {
  const auto r = run_captured(repo, command, kOutputKept);
  if (!r.ok() || r->code != 0) return err(cli_result(r, command.program, command.args).error());
  KeptText kept;
  kept.append_output(r->out, r->out_size);
  return kept;
}

Result<Captured> run_captured(const fs::path& folder, const Command& command,
                              std::size_t keep_out) {
  Child child;
  if (auto e = spawn_child(command.program, command.args, folder, !command.input.empty(), child)) {
    return err(format("could not run `{}`: {}", command.program, *e));
  }
  Captured c;
  pump(
      child, command.input,
      [&](int stream, std::string_view data) {
        if (stream == 2) {
          c.err.append(data);
          return;
        }
        c.out_size += data.size();
        if (c.out.size() < keep_out) c.out.append(data.substr(0, keep_out - c.out.size()));
      },
      [](int) {});
  const auto code = wait_child(child.pid);
  if (!code) return err(format("could not run `{}`: {}", command.program, system_error(errno)));
  c.code = *code;
  return c;
}

namespace {

// Splits one stream into lines as bytes arrive.
struct LineSplitter {
  std::string pending;
  template <class Emit>
  void feed(std::string_view data, Emit emit) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = data.find('\n', start);
      if (nl == std::string_view::npos) {
        pending.append(data.substr(start));
        return;
      }
      pending.append(data.substr(start, nl - start));
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      emit(pending);
      pending.clear();
      start = nl + 1;
    }
  }
  template <class Emit>
  void finish(Emit emit) {
    if (!pending.empty()) emit(pending);
    pending.clear();
  }
};

// The lines of a command joined with "\n", kept only as far as
// cap_output(trim(all of them)) needs: the start after the leading white
// space, the size, and how much white space the end has. Lines are whole
// characters, so white space never spans two of them.
class TrimmedCollector {
 public:
  void add_line(std::string_view line) {
    if (!started_) {
      const std::string_view trimmed = base::trim_view(line);
      if (trimmed.empty()) return;
      started_ = true;
      add(line.substr(static_cast<std::size_t>(trimmed.data() - line.data())));
      return;
    }
    add("\n");
    add(line);
  }
  std::string capped() const {
    KeptText whole = kept_;
    whole.size -= trailing_;
    return cap_output(whole);
  }

 private:
  void add(std::string_view piece) {
    kept_.append(piece, piece.size());
    const std::string_view trimmed = base::trim_view(piece);
    if (trimmed.empty()) {
      trailing_ += piece.size();
    } else {
      trailing_ =
          piece.size() - static_cast<std::size_t>(trimmed.data() + trimmed.size() - piece.data());
    }
  }

  KeptText kept_;
  std::size_t trailing_ = 0;
  bool started_ = false;
};

}  // namespace

RunOutput run_streamed(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<fs::path>& folder, const std::string& stdin_text,
                       const LineCallback& on_line) {
  Child child;
  if (auto e = spawn_child(program, args, folder, !stdin_text.empty(), child)) {
    return RunOutput{false, format("could not run `{}`: {}", program, *e)};
  }
  std::string input = stdin_text;
  if (!input.empty() && input.back() != '\n') input.push_back('\n');

  TrimmedCollector collected;
  const auto deliver = [&](const std::string& raw) {
    // A line that is not valid UTF-8 is converted, never dropped: stopping
    // would lose the rest of the output.
    const std::string line = base::lossy_utf8(raw);
    if (on_line) on_line(line);
    collected.add_line(line);
  };
  LineSplitter out_lines, err_lines;
  // A last line without "\n" belongs where its stream ended, not after
  // whatever the other stream printed later.
  pump(
      child, input,
      [&](int stream, std::string_view data) {
        (stream == 1 ? out_lines : err_lines).feed(data, deliver);
      },
      [&](int stream) { (stream == 1 ? out_lines : err_lines).finish(deliver); });
  const auto code = wait_child(child.pid);
  return RunOutput{code && *code == 0, collected.capped()};
}

namespace {

// `start` is the beginning of a text of `size` bytes, at least kOutputKept
// of them when the text is longer than the cap.
std::string cap_sized(std::string_view start, std::size_t size) {
  if (size <= kOutputCap) return std::string(start.substr(0, size));
  const std::string_view kept = base::cut_at_char_boundary(start, kOutputCap);
  return format("{}\n\n[\xE2\x80\xA6truncated at {} of {} bytes\xE2\x80\xA6]", kept, kOutputCap,
                size);
}

}  // namespace

std::string cap_output(std::string_view text) { return cap_sized(text, text.size()); }

void KeptText::append(std::string_view start, std::size_t whole_size) {
  if (text.size() < kOutputKept) text.append(start.substr(0, kOutputKept - text.size()));
  size += whole_size;
}

void KeptText::append_output(std::string_view raw_start, std::size_t raw_size) {
  const std::string start = base::lossy_utf8(raw_start);
  append(start, raw_size - raw_start.size() + start.size());
}

std::string cap_output(const KeptText& kept) { return cap_sized(kept.text, kept.size); }

std::string display_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& a : args) {
    const std::size_t n = base::char_count(a);
    if (n > 40) {
      shown.push_back(format("{}\xE2\x80\xA6 ({} chars)", base::take_chars(a, 40), n));
    } else {
      shown.push_back(a);
    }
  }
  return base::join(shown, " ");
}

// --- git queries -------------------------------------------------------------

std::optional<std::string> origin_url(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_remote_origin_url());
  if (!r.ok()) return std::nullopt;
  std::string url = base::trim(r.value());
  if (url.empty()) return std::nullopt;
  return url;
}

bool ref_exists(const fs::path& repo, const std::string& ref) {
  return run_cli(repo, cmd::git_rev_parse_verify(ref)).ok();
}

Result<std::string> current_branch(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_branch_show_current());
  if (!r.ok()) return r;
  return base::trim(r.value());
}

Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_status_porcelain());
  if (!r.ok()) return err(r.error());
  std::vector<StatusEntry> entries;
  for (const auto& line : base::split_lines(r.value())) {
    if (auto e = parse_status_line(line)) entries.push_back(std::move(*e));
  }
  return entries;
}

Result<std::string> short_head_sha(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_rev_parse_short_head());
  if (!r.ok()) return r;
  return base::trim(r.value());
}

DefaultBase default_base_branch(const fs::path& repo) {
  if (auto r = run_cli(repo, cmd::git_symbolic_ref_origin_head()); r.ok()) {
    const std::string out = base::trim(r.value());
    if (out.size() > 7 && base::starts_with(out, "origin/")) {
      return {out.substr(7), "origin/HEAD"};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", name))).ok()) {
      return {name, format("origin/{} exists", name)};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/heads/{}", name))).ok()) {
      return {name, format("local {}, no remote ref", name)};
    }
  }
  return {"master", "fallback default"};
}

std::optional<StatusEntry> parse_status_line(std::string_view line) {
  if (line.size() <= 3) return std::nullopt;
  StatusEntry e;
  e.code = std::string(line.substr(0, 2));
  std::string_view rest = line.substr(3);
  // git quotes unusual names; " -> " splits a rename only outside quotes.
  std::string_view first = rest;
  std::string_view second;
  bool renamed = false;
  if (auto pair = split_quoted_pair(rest, " -> ")) {
    std::tie(first, second) = *pair;
    renamed = true;
  } else if (rest.empty() || (rest.front() != '"' && rest.back() != '"')) {
    const std::size_t at = rest.rfind(" -> ");
    if (at != std::string_view::npos) {
      first = rest.substr(0, at);
      second = rest.substr(at + 4);
      renamed = true;
    }
  }
  if (renamed) {
    e.orig_path = unquote_git_path(base::trim_view(first));
    e.path = unquote_git_path(base::trim_view(second));
  } else {
    e.path = unquote_git_path(base::trim_view(rest));
  }
  return e;
}

std::string change_kind_from_status(const StatusEntry& entry) {
  const std::string code = base::trim(entry.code);
  if (code == "??") return "new";
  if (base::contains(code, "D")) return "deleted";
  if (base::contains(code, "R")) return "renamed";
  if (base::contains(code, "A")) return "added";
  return "modified";
}

bool is_protected_branch(std::string_view branch) {
  const std::string name = base::to_lower(base::trim_view(branch));
  return name == "main" || name == "master" || name == "trunk" || name == "develop" ||
         name == "default";
}

}  // namespace quenlith::services
