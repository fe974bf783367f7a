#pragma once

// What a window offers to the components of its tree. The desktop build
// implements it with a web view; tests use testing::FakeWindow.

#include <string>
#include <string_view>

#include "runtime/element.h"

namespace quenlith::runtime {

// How a window is opened.
struct WindowConfig {
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  std::string data_dir;  // the web view's data folder
  bool operator==(const WindowConfig&) const = default;
};

// True for an absolute http:// or https:// address (scheme in any case):
// the only links handed to the system browser.
bool is_web_link(std::string_view url);

class Window {
 public:
  virtual ~Window() = default;

  // One commit's patch list, a JSON array (see patch.h). Patches sent before
  // the page is ready must be kept and applied in order once it is. The text
  // lives only for the call: the runtime writes the next list into the same
  // room.
  virtual void apply_patches(std::string_view json) = 0;

  virtual void set_title(std::string title) = 0;

  // Evaluates `script` in the page; its result and its errors are ignored.
  // Scripts sent before the page is ready run, in order, once it is.
  virtual void evaluate_script(std::string script) = 0;

  // Opens a further window whose tree starts at `root`. Nothing is shared
  // with this window and no handle is kept.
  virtual void open_window(WindowConfig config, Element root) = 0;

  // Opens `url` in the system browser when is_web_link(url); any other
  // address is refused and false returned.
  bool open_link(std::string_view url) {
    if (!is_web_link(url)) return false;
    open_in_browser(std::string(url));
    return true;
  }

 protected:
  // Called only with web links.
  virtual void open_in_browser(std::string url) = 0;
};

}  // namespace quenlith::runtime
