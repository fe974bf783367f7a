#pragma once

// One unified diff as a column of file blocks, every line coloured by the
// installed highlighter. A file's lines are highlighted once per text and
// theme: a diff drawn again (the same gate shown again, in any window) takes
// the markup kept from before and the last few diffs are not parsed again;
// a block whose file and tick did not change is not drawn again. Each block
// carries what its height is worked out from, so that the page lays out only
// the blocks in view.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/element.h"
#include "services/diff_parse.h"
#include "ui/highlighter.h"

namespace quenlith::ui {

struct DiffViewProps {
  std::string diff;  // as git prints it
  // The rows left out, each as its path, a NUL and its kind: a file's block
  // is drawn off when a row of its path and a fitting kind is left out.
  std::vector<std::string> excluded;
  // Called when a file's checkbox changes, with its display path, a NUL and
  // "deleted" or "new" for a block that deletes or creates the file (which
  // tells the two rows of one path apart); with the rename's row key for the
  // deletion of a rename's original. Empty: no checkboxes are drawn.
  runtime::Callback<std::string> on_toggle;
  bool light = false;  // the window's theme picks the highlighting theme
  // Each rename's original path, a NUL, and the key of the rename's row (its
  // path, a NUL, its kind): when the diff shows the rename as a deletion and
  // a new file, the deletion's block belongs to that row.
  std::vector<std::string> renamed_from;
  // What the text leaves out, when it was cut at the output cap: said above
  // and below the files.
  std::shared_ptr<const flow::DiffCut> cut = {};
  bool operator==(const DiffViewProps&) const = default;
};

runtime::Element DiffView(const DiffViewProps& props);

// The words around a cut diff: how much of it is shown, the file the cut
// falls in, and every file not shown, by name. The first few names are
// listed at once; the rest on demand, all in one text, so that 50,000 names
// cost the page one node.
struct DiffCutNoteProps {
  std::shared_ptr<const flow::DiffCut> cut;
  bool operator==(const DiffCutNoteProps&) const = default;
};
runtime::Element DiffCutNote(const DiffCutNoteProps& props);
inline constexpr std::size_t kCutNamesAtFirst = 20;

// The extension of the path's last component (the text after its last dot);
// none without a dot, for a name whose only dot leads it, and for "..".
std::optional<std::string> path_extension(std::string_view path);

// The syntax for a file: by its extension, else by its first line, else
// plain text.
std::string syntax_for_path(std::string_view path, std::string_view first_line);

// The line's markup from `state`, which it advances; the escaped text when
// the highlighter fails.
std::string highlight_line(HighlightState& state, std::string_view text);

// Runs as spans with inline colour and font style, text escaped.
std::string runs_html(const std::vector<StyledRun>& runs);

// What a file block shows of its paths.
std::string diff_display_path(const services::DiffFile& file);
bool diff_is_renamed(const services::DiffFile& file);

// One file's block, as DiffView places it.
struct DiffBlock;  // a parsed file and what its block shows of it whatever the ticks
struct DiffFileProps {
  std::shared_ptr<const DiffBlock> block;  // compared by the file it holds
  std::string row;                         // the row key that on_toggle gets
  bool off = false;
  bool light = false;
  runtime::Callback<std::string> on_toggle;
  bool operator==(const DiffFileProps&) const;
};
runtime::Element diff_file_view(const DiffFileProps& props);
// A hunk's head and lines as markup, each line coloured by the state of its
// side, which it advances. Drawn as the hunk's inner HTML: a long diff is
// thousands of lines, and the page builds them far faster from markup than
// one element at a time.
std::string diff_hunk_markup(const services::DiffHunk& hunk, HighlightState& old_side,
                             HighlightState& new_side);
runtime::Element diff_hunk_view(const services::DiffHunk& hunk, const runtime::Html& markup);

// How many bytes of highlighted lines are kept for drawing them again, shared
// by every view: a few dozen diffs of the size git's output is capped at.
inline constexpr std::size_t kHighlightCacheLimit = 16 << 20;
// Sets that limit (dropping the least recently drawn past it); gives the
// previous one.
std::size_t set_highlight_cache_limit(std::size_t bytes);

}  // namespace quenlith::ui
