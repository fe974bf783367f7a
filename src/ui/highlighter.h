#pragma once

// Syntax highlighting as the diff view needs it, without naming the library
// that does it: definitions found by extension or by a first line, themes
// found by name, and a per-file state that turns one line at a time into
// styled runs. main.cpp installs the platform's highlighter; until then (and
// in tests that install nothing) every line is plain text without colours.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlith::ui {

// The two theme names the diff view asks for.
inline constexpr std::string_view LIGHT_HIGHLIGHT_THEME = "InspiredGitHub";
inline constexpr std::string_view DARK_HIGHLIGHT_THEME = "base16-ocean.dark";

// A stretch of one line in one style. `color` is "#rrggbb", or empty for the
// surrounding text colour. There is never a background.
struct StyledRun {
  std::string text;
  std::string color;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const StyledRun&) const = default;
};

// The parse state of one side of one file: each call continues where the
// previous line left off, so a block comment opened on one line colours the
// next ones.
class HighlightState {
 public:
  virtual ~HighlightState() = default;
  // The runs of `line` (no end of line), in order, covering all of it. An
  // error leaves the state where the highlighter left it.
  virtual base::Result<std::vector<StyledRun>> highlight(std::string_view line) = 0;
};

class Highlighter {
 public:
  virtual ~Highlighter() = default;
  // A syntax is named by its definition's name. None when no definition
  // claims the extension (given without its dot) or the first line.
  virtual std::optional<std::string> syntax_by_extension(std::string_view extension) = 0;
  virtual std::optional<std::string> syntax_by_first_line(std::string_view first_line) = 0;
  virtual std::string plain_text_syntax() = 0;
  // A fresh state for `syntax` in the theme named `theme`.
  virtual std::unique_ptr<HighlightState> start(const std::string& syntax,
                                                std::string_view theme) = 0;
};

// Replaces the installed highlighter; null puts the plain one back.
void install_highlighter(std::shared_ptr<Highlighter> highlighter);
Highlighter& highlighter();
// Changes with every install: what one highlighter made is not another's.
std::uint64_t highlighter_generation();

}  // namespace quenlith::ui
