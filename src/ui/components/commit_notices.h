#pragma once

// What a window says about commits beyond any run: what the start did with a
// commit that an ended process left midway, and, while the application
// quits, which commit it finishes first.

#include <optional>
#include <string>

#include "runtime/element.h"

namespace quenlith::ui {

// The start's messages for the repositories this window shows (every one
// for a window without a folder, and those of no repository everywhere),
// each with a button that hides it in every window, and one that forgets a
// record left for later when that is all there is to do with it. None when
// there is nothing to say. Reads the recovery's signal: call while
// rendering.
runtime::Element recovery_notices(const std::optional<std::string>& folder);

// A cover over the whole window while a quit waits for a commit; none
// otherwise. Reads the quit's signal.
runtime::Element finishing_overlay();

// What a window on `folder` shows while the start still finishes what an
// ended process left in a repository of that folder: each repository, and
// what it waits for, with a way to stop waiting. None when the folder may
// be shown. Reads the recovery's signal.
runtime::Element recovery_waiting(const std::string& folder);

inline constexpr const char* kRecoveryWaitingText =
    "Looking for a commit that Quenlith left midway\xE2\x80\xA6";

}  // namespace quenlith::ui
