#pragma once

// The application's stylesheet, compiled into the program from style.css.
// Each window puts it into its page once; the body class "light" switches
// the colour variables to the light theme, and nothing else changes.

#include <string_view>

namespace quenlith::ui {

// The whole text, UTF-8. It holds no backslash and no "${", so escaping its
// backticks is enough to place it inside a JavaScript template literal.
std::string_view stylesheet();

}  // namespace quenlith::ui
