#pragma once

// A Root holds one window's component tree: it renders it, sends each
// commit's patch list to the window, takes the page's events back, and owns
// the window-level tasks. One Root per window; the platform makes it once
// the window exists and feeds it the page's event messages.

#include <memory>
#include <string_view>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/patch.h"
#include "runtime/scheduler.h"
#include "runtime/window.h"

namespace quenlith::runtime {

namespace detail {
class RootImpl;
}

class Root {
 public:
  // Renders `app` at once: the first patch list goes to `window` before the
  // constructor returns, and the first effects have run.
  Root(Window& window, Scheduler& scheduler, Element app);
  // Unmounts the tree: effect cleanups run, every task is dropped.
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // An event from the page for node `id`. After an "input" or "change" event
  // on an element with value()/checked(), the page is set back to the state
  // on the next pass, whether or not the handler changed it.
  void dispatch(NodeId id, const Event& event);
  // The same from a message in the page's format (patch.h); false when the
  // message is malformed. Its number goes with the value set back, so the
  // page keeps what was typed after it.
  bool dispatch_message(std::string_view json);

  // Starts tasks owned by the window: dropped with the Root.
  Spawn spawner() const;

  Window& window() const;
  Scheduler& scheduler() const;

 private:
  std::unique_ptr<detail::RootImpl> impl_;
};

}  // namespace quenlith::runtime
