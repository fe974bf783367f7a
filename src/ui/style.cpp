#include "ui/style.h"

#include <cstddef>

namespace quenlith::ui {

namespace detail {
// Defined in the source generated from style.css at build time.
extern const char style_css[];
extern const std::size_t style_css_size;
}  // namespace detail

std::string_view stylesheet() { return {detail::style_css, detail::style_css_size}; }

}  // namespace quenlith::ui
