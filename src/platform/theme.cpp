#include "platform/theme.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/commands.h"
#include "services/process.h"

namespace quenlith::platform {

std::optional<bool> light_from_portal_value(unsigned value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return std::nullopt;
}

bool light_from_gsettings_output(const char* output) {
  return QByteArray(output).trimmed() != "'prefer-dark'";
}

namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kPortalSettings = "org.freedesktop.portal.Settings";

std::atomic<bool> portal_seen{false};

// The colour scheme inside the portal's reply: a variant inside a variant.
std::optional<unsigned> scheme_value(QVariant v) {
  for (int depth = 0; depth < 4 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
    v = qvariant_cast<QDBusVariant>(v).variant();
  }
  bool ok = false;
  const unsigned n = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<bool> portal_preference() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(kThemeSourceLimit.count()));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  const std::optional<unsigned> n = scheme_value(reply.arguments().first());
  if (!n) return std::nullopt;
  const std::optional<bool> light = light_from_portal_value(*n);
  // With no preference there, gsettings decides, and is asked each time.
  if (light) portal_seen = true;
  return light;
}

// Runs `read` with this thread's commands let go of once `limit` has passed.
template <class F>
auto within(std::chrono::milliseconds limit, F read) {
  auto stop = std::make_shared<services::StopWaiting>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) stop->stop();
  });
  auto result = [&] {
    services::StopWaitingScope scope(stop);
    return read();
  }();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  timer.join();
  return result;
}

// What gsettings' answer is made of, as far as a stat shows: the program
// itself, the settings database it reads (dconf's: the user's, the system's)
// and the compiled schemas with their defaults. Empty when the settings live
// in a backend we cannot see, which then is asked every time.
std::string gsettings_stamp() {
  const char* backend = std::getenv("GSETTINGS_BACKEND");
  if (backend && *backend && std::strcmp(backend, "dconf") != 0) return {};
  std::vector<std::string> programs;
  if (const char* search = std::getenv("PATH")) {
    const std::string dirs = search;
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      if (end > at) programs.push_back(dirs.substr(at, end - at) + "/gsettings");
      at = end + 1;
    }
  }
  std::vector<std::string> stores;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && *config == '/') {
    stores.push_back(std::string(config) + "/dconf/user");
  } else if (home && *home) {
    stores.push_back(std::string(home) + "/.config/dconf/user");
  }
  stores.push_back("/etc/dconf/db");
  stores.push_back("/etc/dconf/profile");
  stores.push_back("/usr/share/glib-2.0/schemas/gschemas.compiled");

  const auto line = [](const std::string& path, const struct stat& st) {
    return path + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  };
  std::string stamp;
  struct stat st {};
  for (const auto& path : programs) {
    if (::stat(path.c_str(), &st) != 0) continue;
    stamp += line(path, st);  // only the first on the PATH runs
    break;
  }
  for (const auto& path : stores) {
    stamp += ::stat(path.c_str(), &st) == 0 ? line(path, st) : path + " -\n";
  }
  return stamp;
}

// gsettings' last answer and what it was made of: asked again only once
// that has changed, so an idle window starts no process every 2 seconds.
struct GsettingsAnswer {
  std::mutex mu;
  std::string stamp;
  bool light = true;
};

GsettingsAnswer& last_gsettings_answer() {
  static GsettingsAnswer answer;
  return answer;
}

std::optional<bool> gsettings_preference() {
  GsettingsAnswer& last = last_gsettings_answer();
  const std::string stamp = gsettings_stamp();
  if (!stamp.empty()) {
    std::lock_guard lock(last.mu);
    if (last.stamp == stamp) return last.light;
  }
  const services::Command command{.program = "gsettings",
                                  .args = {"get", "org.gnome.desktop.interface", "color-scheme"},
                                  .answer_stop = 4096};
  auto got = within(kThemeSourceLimit, [&] { return services::run_captured("/", command); });
  if (!got.ok() || got->code != 0) return std::nullopt;
  const bool light = light_from_gsettings_output(got->out.c_str());
  std::lock_guard lock(last.mu);
  last.stamp = stamp;
  last.light = light;
  return light;
}

}  // namespace

namespace detail {

// The portal's change signal, for every window of the process.
class PortalThemeWatch : public QObject {
  Q_OBJECT

 public:
  PortalThemeWatch() {
    QDBusConnection::sessionBus().connect(kPortalService, kPortalPath, kPortalSettings,
                                          "SettingChanged", this,
                                          SLOT(setting_changed(QString, QString, QDBusVariant)));
  }

  std::uint64_t add(std::function<void(bool)> fn) {
    listeners_.emplace(++last_, std::move(fn));
    return last_;
  }
  void remove(std::uint64_t id) { listeners_.erase(id); }

 public slots:
  void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != "org.freedesktop.appearance" || key != "color-scheme") return;
    const std::optional<unsigned> n = scheme_value(value.variant());
    if (!n) return;
    const std::optional<bool> said = light_from_portal_value(*n);
    if (said) portal_seen = true;
    // "No preference" is the desktop's default scheme, which is light.
    const bool light = said.value_or(true);
    // A listener may stop watching from inside its call.
    const auto listeners = listeners_;
    for (const auto& [id, fn] : listeners) fn(light);
  }

 private:
  std::map<std::uint64_t, std::function<void(bool)>> listeners_;
  std::uint64_t last_ = 0;
};

}  // namespace detail

bool portal_announces_theme() { return portal_seen.load(); }

std::function<void()> watch_portal_theme(std::function<void(bool light)> changed) {
  static detail::PortalThemeWatch* watch =
      new detail::PortalThemeWatch();  // lives with the process
  const std::uint64_t id = watch->add(std::move(changed));
  return [id] { watch->remove(id); };
}

bool system_prefers_light() {
  if (auto portal = portal_preference()) return *portal;
  if (auto gs = gsettings_preference()) return *gs;
  return true;
}

std::function<bool()> read_theme_ahead(
    const std::function<void(std::function<void()>)>& run_in_pool) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> first = answer->get_future().share();
  run_in_pool([answer] { answer->set_value(system_prefers_light()); });
  auto taken = std::make_shared<std::atomic<bool>>(false);
  return [first, taken] {
    if (!taken->exchange(true)) return first.get();
    return system_prefers_light();
  };
}

}  // namespace quenlith::platform

#include "theme.moc"
