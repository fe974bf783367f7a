#include "ui/components/detail_pane.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "flow/previews.h"
#include "ui/components/diff_view.h"

namespace quenlith::ui {

using flow::FileItem;
using flow::NodeRun;
using flow::NodeStatus;
using flow::Remedy;
using flow::RunNode;
using runtime::Element;
using runtime::h;

namespace {

constexpr const char* kCancelTitle =
    "Give up on this run \xE2\x80\x94 for a failure retrying can't fix (already merged, already "
    "open elsewhere). Puts this repo's flow back to not-started.";

std::vector<Element> chip_list(const std::vector<std::string>& names, const char* extra) {
  return runtime::each(names, [&](const std::string& name) {
    return runtime::keyed(name, h("div", {runtime::cls("chip", extra)}, name));
  });
}

std::vector<Element> reads_chip_list(const RunNode& node) { return chip_list(node.inputs, ""); }
std::vector<Element> writes_chip_list(const RunNode& node) {
  return chip_list(node.outputs, "chip-out");
}

Element contract_col(const char* label, std::vector<Element> chips) {
  if (chips.empty()) {
    return h("div", {runtime::cls("contract-col")},
             h("div", {runtime::cls("contract-label")}, label),
             h("div", {runtime::cls("contract-none")}, "\xE2\x80\x94"));
  }
  return h("div", {runtime::cls("contract-col")}, h("div", {runtime::cls("contract-label")}, label),
           std::move(chips));
}

Element file_item_row(const FileItem& file, const DetailPaneProps& p, const std::string& node_id) {
  // Named by path and kind: a path can have two rows.
  std::string key = flow::file_row_key(file.path, file.kind);
  auto file_item_onchange = [on_toggle = p.on_toggle_file, node_id, key] {
    on_toggle(node_id, key);
  };
  return runtime::keyed(
      key,
      h("label", {runtime::cls("item", file.included ? "" : "item-off")},
        h("input", {runtime::attr("type", "checkbox"), runtime::checked(file.included),
                    runtime::on_change(file_item_onchange)}),
        h("span", {runtime::cls("item-note", "note-" + file.kind)}, file.kind),
        h("span", {runtime::cls("item-label")}, file.label),
        file.size.empty() ? Element{} : h("span", {runtime::cls("item-size")}, file.size),
        file.unseen.empty() ? Element{} : h("span", {runtime::cls("item-unseen")}, file.unseen)));
}

// The remedy's block and, when it has output, the output under it.
std::vector<Element> remedy_row(const Remedy& remedy, std::size_t position,
                                const DetailPaneProps& p, const std::string& node_id) {
  const char* label = remedy.running       ? "Running\xE2\x80\xA6"
                      : remedy.ok          ? "Done"
                      : remedy.retry_after ? "Run"
                                           : "Abandon";
  const char* klass = remedy.ok ? "btn" : remedy.retry_after ? "btn btn-primary" : "btn btn-danger";
  auto remedy_onclick = [on_remedy = p.on_remedy, node_id, position] {
    on_remedy(node_id, position);
  };
  std::vector<Element> out;
  out.push_back(h("div", {runtime::cls("remedy")},
                  h("div", {runtime::cls("remedy-main")},
                    h("div", {runtime::cls("remedy-label")}, remedy.label),
                    h("code", {runtime::cls("remedy-cmd")}, remedy.command)),
                  h("button",
                    {runtime::cls(klass), runtime::disabled(remedy.running || remedy.ok),
                     runtime::on_click(remedy_onclick)},
                    label)));
  out.push_back(remedy.output.empty() ? Element{}
                                      : h("pre", {runtime::cls("remedy-out")}, remedy.output));
  return out;
}

// The file list's rows are drawn this many at a time: a new folder can bring
// 50,000 files, and drawing them all would hold the window for seconds.
constexpr std::size_t kFileRowsStep = 200;

Element file_rows(const DetailPaneProps& p, const std::string& node_id,
                  const runtime::Signal<std::size_t>& shown_rows) {
  const auto& files = p.run.files;
  const std::size_t shown = std::min(files.size(), shown_rows.get());
  std::vector<Element> rows;
  rows.reserve(shown + 1);
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(file_item_row(files[i], p, node_id));
  if (shown < files.size()) {
    const std::size_t more = std::min(kFileRowsStep, files.size() - shown);
    auto show_more = [shown_rows, shown] { shown_rows.set(shown + kFileRowsStep); };
    rows.push_back(runtime::keyed(
        "more",
        h("button", {runtime::cls("btn", "btn-ghost", "items-more"), runtime::on_click(show_more)},
          base::format("Show {} more \xE2\x80\x94 {} not shown", more, files.size() - shown))));
  }
  return h("div", {runtime::cls("items")}, std::move(rows));
}

Element approval_block(const DetailPaneProps& p, const std::string& node_id,
                       const runtime::Signal<bool>& show_files,
                       const runtime::Signal<std::size_t>& shown_rows) {
  const NodeRun& r = p.run;
  std::vector<Element> body;
  if (!r.review_diff.empty()) {
    body.push_back(h("div", {runtime::cls("approval-head")}, "Diff to review:"));
    DiffViewProps view;
    view.diff = r.review_diff;
    view.light = p.light;
    view.cut = r.review_cut;
    body.push_back(runtime::component(DiffView, std::move(view)));
  } else {
    body.push_back(h("div", {runtime::cls("approval-head")}, "This will run:"));
    body.push_back(h("pre", {runtime::cls("approval-body")}, r.preview));
  }

  const auto included = static_cast<std::size_t>(
      std::count_if(r.files.begin(), r.files.end(), [](const FileItem& f) { return f.included; }));
  const bool nothing_included = !r.files.empty() && included == 0;
  // Empty elements keep the places of absent parts, so the buttons below stay put.
  Element head, list;
  if (!r.files.empty()) {
    const bool open = show_files.get();
    auto toggle_file_list = [show_files, open] { show_files.set(!open); };
    head = h(
        "div", {runtime::cls("items-head")}, h("span", {runtime::cls("items-head-label")}, "Files"),
        h("div", {runtime::cls("items-head-right")},
          h("span", {runtime::cls("items-count")},
            base::format("{} of {} selected", included, r.files.size())),
          h("button",
            {runtime::cls("items-toggle"),
             runtime::attr("title", open ? "Hide the file list" : "Choose which files to include"),
             runtime::on_click(toggle_file_list)},
            "\xE2\x80\xA6")));
    if (open) list = file_rows(p, node_id, shown_rows);
  }
  body.push_back(std::move(head));
  body.push_back(std::move(list));

  auto approve_onclick = [on_approve = p.on_approve, node_id] { on_approve(node_id); };
  auto reject_onclick = [on_reject = p.on_reject, node_id] { on_reject(node_id); };
  body.push_back(
      h("div", {runtime::cls("approval-actions")},
        h("button",
          {runtime::cls("btn", "btn-primary"), runtime::disabled(nothing_included),
           runtime::on_click(approve_onclick)},
          nothing_included ? "Nothing selected" : "Approve"),
        h("button", {runtime::cls("btn", "btn-danger"), runtime::on_click(reject_onclick)},
          "Reject")));
  return h("div", {runtime::cls("approval")}, std::move(body));
}

Element remedies_block(const DetailPaneProps& p, const std::string& node_id) {
  std::vector<Element> body;
  if (p.run.remedies.empty()) {
    body.push_back(h("div", {runtime::cls("remedies-none")},
                     "No automatic fix for this. Resolve it, then retry."));
  } else {
    body.push_back(h("div", {runtime::cls("remedies-head")}, "Fix it from here"));
    for (std::size_t i = 0; i < p.run.remedies.size(); ++i) {
      for (auto& e : remedy_row(p.run.remedies[i], i, p, node_id)) body.push_back(std::move(e));
    }
  }
  auto retry_onclick = [on_retry = p.on_retry, node_id] { on_retry(node_id); };
  auto cancel_run_onclick = [on_cancel = p.on_cancel] { on_cancel(); };
  body.push_back(
      h("div", {runtime::cls("remedy-actions")},
        h("button", {runtime::cls("btn"), runtime::on_click(retry_onclick)}, "Retry this step"),
        h("button",
          {runtime::cls("btn", "btn-ghost"), runtime::attr("title", kCancelTitle),
           runtime::on_click(cancel_run_onclick)},
          "Cancel run")));
  return h("div", {runtime::cls("remedies")}, std::move(body));
}

// A failed node's error, then the node's diff, or else its log; appended to
// the pane's children. The error comes first: a refused merge offers the
// pull request's diff, and that must not hide why it was refused.
void diff_or_log_block(const DetailPaneProps& p,
                       const runtime::Callback<std::string>& diff_file_toggled,
                       std::vector<Element>& out) {
  const NodeRun& r = p.run;
  const bool failed = r.status == NodeStatus::Failed;
  const bool has_diff = p.diff && !base::is_blank(*p.diff);
  if (failed && !r.detail.empty()) {
    out.push_back(h("div", {runtime::cls("log-head")}, "Error"));
    out.push_back(h("pre", {runtime::cls("log", "log-error")}, r.detail));
    if (!has_diff) return;
  }
  if (has_diff) {
    const auto included =
        std::count_if(r.files.begin(), r.files.end(), [](const FileItem& f) { return f.included; });
    DiffViewProps view;
    view.diff = *p.diff;
    view.excluded = excluded_paths(r.files);
    view.renamed_from = renamed_from(r.files);
    view.light = p.light;
    // The words on a cut belong to the node's own diff, not to one it shows
    // of another node's (the merge shows the pull request's).
    const auto& outs = p.node->outputs;
    if (std::any_of(outs.begin(), outs.end(),
                    [](const std::string& o) { return o == "pr_diff" || o == "diff"; })) {
      view.cut = r.diff_cut;
    }
    if (!r.files.empty()) view.on_toggle = diff_file_toggled;
    out.push_back(h("div", {runtime::cls("log-head")}, h("span", {}, "Diff"),
                    r.files.empty()
                        ? Element{}
                        : h("span", {runtime::cls("items-count")},
                            base::format("{} of {} files selected", included, r.files.size()))));
    out.push_back(runtime::component(DiffView, std::move(view)));
    return;
  }
  if (r.detail.empty()) {
    out.push_back(Element{});
    out.push_back(Element{});
    return;
  }
  out.push_back(h("div", {runtime::cls("log-head")}, "Output"));
  out.push_back(h("pre", {runtime::cls("log")}, r.detail));
}

}  // namespace

std::vector<std::string> excluded_paths(const std::vector<FileItem>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (!f.included) out.push_back(flow::file_row_key(f.path, f.kind));
  }
  return out;
}

