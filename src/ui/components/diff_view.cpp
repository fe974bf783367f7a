#include "ui/components/diff_view.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "flow/previews.h"
#include "flow/scan_step.h"

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::h;
using services::DiffFile;
using services::DiffHunk;
using services::DiffLine;
using services::DiffLineKind;

namespace {

constexpr std::string_view DEV_NULL = "/dev/null";

// Only "#" and hex digits reach a style attribute inside inner HTML.
bool is_hex_colour(std::string_view c) {
  if (c.size() < 2 || c.front() != '#') return false;
  for (char ch : c.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string syntax_for_path(std::string_view path, std::string_view first_line) {
  auto& hl = highlighter();
  if (auto ext = path_extension(path); ext && base::is_valid_utf8(*ext)) {
    if (auto s = hl.syntax_by_extension(*ext)) return *s;
  }
  if (auto s = hl.syntax_by_first_line(first_line)) return *s;
  return hl.plain_text_syntax();
}

std::string runs_html(const std::vector<StyledRun>& runs) {
  std::string out;
  for (const auto& r : runs) {
    std::string style;
    if (is_hex_colour(r.color)) style += "color:" + r.color + ";";
    if (r.bold) style += "font-weight:bold;";
    if (r.italic) style += "font-style:italic;";
    if (r.underline) style += "text-decoration:underline;";
    out += style.empty() ? "<span>" : "<span style='" + style + "'>";
    out += base::escape_html(r.text);
    out += "</span>";
  }
  return out;
}

std::string highlight_line(HighlightState& state, std::string_view text) {
  auto runs = state.highlight(text);
  if (!runs.ok()) return base::escape_html(text);
  return runs_html(*runs);
}

std::string diff_display_path(const DiffFile& file) {
  return file.new_path.empty() || file.new_path == DEV_NULL ? file.old_path : file.new_path;
}

bool diff_is_renamed(const DiffFile& file) {
  return file.old_path != file.new_path && file.old_path != DEV_NULL && file.new_path != DEV_NULL;
}

// The markup quotes its attributes with "'": it then goes into the patch
// list's JSON as it is, with nothing to escape.
void append_line_markup(std::string& out, DiffLineKind kind, std::string_view code) {
  switch (kind) {
    case DiffLineKind::Added:
      out += "<div class='diff-line diff-add'><span class='diff-marker'>+</span>";
      break;
    case DiffLineKind::Removed:
      out += "<div class='diff-line diff-remove'><span class='diff-marker'>-</span>";
      break;
    case DiffLineKind::Context:
      out += "<div class='diff-line diff-context'><span class='diff-marker'> </span>";
      break;
  }
  out += "<span class='diff-code'>";
  out += code;
  out += "</span></div>";
}

std::string diff_hunk_markup(const DiffHunk& hunk, HighlightState& old_side,
                             HighlightState& new_side) {
  std::string out = "<div class='diff-hunk-head'>" + base::escape_html(hunk.header) + "</div>";
  for (const auto& line : hunk.lines) {
    switch (line.kind) {
      case DiffLineKind::Added:
        append_line_markup(out, line.kind, highlight_line(new_side, line.text));
        break;
      case DiffLineKind::Removed:
        append_line_markup(out, line.kind, highlight_line(old_side, line.text));
        break;
      case DiffLineKind::Context:
        // Both sides hold the line, so both parse states move past it.
        append_line_markup(out, line.kind, highlight_line(old_side, line.text));
        (void)highlight_line(new_side, line.text);
        break;
    }
  }
  return out;
}

Element diff_hunk_view(const DiffHunk& hunk, const runtime::Html& markup) {
  return runtime::keyed(hunk.header, h("div", {cls("diff-hunk"), runtime::inner_html(markup)}));
}

namespace {

using Markup = std::shared_ptr<const std::vector<runtime::Html>>;

// The hunks' markup, by the text it was made from. Every view of every
// window draws from it, so a diff shown again, in another window or another
// run, is highlighted once; the least recently drawn go first once the kept
// bytes pass the limit.
class KeptMarkup {
 public:
  Markup find(const std::string& key) {
    std::lock_guard lock(mutex_);
    forget_other_highlighter();
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->lines;
  }

  void keep(std::string key, Markup lines) {
    std::lock_guard lock(mutex_);
    forget_other_highlighter();
    std::size_t bytes = key.size() + sizeof(Entry);
    for (const auto& l : *lines) bytes += l.size() + 2 * sizeof(std::string);
    if (bytes > limit_ || index_.contains(key)) return;
    order_.push_front(Entry{std::move(key), std::move(lines), bytes});
    index_.emplace(order_.front().key, order_.begin());
    by_lines_.emplace(order_.front().lines.get(), order_.begin());
    bytes_ += bytes;
    trim();
  }

  // `lines`, found by a block that holds it, was drawn again: it goes last,
  // as if it had been looked up.
  void touch(const Markup& lines) {
    std::lock_guard lock(mutex_);
    auto it = by_lines_.find(lines.get());
    if (it != by_lines_.end()) order_.splice(order_.begin(), order_, it->second);
  }

  std::size_t set_limit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t was = limit_;
    limit_ = bytes;
    trim();
    return was;
  }

 private:
  struct Entry {
    std::string key;
    Markup lines;
    std::size_t bytes = 0;
  };

  // Another highlighter colours differently: what the last one made goes.
  void forget_other_highlighter() {
    const std::uint64_t now = highlighter_generation();
    if (now == generation_) return;
    generation_ = now;
    index_.clear();
    by_lines_.clear();
    order_.clear();
    bytes_ = 0;
  }

  void trim() {
    while (bytes_ > limit_ && !order_.empty()) {
      bytes_ -= order_.back().bytes;
      index_.erase(order_.back().key);
      by_lines_.erase(order_.back().lines.get());
      order_.pop_back();
    }
  }

  std::mutex mutex_;
  std::list<Entry> order_;  // most recently drawn first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::unordered_map<const void*, std::list<Entry>::iterator> by_lines_;
  std::size_t bytes_ = 0;
  std::size_t limit_ = kHighlightCacheLimit;
  std::uint64_t generation_ = 0;
};

KeptMarkup& kept_markup() {
  static KeptMarkup* kept = new KeptMarkup();
  return *kept;
}

// Everything the lines' markup depends on: the theme, what picks the syntax
// (the extension and the first line, which the text holds) and each line's
// side and text. No line holds a line end.
std::string markup_key(const DiffFile& file, std::string_view theme) {
  std::string key(theme);
  key += '\0';
  if (auto ext = path_extension(diff_display_path(file))) key += "." + *ext;
  key += '\0';
  for (const auto& hunk : file.hunks) {
    for (const auto& line : hunk.lines) {
      key += static_cast<char>('0' + static_cast<int>(line.kind));
      key += line.text;
      key += '\n';
    }
  }
  return key;
}

// The markup of each of the file's hunks.
Markup highlight_file(const DiffFile& file, std::string_view theme) {
  std::string key = markup_key(file, theme);
  if (Markup kept = kept_markup().find(key)) return kept;
  const auto& first = file.hunks.front().lines;
  const std::string syntax =
      syntax_for_path(diff_display_path(file), first.empty() ? "" : first.front().text);
  auto old_side = highlighter().start(syntax, theme);
  auto new_side = highlighter().start(syntax, theme);
  std::vector<runtime::Html> out;
  out.reserve(file.hunks.size());
  for (const auto& hunk : file.hunks)
    out.emplace_back(diff_hunk_markup(hunk, *old_side, *new_side));
  auto hunks = std::make_shared<const std::vector<runtime::Html>>(std::move(out));
  kept_markup().keep(std::move(key), hunks);
  return hunks;
}

}  // namespace

// A parsed file and what its block shows of it whatever the ticks, worked out
// once per parse. The hunks' markup for each theme is looked up in the shared
// cache the first time the block is drawn in it, and found directly after
// that for as long as the cache keeps it.
struct DiffBlock {
  DiffFile file;
  std::string path;    // the display path
  std::string key;     // "{old}:{new}"
  std::string shown;   // the head's readable line
  std::string counts;  // what the stylesheet works the height out of view from

  Markup markup(bool light) const {
    std::lock_guard lock(slots_->mutex);
    auto& slot = slots_->themes[light ? 1 : 0];
    const std::uint64_t now = highlighter_generation();
    if (Markup kept = slot.hunks.lock(); kept && slot.generation == now) {
      kept_markup().touch(kept);
      return kept;
    }
    Markup hunks = highlight_file(file, light ? LIGHT_HIGHLIGHT_THEME : DARK_HIGHLIGHT_THEME);
    slot.hunks = hunks;
    slot.generation = now;
    return hunks;
  }

 private:
  struct Slots {
    std::mutex mutex;
    struct {
      std::weak_ptr<const std::vector<runtime::Html>> hunks;  // the cache holds it
      std::uint64_t generation = 0;
    } themes[2];
  };
  std::unique_ptr<Slots> slots_ = std::make_unique<Slots>();
};

namespace {

DiffBlock make_block(DiffFile file) {
  DiffBlock b;
  b.path = diff_display_path(file);
  b.key = file.old_path + ":" + file.new_path;
  // The names as one readable line each; the checkbox keeps the bytes.
  b.shown = diff_is_renamed(file)
                ? base::readable_path(file.old_path) + " → " + base::readable_path(file.new_path)
                : base::readable_path(b.path);
  if (!file.note.empty() || file.binary) {
    b.counts = "--diff-notes: 1";
  } else if (!file.hunks.empty()) {
    std::size_t lines = 0;
    for (const auto& hunk : file.hunks) lines += hunk.lines.size();
    b.counts = base::format("--diff-hunks: {}; --diff-lines: {}", file.hunks.size(), lines);
  }
  b.file = std::move(file);
  return b;
}

// A diff's text and its blocks.
struct ParsedDiff {
  std::string text;
  std::vector<DiffBlock> blocks;
};
using Parsed = std::shared_ptr<const ParsedDiff>;

Parsed parse_blocks(const std::string& diff) {
  auto files = services::parse_unified_diff(diff);
  auto out = std::make_shared<ParsedDiff>();
  out->text = diff;
  out->blocks.reserve(files.size());
  for (auto& f : files) out->blocks.push_back(make_block(std::move(f)));
  return out;
}

// The last few diffs parsed, by their text: a diff shown again (a gate
// clicked back to, another window) is not parsed again. Few and small (a
// scan's diff is capped far below the limit); a larger one is parsed for its
// view alone.
class KeptParses {
 public:
  Parsed parse(const std::string& diff) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)->text != diff) continue;
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front();
      }
    }
    Parsed entry = parse_blocks(diff);
    std::lock_guard lock(mutex_);
    if (diff.size() <= kMaxText) {
      kept_.push_front(entry);
      if (kept_.size() > kMaxKept) kept_.pop_back();
    }
    return entry;
  }

 private:
  static constexpr std::size_t kMaxKept = 4;
  static constexpr std::size_t kMaxText = 1 << 20;
  std::mutex mutex_;
  std::list<Parsed> kept_;  // most recently asked first
};

