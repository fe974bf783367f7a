#pragma once

// The desktop's light or dark preference.

#include <functional>
#include <optional>

namespace quenlith::platform {

// The desktop portal's color-scheme, then GNOME's gsettings color-scheme;
// true (light) unless one of them says dark, and on any error. Blocking, a
// second at most per source; callable from any thread.
bool system_prefers_light();

// Gives system_prefers_light to `run_in_pool` at once. The function returned
// gives that answer on its first call (waiting for it when it is not in yet)
// and reads afresh on later calls; so a window's first render finds the theme
// read while its page loaded.
std::function<bool()> read_theme_ahead(
    const std::function<void(std::function<void()>)>& run_in_pool);

// The portal's answer: 1 dark, 2 light, anything else no preference.
std::optional<bool> light_from_portal_value(unsigned value);
// gsettings' answer ("'prefer-dark'\n"): dark only for prefer-dark.
bool light_from_gsettings_output(const char* output);

}  // namespace quenlith::platform
