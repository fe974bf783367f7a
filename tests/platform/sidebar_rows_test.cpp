// The repository sidebar's rows in a real web view with the application's
// stylesheet: the page looks at blocks of rows, not rows, as the list
// scrolls and pulses; a row that changes out of view lays out nothing else
// (the list keeps its height), a row in view looks as it would with every row laid
// out, and the rows shown stay where they are while rows above them change.
// The page draws with the monospace font that QN_TEST_MONOSPACE names (ctest
// runs the test once per font), taken from a font setup of the test's own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontDatabase>
#include <QVariant>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_eval.h"
#include "platform/qt_scheduler.h"
#include "platform/web_window.h"
#include "runtime/component.h"
#include "services/probe.h"
#include "sidebar_page.h"
#include "ui/components/repo_sidebar.h"
#include "ui/style.h"
#include "ui/window_root.h"

namespace quenlith::platform {
namespace {

using nlohmann::json;

services::RepoStatus probed(std::uint64_t changed, std::uint64_t ahead) {
  services::RepoStatus s;
  s.branch = "main";
  s.changed_files = changed;
  s.ahead = ahead;
  return s;
}

// The fonts scripts/setup installs, by the monospace family they give.
struct FontSetup {
  std::string monospace;
  std::vector<std::string> files;
};

const std::vector<FontSetup>& font_setups() {
  static const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
  static const std::string noto = "/usr/share/fonts/truetype/noto/";
  static const std::vector<FontSetup> setups = {
      {"DejaVu Sans Mono", {dejavu + "DejaVuSansMono.ttf", dejavu + "DejaVuSansMono-Bold.ttf"}},
      {"Noto Sans Mono", {noto + "NotoSansMono-Regular.ttf", noto + "NotoSansMono-Bold.ttf"}},
  };
  return setups;
}

// Has fontconfig see the named monospace font and, for the glyphs it lacks,
// the same two fallbacks whatever the monospace: nothing else the machine
// has. Before the application starts, which reads the setup once.
std::string use_fonts(const std::string& monospace) {
  namespace fs = std::filesystem;
  const auto setup = std::find_if(font_setups().begin(), font_setups().end(),
                                  [&](const FontSetup& f) { return f.monospace == monospace; });
  if (setup == font_setups().end()) return "no font setup for QN_TEST_MONOSPACE=" + monospace;
  std::vector<std::string> files = setup->files;
  files.push_back("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  files.push_back("/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf");
  const fs::path home = std::getenv("HOME");
  const fs::path dir = home / "fonts";
  fs::create_directories(dir);
  for (const std::string& file : files) {
    if (!fs::exists(file)) return file + " is missing: run scripts/setup";
    fs::create_symlink(file, dir / fs::path(file).filename());
  }
  const fs::path conf = home / "fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                      << "<fontconfig><dir>" << dir.string() << "</dir><cachedir>"
                      << (home / "fontconfig-cache").string() << "</cachedir>"
                      << "<alias binding=\"strong\"><family>monospace</family><prefer><family>"
                      << monospace << "</family></prefer></alias></fontconfig>\n";
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  return "";
}

TEST(SidebarRows, ARowOutOfViewChangesAloneAndTheRowsInViewStayPut) {
  const char* wanted = std::getenv("QN_TEST_MONOSPACE");
  const std::string monospace = wanted ? wanted : font_setups().front().monospace;
  ASSERT_EQ(use_fonts(monospace), "");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int argc = 1;
  char name[] = "sidebar_rows_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // The setup holds: no other of the monospace fonts is there to draw with.
  for (const FontSetup& f : font_setups()) {
    EXPECT_EQ(QFontDatabase().families().contains(QString::fromStdString(f.monospace)),
              f.monospace == monospace)
        << f.monospace;
  }
  QtScheduler scheduler;
  WebShell shell(scheduler);

  std::vector<services::RepoEntry> entries;
  for (int i = 0; i < 400; ++i) {
    const std::string n = "repo" + std::to_string(1000 + i);
    entries.push_back(services::RepoEntry{"/repos/" + n, n});
  }
  const ui::SidebarRows rows = ui::SidebarRows::for_repos(entries);
  // A long name pushes the pull-request badge onto a line of its own.
  const auto probe = [&](int i, std::uint64_t changed, bool long_name = false) {
    services::RepoStatus s = probed(changed, 1);
    services::RepoEntry e = entries.at(i);
    if (long_name) {
      e.display = std::string(80, 'x');
      s.open_prs.resize(2, services::PrSummary{.number = "7"});
    }
    rows.rows().at(i).set(ui::sidebar_row(e, &s));
  };
  // Every row probed but the ones this test changes.
  for (int i = 0; i < 400; ++i) {
    if (i != 350) probe(i, 1);  // uncommitted: each dot pulses
  }
  WebWindow* window = shell.open(
      runtime::WindowConfig{"Quenlith", 600, 400, std::string(std::getenv("HOME")) + "/web"},
      runtime::component(SidebarPage, SidebarPageProps{rows}));

  const std::string shown =
      "(function(){var rows=document.querySelectorAll('.sidebar-row');"
      "var l=document.querySelector('.sidebar-list');"
      "if(rows.length<400||!document.getElementById('qn-css'))return 'null';"
      "var top=l.getBoundingClientRect().top;var first=null;"
      "for(var i=0;i<rows.length&&!first;i++){var r=rows[i].getBoundingClientRect();"
      "if(r.bottom>top+1)first=[i,r.top,r.height];}"
      "return JSON.stringify({height:l.scrollHeight,first:first,"
      "row350:rows[350].textContent,row0:rows[0].getBoundingClientRect().height});})()";
  // Settled: the engine finds which rows are in view a frame after it lays
  // them out.
  const auto steady = [&] {
    json last;
    return wait_for(*window, shown, [&](const json& v) {
      const bool same = v.is_object() && v == last;
      last = v;
      if (!same) spin_events(100);
      return same;
    });
  };
  const json before = steady();
  ASSERT_TRUE(before.is_object()) << "the sidebar never showed";

  // What the page looks at as the list scrolls and its rows pulse: a block
  // of rows each, never each row, so the page's work per frame stays with
  // the blocks in view whatever the folder holds.
  const json looked_at = page_value(
      *window,
      "(function(){var l=document.querySelector('.sidebar-list');var all=l.querySelectorAll('*');"
      "var auto=0,rows=0,blocks=0;for(var i=0;i<all.length;i++){"
      "if(getComputedStyle(all[i]).contentVisibility==='auto')++auto;"
      "if(all[i].__qnPulsing){if(all[i].classList.contains('sidebar-block'))++blocks;else ++rows;}}"
      "return JSON.stringify({auto:auto,pulsing_rows:l.querySelectorAll('.dot-awaiting').length,"
      "watched_alone:rows,watched_blocks:blocks});})()");
  EXPECT_EQ(looked_at["auto"], 8) << looked_at.dump();  // 400 rows, 50 a block
  EXPECT_GT(looked_at["pulsing_rows"].get<int>(), 300) << looked_at.dump();
  EXPECT_EQ(looked_at["watched_alone"], 0) << looked_at.dump();
  EXPECT_GE(looked_at["watched_blocks"].get<int>(), 1) << looked_at.dump();

  // Row 350 is far below the fold and unprobed (one line); its probe adds a
  // branch line. Only that row changes: the list's height stays.
  probe(350, 2);
  const json after = wait_for(*window, shown, [](const json& v) {
    return v.is_object() && v["row350"].get<std::string>().find("main") != std::string::npos;
  });
  ASSERT_NE(after["row350"].get<std::string>().find("main"), std::string::npos) << after.dump();
  spin_events(200);
  const json later = page_value(*window, shown);
  EXPECT_EQ(later["height"], before["height"]) << "a row out of view laid out the list";
  EXPECT_EQ(later["first"], before["first"]);
  // A row out of view stands in at a probed row's height: with every row
  // probed the list is as long as with every row laid out.
  const json whole = page_value(
      *window,
      "(function(){var s=document.createElement('style');"
      "s.textContent='.sidebar-block{content-visibility:visible !important}';"
      "document.head.appendChild(s);var h=document.querySelector('.sidebar-list').scrollHeight;"
      "s.remove();return JSON.stringify(h);})()");
  EXPECT_EQ(whole, later["height"]);

  // The rows in view are laid out as they would be with every row laid out.
  const json plain = page_value(
      *window,
      "(function(){var s=document.createElement('style');s.id='plain';"
      "s.textContent='.sidebar-block{content-visibility:visible !important}"
      ".sidebar-list{contain:none !important}';document.head.appendChild(s);"
      "var r=document.querySelectorAll('.sidebar-row')[0].getBoundingClientRect().height;"
      "s.remove();return JSON.stringify(r);})()");
  EXPECT_EQ(plain, before["row0"]);

  // Scrolled to the middle: rows above what is shown change height, and what
  // is shown stays where it was.
  page_value(
      *window,
      "(function(){var l=document.querySelector('.sidebar-list');"
      "l.scrollTop+=document.querySelectorAll('.sidebar-row')[200].getBoundingClientRect().top-"
      "l.getBoundingClientRect().top;"
      "return 'null';})()");
  const json middle = steady();
  const int at = middle["first"][0].get<int>();
  ASSERT_GT(at, 150) << middle.dump();
  const std::string above = "JSON.stringify(document.querySelectorAll('.sidebar-row')[" +
                            std::to_string(at - 1) + "].getBoundingClientRect().height)";
  const json was = page_value(*window, above);
  for (int i = at - 40; i < at; ++i) probe(i, 3, true);
  const json grown = wait_for(*window, above, [&](const json& v) { return v != was; });
  ASSERT_GT(grown.get<double>(), was.get<double>()) << "the rows above did not change height";
  spin_events(300);
  const json settled = page_value(*window, shown);
  EXPECT_EQ(settled["first"][0], middle["first"][0]) << settled.dump();
  EXPECT_NEAR(settled["first"][1].get<double>(), middle["first"][1].get<double>(), 0.5)
      << settled.dump();

  window->close();  // deletes itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace quenlith::platform
