#pragma once

// What a window says about commits beyond any run: what the start did with a
// commit that an ended process left midway, and, while the application
// quits, which commit it finishes first.

#include <optional>
#include <string>

#include "runtime/element.h"

namespace quenlith::ui {

// The start's messages for the repositories this window shows (every one
// for a window without a folder), each with a button that hides it in
// every window. None when there is nothing to say. Reads the recovery's
// signal: call while rendering.
runtime::Element recovery_notices(const std::optional<std::string>& folder);

// A cover over the whole window while a quit waits for a commit; none
// otherwise. Reads the quit's signal.
runtime::Element finishing_overlay();

// What a folder's window shows while the start still finishes what an
// ended process left.
runtime::Element recovery_waiting();

inline constexpr const char* kRecoveryWaitingText =
    "Looking for a commit that Quenlith left midway\xE2\x80\xA6";

}  // namespace quenlith::ui
