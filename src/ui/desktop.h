#pragma once

// What the screens ask of the desktop beyond their window: the system theme
// and the folder and file dialogs. main.cpp installs the platform's; until
// then (and in tests that install nothing) the theme is light and the dialogs
// are cancelled.

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/task.h"

namespace quenlith::ui {

struct Desktop {
  // True for the light theme; any error counts as light. Blocking, callable
  // from any thread.
  std::function<bool()> system_prefers_light;
  // Shows a folder dialog titled `title` and returns at once; `done` is
  // called later, on the interface thread, with the chosen folder or nullopt
  // when the dialog was cancelled.
  std::function<void(std::string title, std::function<void(std::optional<std::string>)> done)>
      pick_folder;
  // Shows a dialog for one existing file, titled `title`, starting in
  // `start_folder` when given; answers like pick_folder.
  std::function<void(std::string title, std::optional<std::string> start_folder,
                     std::function<void(std::optional<std::string>)> done)>
      pick_file;
  // Raises a desktop notification and returns at once; failures are the
  // notifier's to report. Interface thread.
  std::function<void(const std::string& title, const std::string& body)> show_notification;
  // Calls `changed` on the interface thread with each preference the desktop
  // announces; returns what stops that. Interface thread.
  std::function<std::function<void()>(std::function<void(bool light)> changed)> watch_theme;
  // Whether the desktop announces every change of its preference, so that
  // nobody needs to ask it. Callable from any thread.
  std::function<bool()> theme_is_announced;
};

// Replaces the installed hooks; an empty member keeps its default.
void install_desktop(Desktop hooks);
const Desktop& desktop();

namespace detail {
struct FolderPick {
  std::string title;
  std::shared_ptr<std::optional<std::string>> chosen =
      std::make_shared<std::optional<std::string>>();

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    std::shared_ptr<runtime::detail::TaskLife> life = h.promise().life;
    std::coroutine_handle<> resume_at = h;
    desktop().pick_folder(title, [life, resume_at, chosen = chosen](std::optional<std::string> c) {
      *chosen = std::move(c);
      // Resumed on a later turn, so a dialog that answers at once is fine.
      life->scheduler->post([life, resume_at] { runtime::detail::resume_task(life, resume_at); });
    });
  }
  std::optional<std::string> await_resume() { return std::move(*chosen); }
};

struct FilePick {
  std::string title;
  std::optional<std::string> start_folder;
  std::shared_ptr<std::optional<std::string>> chosen =
      std::make_shared<std::optional<std::string>>();

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    std::shared_ptr<runtime::detail::TaskLife> life = h.promise().life;
    std::coroutine_handle<> resume_at = h;
    desktop().pick_file(title, start_folder,
                        [life, resume_at, chosen = chosen](std::optional<std::string> c) {
                          *chosen = std::move(c);
                          life->scheduler->post(
                              [life, resume_at] { runtime::detail::resume_task(life, resume_at); });
                        });
  }
  std::optional<std::string> await_resume() { return std::move(*chosen); }
};
}  // namespace detail

// Inside a task: shows the folder dialog and waits for it without holding up
// the window. If the task's owner goes meanwhile, the answer is dropped.
inline detail::FolderPick pick_folder(std::string title) { return {std::move(title)}; }

// Inside a task: the same for the file dialog.
inline detail::FilePick pick_file(std::string title, std::optional<std::string> start_folder) {
  return {std::move(title), std::move(start_folder)};
}

}  // namespace quenlith::ui