Parsed parsed(const std::string& diff) {
  static KeptParses* kept = new KeptParses();
  return kept->parse(diff);
}

// The kinds of the rows left out, by path.
using Excluded = std::unordered_map<std::string_view, std::vector<std::string_view>>;
// The row key of each rename, by its original path.
using Renames = std::unordered_map<std::string_view, std::string_view>;

Excluded excluded_rows(const std::vector<std::string>& keys) {
  Excluded out;
  for (std::string_view key : keys) {
    const auto [path, kind] = flow::split_file_row_key(key);
    out[path].push_back(kind);
  }
  return out;
}

Renames rename_rows(const std::vector<std::string>& entries) {
  Renames out;
  for (std::string_view entry : entries) {
    const auto [orig, row] = flow::split_file_row_key(entry);
    out.emplace(orig, row);
  }
  return out;
}

// The row that the file's block stands for, and whether it is left out.
std::pair<std::string, bool> file_row(const DiffBlock& block, const Excluded& excluded,
                                      const Renames& renames) {
  const DiffFile& file = block.file;
  const std::string& path = block.path;
  const bool deletes = file.new_path == DEV_NULL;
  const bool creates = file.old_path == DEV_NULL;
  std::string key = path;
  bool off = false;
  // A rename the diff cannot pair (the file edited past recognition, or gone)
  // shows its original as a deletion with no row of its own: it goes with the
  // rename's row.
  if (auto moved = deletes ? renames.find(path) : renames.end(); moved != renames.end()) {
    key = moved->second;
    const auto [row_path, row_kind] = flow::split_file_row_key(key);
    if (auto it = excluded.find(row_path); it != excluded.end()) {
      off = std::find(it->second.begin(), it->second.end(), row_kind) != it->second.end();
    }
  } else {
    if (auto it = excluded.find(path); it != excluded.end()) {
      // A path's staged deletion and its file back on disk are two rows with a
      // block each.
      for (std::string_view kind : it->second) {
        off = off || (deletes ? kind == "deleted" : !creates || kind != "deleted");
      }
    }
    if (deletes || creates) {
      key += '\0';
      key += deletes ? "deleted" : "new";
    }
  }
  return {std::move(key), off};
}

}  // namespace

