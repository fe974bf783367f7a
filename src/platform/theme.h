#pragma once

// The desktop's light or dark preference.

#include <optional>

namespace quenlith::platform {

// The desktop portal's color-scheme, then GNOME's gsettings color-scheme;
// true (light) unless one of them says dark, and on any error. Blocking, a
// second at most per source; callable from any thread.
bool system_prefers_light();

// The portal's answer: 1 dark, 2 light, anything else no preference.
std::optional<bool> light_from_portal_value(unsigned value);
// gsettings' answer ("'prefer-dark'\n"): dark only for prefer-dark.
bool light_from_gsettings_output(const char* output);

}  // namespace quenlith::platform
