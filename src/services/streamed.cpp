#include "services/streamed.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "services/capped_text.h"
#include "services/child.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using base::format;
using detail::dropped_note;
using detail::end_part;
using detail::keep_end;

namespace {

// A line as the collector of run_streamed needs it once it has ended: its
// start, its size, and where its white space lies.
struct LineShape {
  std::string_view start;  // at least kOutputKept bytes of the line, or all of it
  std::string_view body;   // the same from the first character that is not white space
  std::size_t size = 0;
  std::size_t lead = 0;   // bytes of white space before `body`
  std::size_t trail = 0;  // bytes of white space at the end
  bool blank = true;      // white space only (or empty)
};

// One output stream cut into lines as bytes arrive. A line is held only as
// far as it is used, however long it runs without a "\n" (a progress bar
// redrawn with "\r", binary data): its start, its end, and the shape that
// the collected output needs.
class StreamLines {
 public:
  // on_line gets lines of up to this many bytes whole; of a longer one its
  // first and last kLineKept / 2 bytes around a note of what was dropped.
  static constexpr std::size_t kLineKept = kOutputCap;

  template <class Emit>
  void feed(std::string_view data, Emit emit) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        add_raw(data, false);
        return;
      }
      add_raw(data.substr(0, nl), true);
      end_line(emit);
      data.remove_prefix(nl + 1);
    }
  }

  // The stream has ended: a last line without "\n" is delivered as it is.
  template <class Emit>
  void finish(Emit emit) {
    if (!carry_.empty()) add_bytes(std::exchange(carry_, {}));
    if (shape_.size > 0) end_line(emit);
  }

 private:
  // Bytes of the current line. Converted to text only up to what is
  // complete: an unfinished character, or a "\r" that a "\n" may follow, is
  // carried to the next call.
  void add_raw(std::string_view raw, bool line_ends) {
    std::string joined;
    if (!carry_.empty()) {
      joined = std::exchange(carry_, {});
      joined.append(raw);
      raw = joined;
    }
    if (line_ends) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    } else {
      const std::size_t keep = raw.size() - unfinished_end(raw);
      carry_.assign(raw.substr(keep));
      raw = raw.substr(0, keep);
    }
    if (!raw.empty()) add_bytes(raw);
  }

  // A line that is not valid UTF-8 is converted, never dropped: stopping
  // would lose the rest of the output.
  void add_bytes(std::string_view raw) {
    if (base::is_valid_utf8(raw)) {
      add_text(raw);
    } else {
      add_text(base::lossy_utf8(raw));
    }
  }

  // How many bytes at the end of `b` may still be completed by what comes
  // next: a "\r", or the start of a character that lacks its last bytes.
  static std::size_t unfinished_end(std::string_view b) {
    if (b.empty()) return 0;
    if (b.back() == '\r') return 1;
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, b.size()); ++back) {
      const auto c = static_cast<unsigned char>(b[b.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }

  void add_text(std::string_view text) {
    const std::string_view t = base::trim_view(text);
    if (shape_.blank && !t.empty()) {
      shape_.blank = false;
      shape_.lead = shape_.size + static_cast<std::size_t>(t.data() - text.data());
    }
    if (t.empty()) {
      shape_.trail += text.size();
    } else {
      shape_.trail = static_cast<std::size_t>(text.data() + text.size() - (t.data() + t.size()));
    }
    if (!shape_.blank && shape_.lead > 0 && body_.size() < kOutputKept) {
      // Only a line that starts with white space needs its body apart.
      const std::size_t from = shape_.lead > shape_.size ? shape_.lead - shape_.size : 0;
      const std::string_view rest = text.substr(std::min(from, text.size()));
      body_.append(rest.substr(0, kOutputKept - body_.size()));
    }
    if (start_.size() < kOutputKept) start_.append(text.substr(0, kOutputKept - start_.size()));
    // Past the start only the end is kept.
    const std::size_t before = shape_.size;
    shape_.size += text.size();
    if (shape_.size > kOutputKept) {
      const std::size_t beyond_from = before >= kOutputKept ? 0 : kOutputKept - before;
      keep_end(end_, text.substr(beyond_from), kLineKept / 2);
    }
  }

  template <class Emit>
  void end_line(Emit emit) {
    shape_.start = start_;
    shape_.body = shape_.lead > 0 ? std::string_view(body_) : std::string_view(start_);
    if (shape_.size <= kLineKept) {
      emit(start_, shape_);
    } else {
      const std::string_view head = base::cut_at_char_boundary(start_, kLineKept / 2);
      const std::string last = line_end();
      const std::string_view tail = end_part(last, kLineKept / 2);
      emit(format("{}{}{}", head, dropped_note(shape_.size - head.size() - tail.size()), tail),
           shape_);
    }
    start_.clear();
    body_.clear();
    end_.clear();
    shape_ = LineShape{};
  }

  // The last kLineKept / 2 bytes of the line, or more.
  std::string line_end() const {
    if (end_.size() >= kLineKept / 2) return end_;
    const std::size_t from_start = kLineKept / 2 - end_.size();
    return start_.substr(start_.size() - from_start) + end_;
  }

  std::string carry_;
  std::string start_;
  std::string body_;
  std::string end_;  // bytes past the start, only their end
  LineShape shape_;
};

// The lines of a command joined with "\n", kept only as far as
// cap_output(trim(all of them)) needs: the start after the leading white
// space, the size, and how much white space the end has.
class TrimmedCollector {
 public:
  void add_line(const LineShape& line) {
    if (!started_) {
      if (line.blank) return;
      started_ = true;
      kept_.append(line.body, line.size - line.lead);
      trailing_ = line.trail;
      return;
    }
    kept_.append("\n", 1);
    kept_.append(line.start, line.size);
    trailing_ = line.blank ? trailing_ + 1 + line.size : line.trail;
  }
  std::string capped() const {
    KeptText whole = kept_;
    whole.size -= trailing_;
    return cap_output(whole);
  }

 private:
  KeptText kept_;
  std::size_t trailing_ = 0;
  bool started_ = false;
};

}  // namespace

