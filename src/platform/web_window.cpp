#include "platform/web_window.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "platform/qt_scheduler.h"
#include "runtime/patch.h"

// The page lives in this library's resources; a static library's resources
// must be registered by hand.
static void qn_init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace quenlith::platform {

namespace {

const QUrl kShellUrl("qrc:///quenlith/shell.html");

// Only the shell page itself may load in a window: every other navigation
// is refused (links go through the bridge to the system browser), and pages
// cannot open windows of their own.
class ShellPage final : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    return main_frame && url == kShellUrl;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

QString qt_text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// ---- WebShell ---------------------------------------------------------------

WebShell::WebShell(QtScheduler& scheduler) : scheduler_(scheduler) {
  qn_init_shell_resources();
  // The engine starts with the first profile and sets environment variables
  // as it does (on the calling thread, unguarded): until then no worker may
  // read the environment, so no job runs.
  scheduler_.hold_jobs();
}

QWebEngineProfile* WebShell::profile(const std::string& data_dir) {
  if (!profile_) {
    if (data_dir.empty()) {
      // No folder to keep it in: a profile that writes nothing.
      profile_ = new QWebEngineProfile(qApp);
    } else {
      const QString dir = QDir(qt_text(data_dir)).absolutePath();
      QDir().mkpath(dir);
      profile_ = new QWebEngineProfile(QStringLiteral("Quenlith"), qApp);
      profile_->setPersistentStoragePath(dir);
      profile_->setCachePath(dir + QStringLiteral("/Cache"));
    }
    scheduler_.release_jobs();
  }
  return profile_;
}

WebWindow* WebShell::open(const runtime::WindowConfig& config, runtime::Element root) {
  auto* w = new WebWindow(*this, profile(config.data_dir), config);
  w->show();
  w->mount(std::move(root));
  return w;
}

// ---- PageBridge -------------------------------------------------------------

void PageBridge::ready() { window_.page_ready(); }
void PageBridge::event(const QString& json) { window_.page_event(json.toStdString()); }
void PageBridge::link(const QString& url) { window_.page_link(url.toStdString()); }

// ---- WebWindow --------------------------------------------------------------

WebWindow::WebWindow(WebShell& shell, QWebEngineProfile* profile,
                     const runtime::WindowConfig& config)
    : shell_(shell) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new ShellPage(profile, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), &bridge_);
  page->setWebChannel(channel);
  setPage(page);
  setContextMenuPolicy(Qt::NoContextMenu);
  resize(config.width, config.height);
  set_title(config.title);
  // A reload (or a renderer that restarted) starts from an empty page; the
  // tree is not replayed, so the window waits for the page to say it is
  // ready again rather than sending patches into the void.
  connect(page, &QWebEnginePage::loadStarted, this, [this] { ready_ = false; });
  setUrl(kShellUrl);
}

WebWindow::~WebWindow() {
  // The tree goes first: its cleanups may still talk to this window.
  root_.reset();
}

void WebWindow::mount(runtime::Element root) { unmounted_ = std::move(root); }

void WebWindow::run(std::string script) {
  if (!ready_) {
    queued_.push_back(std::move(script));
    return;
  }
  page()->runJavaScript(qt_text(script));
}

void WebWindow::apply_patches(std::string_view json) {
  std::string script;
  script.reserve(json.size() + 16);
  script += "qnApply(";
  script += json;
  script += ");";
  run(std::move(script));
}

void WebWindow::set_title(std::string title) {
  setWindowTitle(qt_text(title));
  // The page's own title follows, so tools that see only the page see it too.
  run("document.title = " + runtime::json_string(title) + ";");
}

void WebWindow::evaluate_script(std::string script) { run(std::move(script)); }

void WebWindow::open_window(runtime::WindowConfig config, runtime::Element root) {
  // On a later turn: this is called from inside a handler of this window's
  // tree, and the new tree renders as it is made.
  WebShell* shell = &shell_;
  shell_.scheduler().post([shell, config = std::move(config), root = std::move(root)]() mutable {
    shell->open(config, std::move(root));
  });
}

bool WebWindow::window_is_in_front() const {
  return isVisible() && !isMinimized() && isActiveWindow();
}

void WebWindow::page_ready() {
  if (unmounted_) {
    // Its scripts queue up and reach the page together with the others below.
    runtime::Element root = std::move(*unmounted_);
    unmounted_.reset();
    root_ = std::make_unique<runtime::Root>(*this, shell_.scheduler(), std::move(root));
  }
  ready_ = true;
  std::vector<std::string> waiting = std::move(queued_);
  queued_.clear();
  for (auto& s : waiting) page()->runJavaScript(qt_text(s));
}

void WebWindow::page_event(const std::string& json) {
  if (root_) root_->dispatch_message(json);
}

void WebWindow::page_link(const std::string& url) { open_link(url); }

void WebWindow::open_in_browser(std::string url) {
  QDesktopServices::openUrl(QUrl(qt_text(url), QUrl::StrictMode));
}

}  // namespace quenlith::platform
