// The page's pulses and the re-check switch's spin in a real web view: held
// at a rate of 0 and moved on a few times a second, all in step; still while the window is
// minimised or hidden (the engine hides the page then), moving again once it is shown; gone with
// the class that made them; and live only while in view.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QVariant>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "page_eval.h"
#include "platform/qt_scheduler.h"
#include "platform/web_window.h"
#include "runtime/element.h"

namespace quenlith::platform {
namespace {

using nlohmann::json;
using runtime::cls;
using runtime::h;

// [name, playbackRate, currentTime, duration] of each animation in the page.
const std::string kAnimations =
    "JSON.stringify(document.getAnimations().map(a => [a.animationName, a.playbackRate, "
    "a.currentTime, a.effect.getTiming().duration]))";

// The stylesheet's pulse and a spinner, as the application's stylesheet has them.
const std::string kStyle =
    "(function(){var s=document.createElement('style');s.textContent="
    "'@keyframes pulse{0%,100%{opacity:1}50%{opacity:.35}}"
    "@keyframes spin{from{transform:rotate(0)}to{transform:rotate(360deg)}}"
    ".dot{display:inline-block;width:8px;height:8px}"
    ".dot-awaiting{animation:pulse 1.4s ease-in-out infinite}"
    ".dot-running{animation:pulse 1s ease-in-out infinite}"
    ".spinning{animation:spin .9s linear infinite}';"
    "document.head.appendChild(s);})()";

double time_of(const json& animations, std::size_t i) {
  return animations.at(i).at(2).is_number() ? animations.at(i).at(2).get<double>() : -1;
}

// A list of many pulsing rows keeps live only the pulses in view: the others
// are cancelled and come back, held in step, once scrolled into view.
void expect_only_pulses_in_view_kept(WebShell& shell) {
  std::vector<runtime::Element> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back(h("div", {cls("row")}, h("span", {cls("dot dot-awaiting")}), "row"));
  }
  WebWindow* window = shell.open(
      runtime::WindowConfig{"Quenlith", 400, 300, std::string(std::getenv("HOME")) + "/web"},
      h("div", {cls("list")}, std::move(rows)));
  window->evaluate_script(kStyle);
  window->evaluate_script(
      "(function(){var s=document.createElement('style');s.textContent="
      "'.list{height:200px;overflow-y:auto}.row{height:20px}';"
      "document.head.appendChild(s);})()");

  // [live pulses, of which held at rate 0, pulses of the last row]
  const std::string counts =
      "(function(){var all=document.getAnimations().filter(a => a.animationName==='pulse');"
      "var last=document.querySelector('.row:last-child .dot');"
      "return JSON.stringify([all.length, all.filter(a => a.playbackRate===0).length,"
      "all.filter(a => a.effect.target===last).length]);})()";
  QElapsedTimer timer;
  const auto wait_for = [&](const std::function<bool(const json&)>& ok) {
    json seen;
    timer.start();
    while (timer.elapsed() < 20000) {
      seen = page_value(*window, counts);
      if (seen.is_array() && ok(seen)) break;
      spin_events(50);
    }
    return seen;
  };
  json seen = wait_for([](const json& c) { return c[0] > 0 && c[0] <= 20; });
  ASSERT_TRUE(seen.is_array() && seen[0] > 0 && seen[0] <= 20) << seen.dump();
  EXPECT_EQ(seen[0], seen[1]) << seen.dump();
  EXPECT_EQ(seen[2], 0) << seen.dump();

  page_value(*window,
             "(function(){var l=document.querySelector('.list');"
             "l.scrollTop=l.scrollHeight;return 'null';})()");
  seen = wait_for([](const json& c) { return c[2] == 1 && c[0] == c[1]; });
  EXPECT_EQ(seen[2], 1) << "the last row's pulse did not come back in view: " << seen.dump();
  EXPECT_EQ(seen[0], seen[1]) << seen.dump();
  EXPECT_LE(seen[0], 20) << seen.dump();

  // A row out of view whose dot starts pulsing anew (its class changed) keeps
  // no live pulse either.
  page_value(*window,
             "(function(){var d=document.querySelector('.row .dot');d.className='dot';"
             "getComputedStyle(d).opacity;d.className='dot dot-awaiting';return 'null';})()");
  spin_events(300);
  const json first =
      page_value(*window,
                 "(function(){var d=document.querySelector('.row .dot');return JSON.stringify("
                 "document.getAnimations().filter(a => a.effect.target===d).length);})()");
  EXPECT_EQ(first, 0) << "a pulse that began out of view stayed live";

