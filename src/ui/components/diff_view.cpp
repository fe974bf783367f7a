#include "ui/components/diff_view.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "flow/previews.h"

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
    out += style.empty() ? "<span>" : "<span style=\"" + style + "\">";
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

Element diff_line_view(const DiffLine& line, std::size_t position, HighlightState& old_side,
                       HighlightState& new_side) {
  const char* marker = " ";
  const char* kind_class = "diff-context";
  std::string html;
  switch (line.kind) {
    case DiffLineKind::Added:
      marker = "+";
      kind_class = "diff-add";
      html = highlight_line(new_side, line.text);
      break;
    case DiffLineKind::Removed:
      marker = "-";
      kind_class = "diff-remove";
      html = highlight_line(old_side, line.text);
      break;
    case DiffLineKind::Context:
      // Both sides hold the line, so both parse states move past it.
      html = highlight_line(old_side, line.text);
      (void)highlight_line(new_side, line.text);
      break;
  }
  return runtime::keyed(
      std::to_string(position),
      h("div", {cls("diff-line", kind_class)}, h("span", {cls("diff-marker")}, marker),
        h("span", {cls("diff-code"), runtime::inner_html(html)})));
}

Element diff_hunk_view(const DiffHunk& hunk, HighlightState& old_side, HighlightState& new_side) {
  std::vector<Element> lines;
  lines.reserve(hunk.lines.size());
  for (std::size_t i = 0; i < hunk.lines.size(); ++i)
    lines.push_back(diff_line_view(hunk.lines[i], i, old_side, new_side));
  return runtime::keyed(hunk.header,
                        h("div", {cls("diff-hunk")}, h("div", {cls("diff-hunk-head")}, hunk.header),
                          std::move(lines)));
}

namespace {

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

Element file_view(const DiffFile& file, const DiffViewProps& props, std::string_view theme,
                  const Excluded& excluded, const Renames& renames) {
  const std::string path = diff_display_path(file);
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

  Element check;
  if (props.on_toggle) {
    auto on_toggle = props.on_toggle;
    check = h("input", {cls("diff-file-check"), attr("type", "checkbox"), runtime::checked(!off),
                        runtime::on_change([on_toggle, key] { on_toggle(key); })});
  }
  // The names as one readable line each; the checkbox keeps the bytes.
  std::string shown = diff_is_renamed(file) ? base::readable_path(file.old_path) + " → " +
                                                  base::readable_path(file.new_path)
                                            : base::readable_path(path);
  Element head = h("div", {cls("diff-file-head")}, std::move(check),
                   h("span", {cls("diff-file-path"), attr("title", shown)}, shown));

  std::vector<Element> body;
  if (!file.note.empty()) {
    body.push_back(h("div", {cls("diff-note")}, file.note));
  } else if (file.binary) {
    body.push_back(h("div", {cls("diff-binary")}, "Binary file — nothing to show"));
  } else if (!file.hunks.empty()) {
    const auto& first = file.hunks.front().lines;
    const std::string syntax = syntax_for_path(path, first.empty() ? "" : first.front().text);
    auto old_side = highlighter().start(syntax, theme);
    auto new_side = highlighter().start(syntax, theme);
    for (const auto& hunk : file.hunks) body.push_back(diff_hunk_view(hunk, *old_side, *new_side));
  }
  return runtime::keyed(
      file.old_path + ":" + file.new_path,
      h("div", {cls("diff-file", off ? "diff-file-off" : "")}, std::move(head), std::move(body)));
}

}  // namespace

Element diff_file_view(const DiffFile& file, const DiffViewProps& props, std::string_view theme) {
  return file_view(file, props, theme, excluded_rows(props.excluded),
                   rename_rows(props.renamed_from));
}

Element DiffView(const DiffViewProps& props) {
  const auto files = services::parse_unified_diff(props.diff);
  if (files.empty()) return h("pre", {cls("log")}, props.diff);
  const std::string_view theme = props.light ? LIGHT_HIGHLIGHT_THEME : DARK_HIGHLIGHT_THEME;
  // Tens of thousands of files can be left out: looked up, not searched.
  const Excluded excluded = excluded_rows(props.excluded);
  const Renames renames = rename_rows(props.renamed_from);
  std::vector<Element> blocks;
  blocks.reserve(files.size());
  for (const auto& f : files) blocks.push_back(file_view(f, props, theme, excluded, renames));
  return h("div", {cls("diff-view")}, std::move(blocks));
}

}  // namespace quenlith::ui
