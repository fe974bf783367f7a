#pragma once

// The forge of a repository's origin as a small square mark, titled with
// the forge's name. Coloured by the stylesheet through the text colour.

#include <cstdint>

#include "runtime/component.h"
#include "runtime/element.h"
#include "services/forge.h"

namespace quenlith::ui {

struct ForgeIconProps {
  services::Forge forge;
  std::uint32_t size = 14;  // width and height in pixels; the drawing keeps its 16x16 box
  bool operator==(const ForgeIconProps&) const = default;
};

runtime::Element ForgeIcon(const ForgeIconProps& props);

}  // namespace quenlith::ui
