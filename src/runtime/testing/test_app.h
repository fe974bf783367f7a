#pragma once

// Mounting components in tests: a FakeWindow that records what the tree asks
// of its window, and TestApp, which puts a tree on an in-memory page with a
// virtual clock.
//
//   TestApp app(component(Welcome, WelcomeProps{...}));
//   app.click(app.get("button.btn-primary"));
//   EXPECT_EQ(app.get("div.welcome-error").text(), "No git repositories found in /x");
//   app.advance(Millis(2000));   // timers, e.g. a poll
//   app.scheduler().run_next_job();   // one background job completes

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/root.h"
#include "runtime/testing/dom.h"
#include "runtime/testing/virtual_scheduler.h"
#include "runtime/window.h"

namespace quenlith::testing {

class FakeWindow : public runtime::Window {
 public:
  struct Opened {
    runtime::WindowConfig config;
    runtime::Element root;
  };

  // Patch lists go to `dom` when one is given.
  explicit FakeWindow(Dom* dom = nullptr) : dom_(dom) {}

  void apply_patches(std::string_view json) override;
  void set_title(std::string title) override { titles.push_back(std::move(title)); }
  void evaluate_script(std::string script) override { scripts.push_back(std::move(script)); }
  void open_window(runtime::WindowConfig config, runtime::Element root) override {
    opened.push_back({std::move(config), std::move(root)});
  }

  std::string title() const { return titles.empty() ? std::string() : titles.back(); }

  std::vector<std::string> commits;  // each patch list, in order
  std::vector<std::string> titles;   // each set_title
  std::vector<std::string> scripts;  // each evaluated script
  std::vector<Opened> opened;        // each further window
  std::vector<std::string> links;    // each address handed to the browser

 protected:
  void open_in_browser(std::string url) override { links.push_back(std::move(url)); }

 private:
  Dom* dom_;
};

class TestApp {
 public:
  // Mounts `app` and runs the ready work (tasks started by the first render
  // take their first steps).
  explicit TestApp(runtime::Element app);
  ~TestApp();

  Dom& dom() { return dom_; }
  VirtualScheduler& scheduler() { return scheduler_; }
  FakeWindow& window() { return window_; }
  runtime::Root& root() { return *root_; }

  // The first match; throws std::runtime_error naming the selector when none.
  DomNode& get(std::string_view selector);
  DomNode& get_text(std::string_view selector, std::string_view text);
  bool has(std::string_view selector) { return dom_.query(selector) != nullptr; }

  // Events, as the page sends them: from `node` up through its ancestors, to
  // each one listening for the type, until a listener stops propagation.
  // Ready work runs afterwards. Returns whether a listener prevented the
  // default action.
  bool fire(DomNode& node, runtime::Event event);
  bool click(DomNode& node) { return fire(node, runtime::Event{.type = "click"}); }
  // Types into a field: the page's value becomes `text`, then "input".
  void input(DomNode& node, std::string_view text);
  // Typing faster than the runtime answers: the page's value becomes `text`
  // and its "input" message is on its way, reaching the runtime only with
  // hear_next(), which delivers the oldest such message and runs ready work.
  void input_unheard(DomNode& node, std::string_view text);
  void hear_next();
  // Clicks a checkbox: checked flips, then "click"; unless the default was
  // prevented (which flips it back), "input" and "change" follow.
  void toggle(DomNode& node);

  void settle() { scheduler_.run_ready(); }
  void advance(runtime::Millis by) { scheduler_.advance(by); }

  // Patch lists sent so far.
  std::size_t commit_count() const { return window_.commits.size(); }

 private:
  // The page's message for `event` on `node`, numbered as the page does.
  std::string message(DomNode& node, const runtime::Event& event);

  VirtualScheduler scheduler_;
  Dom dom_;
  FakeWindow window_{&dom_};
  std::unique_ptr<runtime::Root> root_;
  std::uint64_t seq_ = 0;
  std::vector<std::string> unheard_;
};

}  // namespace quenlith::testing
