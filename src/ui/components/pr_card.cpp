/*
 * Formats a pull-request summary as a card. The checks state is mapped both to a label and to the
 * status word whose classes colour the dot.
 */
#include "ui/components/pr_card.h"

#include <string>

#include "base/text.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;
using services::ChecksState;

// Unknown, and any value outside the listed cases, falls through to "checks not read".
const char* checks_label(ChecksState checks) {
  switch (checks) {
    case ChecksState::Passing:
      return "checks passing";
    case ChecksState::Failing:
      return "checks failing";
    case ChecksState::Running:
      return "checks running";
    case ChecksState::Unknown:
      break;
  }
  return "checks not read";
}

// Uses the same fall-through as checks_label, so Unknown ends as "skipped".
const char* checks_word(ChecksState checks) {
  switch (checks) {
    case ChecksState::Passing:
      return "done";
    case ChecksState::Failing:
      return "failed";
    case ChecksState::Running:
      return "running";
    case ChecksState::Unknown:
      break;
  }
  return "skipped";
}

Element PrCard(const PrCardProps& p) {
  // Example: 1 changed file with 3 additions and 2 deletions gives "1 file  +3  −2".
  const auto& pr = p.pr;
  // Two blanks before each sign; the minus is U+2212.
  std::string size = base::format("{} file{}  +{}  \u2212{}", pr.changed_files,
                                  pr.changed_files == 1 ? "" : "s", pr.additions, pr.deletions);
  std::vector<Element> meta;
  meta.push_back(h("span", {cls("pr-size")}, size));
  // Commits are left out at zero. The plural "s" is its own span, so 3 commits draws "3 commit"
  // followed by "s".
  if (pr.commits != 0) {
    meta.push_back(h("span", {cls("pr-dot")}, "·"));
    meta.push_back(h("span", {}, base::format("{} commit", pr.commits)));
    if (pr.commits != 1) meta.push_back(h("span", {}, "s"));
  }
  const std::string word = checks_word(pr.checks);
  // The link appears only when the summary has a URL, and it opens in a new tab.
  return h("div", {cls("pr-card")},
           h("div", {cls("pr-card-head")}, h("span", {cls("pr-number")}, "#" + pr.number),
             h("span", {cls("pr-title")}, pr.title)),
           h("div", {cls("pr-card-meta")}, std::move(meta)),
           h("div", {cls("pr-card-foot")}, h("span", {cls("dot dot-" + word)}),
             h("span", {cls("status-" + word)}, checks_label(pr.checks)),
             pr.url.empty() ? Element{}
                            : h("a",
                                {cls("pr-link"), runtime::attr("href", pr.url),
                                 runtime::attr("target", "_blank")},
                                "open ↗")));
}

}  // namespace quenlith::ui
