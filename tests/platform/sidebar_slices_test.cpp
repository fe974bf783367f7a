// A long folder's sidebar in a real web view: its rows come in slices below
// the first screenful, and a list the user scrolls as they come keeps its
// place.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_eval.h"
#include "platform/qt_scheduler.h"
#include "platform/web_window.h"
#include "services/probe.h"
#include "sidebar_page.h"

namespace quenlith::platform {
namespace {

using nlohmann::json;

TEST(SidebarSlices, AListScrolledWhileItsRowsComeKeepsItsPlace) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int argc = 1;
  char name[] = "sidebar_slices_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QtScheduler scheduler;
  WebShell shell(scheduler);

  constexpr int kRows = 3000;
  std::vector<services::RepoEntry> entries;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = "repo" + std::to_string(10000 + i);
    entries.push_back(services::RepoEntry{"/repos/" + n, n});
  }
  const ui::SidebarRows rows = ui::SidebarRows::for_repos(entries);
  for (int i = 0; i < kRows; ++i) {
    services::RepoStatus s;
    s.branch = "main";
    s.changed_files = static_cast<std::uint64_t>(i % 3);
    s.forge = services::Forge::github();
    rows.rows().at(i).set(ui::sidebar_row(entries.at(i), &s));
  }
  WebWindow* window = shell.open(
      runtime::WindowConfig{"Quenlith", 600, 400, std::string(std::getenv("HOME")) + "/web"},
      runtime::component(SidebarPage, SidebarPageProps{rows}));

  // The rows of the first drawing are counted. As soon as rows show with
  // the stylesheet, the user scrolls to a row of the first screenful, in the
  // page's own turn: the rows still to come then come while the list is
  // scrolled, whatever the pace of this machine.
  window->evaluate_script(
      "(function(){var apply=window.qnApply;window.qnApply=function(ops){apply(ops);"
      "var rows=document.querySelectorAll('.sidebar-row');if(!rows.length)return;"
      "if(window.__qnFirstRows===undefined)window.__qnFirstRows=rows.length;"
      "if(window.__qnScrolled||rows.length<61||!document.getElementById('qn-css'))return;"
      "window.__qnScrolled=true;var l=document.querySelector('.sidebar-list');"
      "l.scrollTop=rows[60].offsetTop-l.offsetTop;};})()");
  const json first = wait_for(*window, "JSON.stringify(window.__qnFirstRows||null)",
                              [](const json& v) { return v.is_number(); });
  ASSERT_TRUE(first.is_number()) << "the sidebar never showed";
  EXPECT_LT(first.get<int>(), kRows) << "every row came in the first drawing";
  const json scrolled = wait_for(*window, "JSON.stringify(!!window.__qnScrolled)",
                                 [](const json& v) { return v == true; });
  ASSERT_EQ(scrolled, true) << "no rows came once the stylesheet was there";

  // The list's rows, and the first one in view with its place on the screen.
  const std::string seen =
      "(function(){var rows=document.querySelectorAll('.sidebar-row');"
      "var l=document.querySelector('.sidebar-list');"
      "var top=l.getBoundingClientRect().top;var first=null;"
      "for(var i=0;i<rows.length&&!first;i++){var r=rows[i].getBoundingClientRect();"
      "if(r.bottom>top+1)first=[i,rows[i].title,r.top];}"
      "return JSON.stringify({rows:rows.length,scroll:l.scrollTop,first:first});})()";
  // Settled: the engine finds which rows are in view a frame after it lays
  // them out (rows may still come meanwhile).
  const auto settled = [&] {
    json now, last;
    for (int tries = 0; tries < 100; ++tries) {
      now = page_value(*window, seen);
      if (now.is_object() && last.is_object() && now["first"] == last["first"] &&
          now["scroll"] == last["scroll"]) {
        break;
      }
      last = now;
      spin_events(30);
    }
    return now;
  };
  const json before = settled();
  ASSERT_TRUE(before.is_object());
  ASSERT_GT(before["scroll"].get<double>(), 0);

  const json all = wait_for(
      *window, seen, [](const json& v) { return v.is_object() && v["rows"].get<int>() == kRows; });
  ASSERT_EQ(all["rows"], kRows) << all.dump();
  const json after = settled();
  EXPECT_EQ(after["scroll"], before["scroll"]) << after.dump();
  EXPECT_EQ(after["first"][1], before["first"][1]) << after.dump();
  EXPECT_NEAR(after["first"][2].get<double>(), before["first"][2].get<double>(), 0.5)
      << after.dump();

  window->close();  // deletes itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace quenlith::platform
