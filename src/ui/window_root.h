#pragma once

// The root component of every window: it owns the window's folder, model
// settings and theme, puts the stylesheet into the page, keeps the body class
// in step with the theme, follows the system theme until the user picks one,
// and shows the Welcome screen or the folder's screen.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/scheduler.h"
#include "runtime/signal.h"

namespace quenlith::ui {

struct WindowRootProps {
  std::optional<std::string> folder;  // absent in the first window
  bool operator==(const WindowRootProps&) const = default;
};

runtime::Element WindowRoot(const WindowRootProps& props);

// How often an unpinned window looks at the system theme.
inline constexpr runtime::Millis kThemePollInterval{2000};

// Adds one style element with the id "qn-css" holding `css`, unless the page
// has one already.
std::string style_injection_script(std::string_view css);

// Sets the body's whole class to "light" or to nothing (the dark theme).
std::string body_class_script(bool light);

// The theme button: pins the theme for this window, then flips it.
void toggle_theme(const runtime::Signal<bool>& theme_pinned, const runtime::Signal<bool>& light);

}  // namespace quenlith::ui
