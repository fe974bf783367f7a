#pragma once

// The desktop's light or dark preference.

#include <chrono>
#include <functional>
#include <optional>

namespace quenlith::platform {

// How long one source of the preference is waited for before it counts as
// silent: long enough for a busy machine, short enough that a hung tool
// does not stop the follow.
inline constexpr std::chrono::milliseconds kThemeSourceLimit{5000};

// The desktop portal's color-scheme, then GNOME's gsettings color-scheme;
// true (light) unless one of them says dark, and on any error. Blocking, up
// to kThemeSourceLimit per source; callable from any thread. gsettings is
// started as every tool is (services' runners), never by copying this
// process.
bool system_prefers_light();

// Gives system_prefers_light to `run_in_pool` at once. The function returned
// gives that answer on its first call (waiting for it when it is not in yet)
// and reads afresh on later calls; so a window's first render finds the theme
// read while its page loaded.
std::function<bool()> read_theme_ahead(
    const std::function<void(std::function<void()>)>& run_in_pool);

// Whether the desktop portal has given a preference (dark or light) for the
// colour scheme: from then on its change signal tells every change, and
// nothing needs to ask. Callable from any thread.
bool portal_announces_theme();

// Calls `changed` on the interface thread with the preference each time the
// portal announces a new colour scheme; the function returned stops it.
// Interface thread.
std::function<void()> watch_portal_theme(std::function<void(bool light)> changed);

// The portal's answer: 1 dark, 2 light, anything else no preference.
std::optional<bool> light_from_portal_value(unsigned value);
// gsettings' answer ("'prefer-dark'\n"): dark only for prefer-dark.
bool light_from_gsettings_output(const char* output);

}  // namespace quenlith::platform