std::vector<std::string> renamed_from(const std::vector<FileItem>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (!f.orig_path.empty())
      out.push_back(f.orig_path + '\0' + flow::file_row_key(f.path, f.kind));
  }
  return out;
}

std::optional<std::string> pane_diff(const RunNode& node, const flow::RunState& run) {
  for (const auto& out : node.outputs) {
    if (out != "pr_diff" && out != "diff") continue;
    if (auto it = run.vars.find(out); it != run.vars.end()) return it->second;
    break;
  }
  if (node.id == "merge") {
    if (auto it = run.vars.find("pr_diff"); it != run.vars.end()) return it->second;
  }
  return std::nullopt;
}

Element DetailPane(const DetailPaneProps& p) {
  // Whether the approval's file list is unfolded; kept when another node is shown.
  auto show_files = runtime::use_signal(false);
  auto shown_rows = runtime::use_signal(kFileRowsStep);
  // Keeps its identity, so the diff view renders again only when its diff,
  // files or theme change.
  const std::string shown_id = p.node ? p.node->id : std::string();
  auto diff_file_toggled =
      runtime::use_callback([on_toggle = p.on_toggle_file, shown_id](const std::string& path) {
        on_toggle(shown_id, path);
      });
  if (!p.node) {
    return h("div", {runtime::cls("detail", "detail-empty")},
             "Select a node to see its contract and output.");
  }
  const RunNode& node = *p.node;
  const NodeStatus status = p.run.status;
  const std::string word = flow::node_status_word(status);
  std::vector<Element> parts;
  parts.push_back(h("div", {runtime::cls("detail-head")},
                    h("span", {runtime::cls("dot", "dot-" + word)}),
                    h("span", {runtime::cls("detail-title")}, node.title),
                    h("span", {runtime::cls("detail-status", "status-" + word)},
                      flow::node_status_label(status))));
  parts.push_back(h("div", {runtime::cls("contract")}, contract_col("reads", reads_chip_list(node)),
                    contract_col("writes", writes_chip_list(node))));
  parts.push_back(status == NodeStatus::Awaiting
                      ? approval_block(p, node.id, show_files, shown_rows)
                      : Element{});
  parts.push_back(status == NodeStatus::Failed || status == NodeStatus::Rejected
                      ? remedies_block(p, node.id)
                      : Element{});
  diff_or_log_block(p, diff_file_toggled, parts);
  return h("div", {runtime::cls("detail")}, std::move(parts));
}

}  // namespace quenlith::ui