RunOutput run_streamed(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<fs::path>& folder, const std::string& stdin_text,
                       const LineCallback& on_line, const std::vector<std::string>& env) {
  const StopWaiting* stop = detail::current_stop();
  if (stop && stop->stopped())
    return RunOutput{false, detail::let_go_message(Command{program, args})};
  detail::Child child;
  if (auto e = detail::spawn_child(program, args, folder, !stdin_text.empty(), child, env,
                                   detail::dies_with_this_thread())) {
    return RunOutput{false, format("could not run `{}`: {}", program, *e)};
  }
  std::string input = stdin_text;
  if (!input.empty() && input.back() != '\n') input.push_back('\n');

  TrimmedCollector collected;
  const auto deliver = [&](const std::string& line, const LineShape& shape) {
    if (on_line) on_line(line);
    collected.add_line(shape);
  };
  StreamLines out_lines, err_lines;
  // A last line without "\n" belongs where its stream ended, not after
  // whatever the other stream printed later.
  const detail::PumpEnd end = detail::pump(
      child, input,
      [&](int stream, std::string_view data) {
        (stream == 1 ? out_lines : err_lines).feed(data, deliver);
        return true;
      },
      [&](int stream) { (stream == 1 ? out_lines : err_lines).finish(deliver); }, stop);
  // Both pipes may close long before the child ends (a script that sends its
  // output to a file): the wait for its exit is let go of too.
  const detail::Exit exit =
      end.stopped ? detail::Exit{true, std::nullopt} : detail::await_exit(child, stop);
  if (exit.stopped) {
    detail::let_go(std::move(child), std::move(input), end.written);
    return RunOutput{false, collected.capped()};
  }
  return RunOutput{exit.code && *exit.code == 0, collected.capped()};
}

}  // namespace quenlith::services