bool DiffFileProps::operator==(const DiffFileProps& o) const {
  return (block == o.block || (block && o.block && block->file == o.block->file)) && row == o.row &&
         off == o.off && light == o.light && on_toggle == o.on_toggle;
}

Element diff_file_view(const DiffFileProps& props) {
  const DiffBlock& block = *props.block;
  const DiffFile& file = block.file;
  Element check;
  if (props.on_toggle) {
    auto on_toggle = props.on_toggle;
    check =
        h("input", {cls("diff-file-check"), attr("type", "checkbox"), runtime::checked(!props.off),
                    runtime::on_change([on_toggle, row = props.row] { on_toggle(row); })});
  }
  Element head = h("div", {cls("diff-file-head")}, std::move(check),
                   h("span", {cls("diff-file-path"), attr("title", block.shown)}, block.shown));

  std::vector<Element> body;
  if (!file.note.empty()) {
    body.push_back(h("div", {cls("diff-note")}, file.note));
  } else if (file.binary) {
    body.push_back(h("div", {cls("diff-binary")}, "Binary file — nothing to show"));
  } else if (!file.hunks.empty()) {
    const Markup hunks = block.markup(props.light);
    body.reserve(file.hunks.size());
    for (std::size_t i = 0; i < file.hunks.size(); ++i) {
      body.push_back(diff_hunk_view(file.hunks[i], (*hunks)[i]));
    }
  }
  // What the block holds, for the height the stylesheet gives it out of view.
  return h("div",
           {cls("diff-file", props.off ? "diff-file-off" : ""),
            block.counts.empty() ? runtime::Attr{} : attr("style", block.counts)},
           std::move(head), std::move(body));
}

