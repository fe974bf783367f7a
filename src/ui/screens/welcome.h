#pragma once

// The Welcome screen: a window without a folder. The user picks a folder of
// repositories, by dialog or from the recent list; a folder that holds any
// opens in a window of its own while this one stays here.

#include <functional>
#include <string>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/window.h"
#include "services/store.h"

namespace quenlith::ui {

struct WelcomeProps {
  runtime::Signal<services::LlmConfig> settings;
  runtime::Signal<bool> light;
  runtime::Signal<bool> theme_pinned;
  bool operator==(const WelcomeProps&) const = default;
};

runtime::Element Welcome(const WelcomeProps& props);

inline constexpr std::size_t kMaxRecentFolders = 8;

// Moves (or adds) `folder` to the front and keeps the first 8 entries.
void remember_recent_folder(services::Registry& registry, const std::string& folder);

// Looks through `folder` on a worker; then opens it in a new window of
// `window`'s when it holds repositories and puts it first in the recent list
// (saved on the pool), or else shows the error line.
runtime::Task<> open_folder(runtime::Window* window, std::string folder,
                            runtime::Signal<services::Registry> recent,
                            runtime::Signal<std::string> welcome_error);

// Makes `change` on repos.json on the pool, after the changes to it handed
// over before: the file is read again under its lock, so the folders
// another window added or dropped meanwhile stay as it left them. When the
// change does not reach the file, `recent` shows what the file holds and
// `welcome_error` says `not_made` and why.
void change_recent_on_pool(runtime::Scheduler& scheduler,
                           std::function<void(services::Registry&)> change,
                           runtime::Signal<services::Registry> recent,
                           runtime::Signal<std::string> welcome_error, std::string not_made);

// Drops every entry equal to `folder` from the list and saves it on the pool.
void forget_recent_folder(runtime::Scheduler& scheduler,
                          const runtime::Signal<services::Registry>& recent,
                          const runtime::Signal<std::string>& welcome_error,
                          const std::string& folder);

}  // namespace quenlith::ui
