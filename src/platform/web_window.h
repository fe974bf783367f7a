#pragma once

// The desktop windows: each is a web view showing one component tree. The
// page (shell.html + page.js, compiled in) applies the tree's patch lists and
// sends events back over a web channel. Every window shares one web profile,
// whose data lives in the configured data folder.

#include <QObject>
#include <QString>
#include <QWebEngineView>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/root.h"
#include "runtime/window.h"
#include "services/notify.h"

class QWebEngineProfile;

namespace quenlith::platform {

class QtScheduler;
class WebWindow;

// Opens windows; one per process.
class WebShell {
 public:
  // Holds the scheduler's jobs until the first window has started the web
  // engine.
  explicit WebShell(QtScheduler& scheduler);

  // Opens and shows a window whose tree starts at `root`. The window deletes
  // itself when the user closes it.
  WebWindow* open(const runtime::WindowConfig& config, runtime::Element root);

  QtScheduler& scheduler() { return scheduler_; }

 private:
  QWebEngineProfile* profile(const std::string& data_dir);
  QtScheduler& scheduler_;
  QWebEngineProfile* profile_ = nullptr;
};

// The page's end of the web channel.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  explicit PageBridge(WebWindow& window) : window_(window) {}

 public slots:
  void ready();
  void event(const QString& json);
  void link(const QString& url);

 private:
  WebWindow& window_;
};

class WebWindow final : public QWebEngineView,
                        public runtime::Window,
                        public services::WindowFocus {
 public:
  WebWindow(WebShell& shell, QWebEngineProfile* profile, const runtime::WindowConfig& config);
  ~WebWindow() override;

  // Renders the tree once the page has loaded: the event loop stays free to
  // load it meanwhile, and what the first render reads (the theme) is read
  // beside it.
  void mount(runtime::Element root);

  void apply_patches(std::string_view json) override;
  void set_title(std::string title) override;
  void evaluate_script(std::string script) override;
  void open_window(runtime::WindowConfig config, runtime::Element root) override;

  bool window_is_in_front() const override;

  // From the bridge.
  void page_ready();
  void page_event(const std::string& json);
  void page_link(const std::string& url);

 protected:
  void open_in_browser(std::string url) override;

 private:
  void run(std::string script);

  WebShell& shell_;
  PageBridge bridge_{*this};
  std::unique_ptr<runtime::Root> root_;
  std::optional<runtime::Element> unmounted_;  // the tree until the page is ready
  bool ready_ = false;
  std::vector<std::string> queued_;  // scripts for a page that is not ready yet
};

}  // namespace quenlith::platform
