/*
 * Draws a repository's forge as an inline SVG. ForgeIcon picks a drawing by forge kind, sizes it
 * to the requested pixels over a fixed 16x16 viewBox, and wraps it in a span titled with
 * forge_display_name. The GitHub and branch drawings are single filled paths; Azure is two stroked
 * rings.
 */
#include "ui/components/forge_icon.h"

#include <string>

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::h;
using services::ForgeKind;

namespace {

// The published GitHub mark in a 16x16 box.
constexpr const char* GITHUB_MARK =
    "M8 0C3.58 0 0 3.58 0 8c0 3.54 2.29 6.53 5.47 7.59.4.07.55-.17.55-.38 "
    "0-.19-.01-.82-.01-1.49-2.01.37-2.53-.49-2.69-.94-.09-.23-.48-.94-.82-1.13-.28-.15-.68-.52-.01-"
    ".53.63-.01 1.08.58 1.23.82.72 1.21 1.87.87 "
    "2.33.66.07-.52.28-.87.51-1.07-1.78-.2-3.64-.89-3.64-"
    "3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2.82.64-.18 1.32-.27 "
    "2-.27.68 "
    "0 1.36.09 2 .27 1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.27.82 2.15 0 3.07-"
    "1.87 3.75-3.65 3.95.29.25.54.73.54 1.48 0 1.07-.01 1.93-.01 2.2 0 .21.15.46.55.38A8.013 8.013 "
    "0 "
    "0016 8c0-4.42-3.58-8-8-8z";

// Two commits on a trunk and a third on a branch that leaves it.
constexpr const char* BRANCH_MARK =
    "M4.5 1.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4z"
    "M4.5 10.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4z"
    "M11.5 2a2 2 0 1 0 0 4a2 2 0 1 0 0-4z"
    "M3.75 5h1.5v6h-1.5z"
    "M10.75 6h1.5v.5c0 2.2-1.8 4-4 4H5.25v-1.5h3c1.38 0 2.5-1.12 2.5-2.5z";

}  // namespace

Element ForgeIcon(const ForgeIconProps& p) {
  const std::string name = services::forge_display_name(p.forge);
  // Width and height take the requested size while the viewBox stays 16x16, so the drawing scales
  // instead of being cropped; the default of 14 shrinks it slightly.
  const std::string size = std::to_string(p.size);
  const auto svg = [&](const char* forge_class, Element drawing) {
    return h("svg",
             {cls("forge-icon", forge_class), attr("width", size), attr("height", size),
              attr("viewBox", "0 0 16 16")},
             std::move(drawing));
  };
  Element mark;
  switch (p.forge.kind) {
    case ForgeKind::GitHub:
      mark = svg("forge-github", h("path", {attr("d", GITHUB_MARK), attr("fill", "currentColor")}));
      break;
    case ForgeKind::Azure: {
      // Each ring is an unfilled circle of radius 2.7 on the middle row, stroked in the text
      // colour; only its horizontal centre varies.
      const auto ring = [](const char* cx) {
        return h("circle", {attr("cx", cx), attr("cy", "8"), attr("r", "2.7"), attr("fill", "none"),
                            attr("stroke", "currentColor"), attr("stroke-width", "1.5")});
      };
      // Built without the svg helper, so both class names are passed as one string.
      mark = h("svg",
               {cls("forge-icon forge-azure"), attr("width", size), attr("height", size),
                attr("viewBox", "0 0 16 16")},
               ring("5.4"), ring("10.6"));
      break;
    }
    // An unsupported forge and a repository with no remote share the branch drawing.
    case ForgeKind::Unsupported:
    case ForgeKind::NoRemote:
      mark = svg("forge-plain", h("path", {attr("d", BRANCH_MARK), attr("fill", "currentColor")}));
      break;
  }
  return h("span", {cls("forge-wrap"), attr("title", name)}, std::move(mark));
}

}  // namespace quenlith::ui