  // A patch that gives every row a class, and a pulse that starts in view:
  // only the element whose pulse started is looked at, and the clock moves
  // the live pulses without looking through the page's animations.
  page_value(
      *window,
      "(function(){var c=window.__qnCalls={page:0,element:0};"
      "var d=document.getAnimations;window.__qnAll=d.bind(document);"
      "document.getAnimations=function(){c.page++;return d.apply(this,arguments);};"
      "var e=Element.prototype.getAnimations;"
      "Element.prototype.getAnimations=function(){c.element++;return e.apply(this,arguments);};"
      "var rows=document.querySelectorAll('.row');var l=document.querySelector('.list');"
      "var dot=document.querySelector('.row:last-child .dot');"
      "var ops=[['set_attr',dot.__qnId,'class','dot']];"
      "rows.forEach(function(r){ops.push(['set_attr',r.__qnId,'class','row row-seen']);});"
      "qnApply(ops);getComputedStyle(dot).opacity;"
      "qnApply([['set_attr',dot.__qnId,'class','dot dot-running']]);return 'null';})()");
  const std::string started =
      "(function(){var d=document.querySelector('.row:last-child .dot');"
      "var own=__qnAll().filter(a => a.effect.target===d);"
      "return JSON.stringify([own.length,own.length?own[0].playbackRate:-1]);})()";
  json held;
  timer.restart();
  while (timer.elapsed() < 20000) {
    held = page_value(*window, started);
    if (held == json::parse("[1, 0]")) break;
    spin_events(50);
  }
  EXPECT_EQ(held, json::parse("[1, 0]")) << "the pulse that started in view was not held";
  spin_events(700);
  const json calls = page_value(*window, "JSON.stringify(window.__qnCalls)");
  EXPECT_EQ(calls["page"], 0) << calls.dump();
  EXPECT_LE(calls["element"], 2) << calls.dump();

  window->close();  // deletes itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(PacedPulses, StepInTimeAndStandStillWhileNobodySeesThem) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int argc = 1;
  char name[] = "paced_pulses_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QtScheduler scheduler;
  WebShell shell(scheduler);
  WebWindow* window = shell.open(
      runtime::WindowConfig{"Quenlith", 400, 300, std::string(std::getenv("HOME")) + "/web"},
      h("div", {}, h("span", {cls("dot dot-awaiting")}), h("span", {cls("dot dot-running")}),
        h("span", {cls("spinning")}, "*")));
  window->evaluate_script(kStyle);

  json seen;
  QElapsedTimer timer;
  timer.start();
  // Each is held as it starts: a frame after the stylesheet made it.
  const auto all_held = [](const json& a) {
    if (!a.is_array() || a.size() != 3) return false;
    for (const auto& e : a) {
      if (e.at(1) != 0) return false;
    }
    return true;
  };
  while (timer.elapsed() < 20000) {
    seen = page_value(*window, kAnimations);
    if (all_held(seen)) break;
    spin_events(50);
  }
  ASSERT_TRUE(all_held(seen)) << seen.dump();
  // Both pulses and the re-check switch's spin are held at rate 0, at the
  // same step of the one clock.
  EXPECT_EQ(seen[0][0], "pulse");
  EXPECT_EQ(seen[1][0], "pulse");
  EXPECT_EQ(seen[2][0], "spin");
  // A pulse is held at the clock's step within its own length: a step of
  // 1000 ms shows a spin of 900 ms at 100.
  for (std::size_t i : {0u, 1u, 2u}) {
    const long length = std::lround(seen[i].at(3).get<double>());
    EXPECT_EQ(std::lround(time_of(seen, i)) % std::gcd(200L, length), 0) << seen.dump();
  }

  const auto moves = [&] {
    const json before = page_value(*window, kAnimations);
    spin_events(700);
    const json after = page_value(*window, kAnimations);
    return time_of(before, 0) != time_of(after, 0) && time_of(before, 1) != time_of(after, 1) &&
           time_of(before, 2) != time_of(after, 2);
  };
  EXPECT_TRUE(moves());

  const std::function<void()> unseen[] = {[&] { window->showMinimized(); },
                                          [&] { window->hide(); }};
  for (const auto& make_unseen : unseen) {
    make_unseen();
    spin_events(300);
    EXPECT_FALSE(moves()) << "a pulse moved while the window could not be seen";
    window->showNormal();
    spin_events(300);
    EXPECT_TRUE(moves()) << "the pulses did not move again once the window was shown";
  }

  // A dot that stops waiting loses its pulse and its fading with it.
  const json after = page_value(
      *window,
      "(function(){var d=document.querySelector('.dot-awaiting');d.className='dot';"
      "return JSON.stringify([document.getAnimations().filter(a => a.effect.target === d).length,"
      "getComputedStyle(d).opacity]);})()");
  EXPECT_EQ(after, json::parse(R"([0, "1"])"));

  window->close();  // deletes itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // One web engine per process: the list runs in this test too.
  expect_only_pulses_in_view_kept(shell);
}

}  // namespace
}  // namespace quenlith::platform