std::size_t set_highlight_cache_limit(std::size_t bytes) { return kept_markup().set_limit(bytes); }

Element DiffCutNote(const DiffCutNoteProps& props) {
  auto show_all = runtime::use_signal(false);
  if (!props.cut) return Element{};
  const flow::DiffCut& cut = *props.cut;
  std::vector<Element> lines;
  std::string head = "Only part of this diff is shown: ";
  if (cut.unread_files == 0) {
    head += base::format("the first {} of {} bytes.", cut.shown, cut.total);
  } else {
    // Files never read have no diff to count: their sizes say what is left.
    if (cut.shown < cut.total) {
      head += base::format("the first {} of the {} bytes read. ", cut.shown, cut.total);
    }
    const bool one = cut.unread_files == 1;
    head +=
        base::format("{} more new file{} ({} on disk) {} not read at all{}", cut.unread_files,
                     one ? "" : "s", flow::readable_size(cut.unread_bytes), one ? "was" : "were",
                     cut.shown < cut.total ? ", so the whole diff is larger." : ".");
  }
  lines.push_back(h("div", {cls("diff-cut-head")}, std::move(head)));
  if (!cut.cut_file.empty()) {
    lines.push_back(h("div", {cls("diff-cut-line")},
                      base::format("Cut off partway: {}", base::readable_path(cut.cut_file))));
  }
  const std::size_t n = cut.not_shown.size();
  if (n > 0) {
    lines.push_back(h("div", {cls("diff-cut-line")},
                      base::format("Not shown at all ({} file{}):", n, n == 1 ? "" : "s")));
    const bool all = show_all.get() || n <= kCutNamesAtFirst;
    const std::size_t listed = all ? n : kCutNamesAtFirst;
    std::string names;
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) names += '\n';
      names += base::readable_path(cut.not_shown[i]);
    }
    lines.push_back(h("div", {cls("diff-cut-files")}, std::move(names)));
    if (!all) {
      lines.push_back(h("button",
                        {cls("btn", "btn-ghost", "diff-cut-more"),
                         runtime::on_click([show_all] { show_all.set(true); })},
                        base::format("Show all {} \xE2\x80\x94 {} more", n, n - listed)));
    }
  }
  return h("div", {cls("diff-cut")}, std::move(lines));
}

Element DiffView(const DiffViewProps& props) {
  // The view holds the parse it draws, and its text: a tick drawn again
  // parses nothing again, each block keeps its file, and a view shown again
  // takes no copy of the text to know it later.
  const auto& shown = runtime::use_memo(0, [] { return std::make_shared<Parsed>(); });
  if (!*shown || (*shown)->text != props.diff) *shown = parsed(props.diff);
  const Parsed& parse = *shown;
  const std::vector<DiffBlock>& blocks = parse->blocks;
  // A cut diff says so before its first file and after its last.
  auto cut_note = [&] {
    return props.cut ? runtime::component(DiffCutNote, DiffCutNoteProps{props.cut}) : Element{};
  };
  if (blocks.empty()) {
    if (!props.cut) return h("pre", {cls("log")}, props.diff);
    return h("div", {}, cut_note(), h("pre", {cls("log")}, props.diff), cut_note());
  }
  // Tens of thousands of files can be left out: looked up, not searched.
  const Excluded excluded = excluded_rows(props.excluded);
  const Renames renames = rename_rows(props.renamed_from);
  std::vector<Element> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    auto [row, off] = file_row(b, excluded, renames);
    // A block whose file, row and tick are as they were is not drawn again.
    out.push_back(runtime::keyed(
        b.key,
        runtime::component(diff_file_view,
                           DiffFileProps{std::shared_ptr<const DiffBlock>(parse, &b),
                                         std::move(row), off, props.light, props.on_toggle})));
  }
  if (!props.cut) return h("div", {cls("diff-view")}, std::move(out));
  return h("div", {}, cut_note(), h("div", {cls("diff-view")}, std::move(out)), cut_note());
}

}  // namespace quenlith::ui
