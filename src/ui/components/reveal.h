#pragma once

// Where the eye must go: the page scrolls an element into view inside its
// scrolling box when it appears with this mark, or when the mark's value
// changes (see page.js). A render that keeps the value scrolls nothing, so
// the value says which event is being shown: the node that was opened, the
// state that was reached.

#include <string_view>

#include "runtime/element.h"

namespace quenlith::ui {

inline runtime::Attr reveal(std::string_view event) { return runtime::attr("data-reveal", event); }

}  // namespace quenlith::ui
