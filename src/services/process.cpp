#include "services/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "services/child.h"

namespace quenlith::services {

using base::format;
using detail::Child;
using detail::end_part;
using detail::keep_end;

namespace {

// Text from a tool as one piece, converted only when it is not UTF-8
// already: an answer can be tens of megabytes.
std::string utf8_text(std::string&& bytes) {
  if (base::is_valid_utf8(bytes)) return std::move(bytes);
  return base::lossy_utf8(bytes);
}

// A complaint of `whole_size` bytes, of which `end` is the end, as a message
// shows it: trimmed, after a note of what was dropped.
std::string complaint_end(std::string_view end, std::size_t whole_size) {
  std::string message = base::trim(base::lossy_utf8(end));
  if (whole_size > end.size()) {
    message = format("{}\n{}", detail::dropped_note(whole_size - end.size()), message);
  }
  return message;
}

// "20 s", or "300 ms" below a second.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return format("{} s", d.count() / 1000);
  return format("{} ms", d.count());
}

// "git gave no answer within 120 s, so it was stopped" and the command line.
std::string no_answer_message(const Command& command, std::chrono::milliseconds limit) {
  return format("{} gave no answer within {}, so it was stopped\n\nwhile running: `{} {}`",
                command.program, duration_text(limit), command.program,
                display_command_line(command.args));
}

// "stopped `git status …`: its answer is no longer wanted"
std::string unwanted_message(const Command& command) {
  return format("stopped `{} {}`: its answer is no longer wanted", command.program,
                display_command_line(command.args));
}

// How often a running command is looked at (its time limit, its use of a
// processor), and the share of a processor below which it counts as waiting.
constexpr std::chrono::milliseconds kSlotLook{100};
constexpr double kBusyShare = 0.5;

// run_cli's reading of a finished command: standard output on success, the
// complaint and the command line otherwise.
Result<std::string> cli_result(Result<Captured>&& r, const Command& command, bool raw = false) {
  const std::string& program = command.program;
  const std::vector<std::string>& args = command.args;
  if (!r.ok()) return err(r.error());
  if (r->timed_out) return err(no_answer_message(command, r->time_limit));
  if (r->out_stopped) {
    return err(format("could not read the answer of `{} {}`: it is larger than {} MB", program,
                      display_command_line(args), command.answer_stop >> 20));
  }
  if (r->code == 0) {
    // Of a complaint only its end was held, which is all a success can give.
    std::string& out = r->out.size() == r->out_size ? r->out : r->out_end;
    return raw ? std::move(out) : utf8_text(std::move(out));
  }
  std::string message = complaint_end(r->err, r->err_size);
  // Else standard output: cut the same way, the white space around it left
  // out, also where only its start and its end were kept.
  const std::string_view start = r->out;
  const std::string_view end = start.size() == r->out_size ? start : std::string_view(r->out_end);
  const std::string_view last = base::trim_view(end);
  if (message.empty() && !last.empty()) {
    const std::string_view first = base::trim_view(start);
    // Of a complaint nothing of the start was held: no white space is known.
    const auto lead =
        start.empty() ? std::size_t{0} : static_cast<std::size_t>(first.data() - start.data());
    const std::size_t trail =
        static_cast<std::size_t>(end.data() + end.size() - last.data()) - last.size();
    message = complaint_end(end_part(last, kOutputCap), r->out_size - lead - trail);
  }
  return err(format("{}\n\nwhile running: `{} {}`", message, program, display_command_line(args)));
}

}  // namespace

void take_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below are taken.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Result<std::string> run_cli(const fs::path& repo, const std::string& program,
                            const std::vector<std::string>& args) {
  return run_cli(repo, Command{program, args});
}

Result<std::string> run_cli(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command);
}

Result<std::string> cli_answer(Result<Captured>&& captured, const Command& command) {
  return cli_result(std::move(captured), command);
}

Result<std::string> run_cli_raw(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command, true);
}

Result<KeptText> run_cli_kept(const fs::path& repo, const Command& command) {
  auto r = run_captured(repo, command, kOutputKept);
  if (!r.ok() || r->code != 0 || r->out_stopped) {
    return err(cli_result(std::move(r), command).error());
  }
  KeptText kept;
  kept.append_output(r->out, r->out_size);
  return kept;
}

