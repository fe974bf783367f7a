#pragma once

// Asking a real window's page for a value, for the tests that look at what
// the web engine made of the page.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/web_window.h"

namespace quenlith::platform {

// Runs the event loop for `ms`.
inline void spin_events(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The value of a script in the window's page, as JSON text the script made;
// null when it made none within 10 s.
inline nlohmann::json page_value(WebWindow& window, const std::string& script) {
  std::string out;
  bool done = false;
  window.page()->runJavaScript(QString::fromStdString(script), [&](const QVariant& v) {
    out = v.toString().toStdString();
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return nlohmann::json::parse(done && !out.empty() ? out : "null");
}

// Asks until `ok` holds of the answer, or 20 s pass; the last answer.
inline nlohmann::json wait_for(WebWindow& window, const std::string& script,
                               const std::function<bool(const nlohmann::json&)>& ok) {
  nlohmann::json seen;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 20000) {
    seen = page_value(window, script);
    if (ok(seen)) break;
    spin_events(20);
  }
  return seen;
}

}  // namespace quenlith::platform
