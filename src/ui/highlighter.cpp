/*
 * Keeps the installed syntax highlighter behind a shared pointer, falling back to a plain one that
 * recognises no syntax, turns an empty line into no runs and any other line into a single
 * uncoloured run. install_highlighter bumps a generation counter, so callers can tell that an
 * earlier result came from a different highlighter.
 */
#include "ui/highlighter.h"

#include <atomic>
#include <utility>

namespace quenlith::ui {

namespace {

// Every line one uncoloured run.
class PlainState final : public HighlightState {
 public:
  base::Result<std::vector<StyledRun>> highlight(std::string_view line) override {
    if (line.empty()) return std::vector<StyledRun>{};
    return std::vector<StyledRun>{StyledRun{std::string(line)}};
  }
};

class PlainHighlighter final : public Highlighter {
 public:
  std::optional<std::string> syntax_by_extension(std::string_view) override { return std::nullopt; }
  std::optional<std::string> syntax_by_first_line(std::string_view) override {
    return std::nullopt;
  }
  std::string plain_text_syntax() override { return "None"; }
  std::unique_ptr<HighlightState> start(const std::string&, std::string_view) override {
    return std::make_unique<PlainState>();
  }
};

std::shared_ptr<Highlighter>& installed() {
  static std::shared_ptr<Highlighter> h = std::make_shared<PlainHighlighter>();
  return h;
}

std::atomic<std::uint64_t> generation{0};

}  // namespace

void install_highlighter(std::shared_ptr<Highlighter> highlighter) {
  // Installing null brings back the plain highlighter.
  installed() = highlighter ? std::move(highlighter) : std::make_shared<PlainHighlighter>();
  // The counter is atomic, and every install, including a null one, raises it by one.
  ++generation;
}

std::uint64_t highlighter_generation() { return generation.load(); }

// The reference is to the object the installed pointer owns; after another install it may be
// destroyed, so callers should not keep it.
Highlighter& highlighter() { return *installed(); }

}  // namespace quenlith::ui
