#pragma once

// The repository sidebar alone on a page with the application's stylesheet,
// for the tests that look at what the web engine makes of its rows.

#include <string>

#include "runtime/component.h"
#include "ui/components/repo_sidebar.h"
#include "ui/style.h"
#include "ui/window_root.h"

namespace quenlith::platform {

struct SidebarPageProps {
  ui::SidebarRows rows;
  bool operator==(const SidebarPageProps&) const = default;
};

inline runtime::Element SidebarPage(const SidebarPageProps& p) {
  runtime::Window& window = runtime::use_window();
  runtime::use_effect(
      [&window] { window.evaluate_script(ui::style_injection_script(ui::stylesheet())); });
  auto nothing = runtime::use_callback([] {});
  auto pick = runtime::use_callback([](const std::string&) {});
  return runtime::h(
      "div", {runtime::cls("screen")},
      runtime::h("div", {runtime::cls("body")},
                 runtime::component(ui::RepoSidebar, ui::RepoSidebarProps{.repos = p.rows,
                                                                          .folder = "/repos",
                                                                          .on_select = pick,
                                                                          .on_recheck = nothing,
                                                                          .on_leave = nothing,
                                                                          .width = 420})));
}

}  // namespace quenlith::platform