namespace {

// run_captured's reading: standard output handed to `on_out` as it arrives,
// none of it kept; `on_out` returns false to stop reading.
//
// A job no longer waited for (see StopWaitingScope) starts nothing more, and
// lets go of the command it waits for: that one runs to its end, unread.
template <class OnOut>
Result<Captured> run_reading(const fs::path& folder, const Command& command, OnOut on_out) {
  const StopWaiting* stop = detail::current_stop();
  if (stop && stop->stopped()) return err(detail::let_go_message(command));
  ReadLimitScope* scope =
      command.time_limit.count() > 0 ? nullptr : detail::read_limit_for(command.program);
  const std::chrono::milliseconds limit = scope ? scope->limit() : command.time_limit;
  const bool limited = limit.count() > 0;
  if (scope && scope->unanswered()) return err(*scope->unanswered());
  if (limited && detail::reads_ended()) {
    return err(format("`{} {}` was not started: Quenlith is quitting", command.program,
                      display_command_line(command.args)));
  }
  detail::HeldSlot slot(command.program);
  Child child;
  detail::at_point(CommandPoint::Before, command);
  if (auto e = detail::spawn_child(command.program, command.args, folder, !command.input.empty(),
                                   child, command.env,
                                   // A command with a time limit is a read:
                                   // it never outlives us.
                                   detail::dies_with_this_thread() || limited)) {
    return err(format("could not run `{}`: {}", command.program, *e));
  }
  if (limited) detail::register_read(child.pid);
  detail::tell_spawn_watch(child.pid);
  detail::at_point(CommandPoint::Started, command);
  Captured c;
  c.time_limit = limit;
  // While the command runs: its time limit, and whether it still keeps a
  // processor busy or only waits (then its slot serves another command).
  const auto started = std::chrono::steady_clock::now();
  std::optional<detail::ProcessorUse> use;
  if (slot.counted()) use.emplace(child.pid);
  const detail::Watch watch{use || !limited ? kSlotLook : std::min(kSlotLook, limit), [&] {
                              if (limited && std::chrono::steady_clock::now() - started >= limit) {
                                c.timed_out = true;
                                return false;
                              }
                              if (use) {
                                const double share = use->since_last();
                                if (share >= 0) {
                                  slot.set_busy(share >= kBusyShare || use->waits_for_its_child() ||
                                                use->its_group_runs());
                                }
                              }
                              return true;
                            }};
  const detail::PumpEnd end = detail::pump(
      child, command.input,
      [&](int stream, std::string_view data) {
        if (stream == 2) {
          c.err_size += data.size();
          keep_end(c.err, data, kOutputCap);
          return true;
        }
        c.out_size += data.size();
        return on_out(data);
      },
      [](int) {}, stop, use || limited ? &watch : nullptr);
  c.err = std::string(end_part(c.err, kOutputCap));
  // Before it is reaped, so that end_reads never meets its id reused.
  if (limited) detail::unregister_read(child.pid);
  if (c.timed_out) {
    detail::end_child(child);
    detail::at_point(CommandPoint::Ended, command);
    if (scope) scope->set_unanswered(no_answer_message(command, limit));
    return c;
  }
  const detail::Exit exit =
      end.stopped ? detail::Exit{true, std::nullopt} : detail::await_exit(child, stop);
  if (exit.stopped && limited && stop && stop->stopped()) {
    // A read no one waits for is ended, not let go of: what it started (a
    // hung hook) would outlive the window that asked.
    detail::end_child(child);
    detail::at_point(CommandPoint::Ended, command);
    return err(unwanted_message(command));
  }
  if (exit.stopped) {
    detail::let_go(std::move(child), command.input, end.written);
    if (stop && stop->stopped()) return err(detail::let_go_message(command));
    // The caller stopped reading: whatever the command does now is not
    // waited for either.
    return c;
  }
  detail::at_point(CommandPoint::Ended, command);
  if (!exit.code) {
    return err(format("could not run `{}`: {}", command.program, detail::system_error(errno)));
  }
  c.code = *exit.code;
  return c;
}

}  // namespace

Result<Captured> run_reading_out(const fs::path& folder, const Command& command,
                                 const std::function<bool(std::string_view)>& on_out) {
  return run_reading(folder, command, on_out);
}

Result<Captured> run_captured(const fs::path& folder, const Command& command, std::size_t keep_out,
                              std::size_t stop_out) {
  // The command says what its caller reads: of a complaint only the end is
  // held; an answer held whole is refused past its stop, whatever the
  // program. Every reader of a command comes through here.
  if (command.reads == Command::Reads::Complaint) {
    keep_out = 0;
  } else if (keep_out == std::string::npos) {
    stop_out = std::min(stop_out, command.answer_stop);
  }
  std::string out;
  std::string out_end;
  std::size_t seen = 0;
  bool stopped = false;
  auto r = run_reading(folder, command, [&](std::string_view data) {
    seen += data.size();
    if (seen > stop_out) {
      stopped = true;
      std::string().swap(out);
      std::string().swap(out_end);
      return false;
    }
    if (out.size() < keep_out) {
      // A long answer gets room for all it may be at once, so it is never
      // copied as it grows; only what is written is touched.
      if (stop_out < keep_out && stop_out <= kAnswerStop &&
          out.size() + data.size() > (std::size_t{1} << 20) && out.capacity() < stop_out) {
        out.reserve(stop_out);
      }
      out.append(data.substr(0, keep_out - out.size()));
    }
    // Where not all is kept, a failure's message still needs the end.
    if (keep_out != std::string::npos) keep_end(out_end, data, kOutputCap);
    return true;
  });
  if (!r.ok()) return r;
  r->out = std::move(out);
  if (r->out.size() < seen) r->out_end = std::string(end_part(out_end, kOutputCap));
  r->out_stopped = stopped;
  return r;
}

bool on_path(const std::string& program) { return find_on_path(program).has_value(); }

std::optional<fs::path> find_on_path(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current folder, which a child started in another
    // folder would not search the same way.
    if (!dir.empty()) {
      const fs::path file = fs::path(dir) / program;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(file.c_str(), X_OK) == 0) {
        return file;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace quenlith::services
