/*
 * Renders one run node as a clickable card. Its classes, tags and status line come from the node's
 * definition and its run record, and a click reports the node's id through on_select.
 */
#include "ui/components/node_card.h"

#include <utility>

#include "base/text.h"
#include "ui/components/reveal.h"

namespace quenlith::ui {

using runtime::Element;
using runtime::h;

// Both arguments are moved into the closure, so the handler holds its own copy of the id and the
// callback.
std::function<void()> node_card_onclick(std::string id, runtime::Callback<std::string> on_select) {
  return [id = std::move(id), on_select = std::move(on_select)] { on_select(id); };
}

Element NodeCard(const NodeCardProps& p) {
  const auto status = p.run.status;
  const bool awaiting = status == flow::NodeStatus::Awaiting;
  const std::string word = flow::node_status_word(status);

  // Awaiting takes precedence over gated: a waiting node shows the live tag, a gated node in any
  // other status shows the plain tag, and every other node shows none.
  Element gate;
  if (awaiting) {
    gate = h("span", {runtime::cls("tag tag-gate tag-gate-live")}, "⏸ needs you");
  } else if (p.node.gated) {
    gate = h("span", {runtime::cls("tag tag-gate")}, "gated");
  }

  // The status word also forms the dot- and status- class names below.
  return h(
      "div",
      {runtime::cls("node-card", p.selected ? "node-selected" : "",
                    awaiting ? "node-awaiting" : ""),
       // A card that starts waiting for the user is brought into view.
       awaiting ? reveal("awaiting") : runtime::Attr{},
       runtime::on_click(node_card_onclick(p.node.id, p.on_select))},
      h("div", {runtime::cls("node-head")}, h("span", {runtime::cls("dot dot-" + word)}),
        h("span", {runtime::cls("node-title"), runtime::attr("title", p.node.title)}, p.node.title),
        p.node.model ? h("span", {runtime::cls("tag tag-model")}, "model")
                     : h("span", {runtime::cls("tag tag-det")}, "code"),
        std::move(gate)),
      h("div", {runtime::cls("node-sub")}, p.node.subtitle),
      p.node.deps.empty()
          ? Element{}
          : h("div", {runtime::cls("node-deps")}, "after " + base::join(p.node.deps, ", ")),
      h("div", {runtime::cls("node-status status-" + word)}, flow::node_status_label(status)),
      p.run.summary.empty() ? Element{} : h("div", {runtime::cls("node-summary")}, p.run.summary));
}

}  // namespace quenlith::ui
