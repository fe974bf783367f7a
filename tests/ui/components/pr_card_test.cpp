/*
 * Checks PrCard's size, commit and checks lines, its head and optional link, and ForgeIcon's mark
 * and title for each kind of forge. Each case mounts one component alone in a TestApp from a
 * PrSummary or Forge built inline, then compares texts, classes and attributes found by selector.
 */
#include "ui/components/pr_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/testing/test_app.h"
#include "ui/components/forge_icon.h"

namespace quenlith::ui {
namespace {

using services::ChecksState;
using services::Forge;

// Text of every node matching the selector, in document order.
std::vector<std::string> texts(testing::TestApp& app, std::string_view selector) {
  std::vector<std::string> out;
  for (auto* n : app.dom().query_all(selector)) out.push_back(n->text());
  return out;
}

TEST(PrCard, SizeCommitsAndChecks) {
  struct Case {
    const char* name;
    std::uint64_t files, additions, deletions, commits;
    ChecksState checks;
    const char* size;
    std::vector<std::string> meta;  // every span of the meta row
    const char* word;
    const char* label;
  };
  // Read from the cases: the size span joins file count, additions and deletions; the commit count
  // is split so a plural adds a separate "s" span; zero commits drops both the separator and the
  // commit spans; each checks state gives a dot word and label, for example Failing gives "failed"
  // and "checks failing", Unknown gives "skipped" and "checks not read".
  const Case cases[] = {
      {"one file",
       1,
       10,
       2,
       1,
       ChecksState::Passing,
       "1 file  +10  \u22122",
       {"1 file  +10  \u22122", "·", "1 commit"},
       "done",
       "checks passing"},
      {"three files, two commits",
       3,
       10,
       2,
       2,
       ChecksState::Failing,
       "3 files  +10  \u22122",
       {"3 files  +10  \u22122", "·", "2 commit", "s"},
       "failed",
       "checks failing"},
      {"listed from Azure DevOps",
       0,
       0,
       0,
       0,
       ChecksState::Unknown,
       "0 files  +0  \u22120",
       {"0 files  +0  \u22120"},
       "skipped",
       "checks not read"},
      {"checks running",
       2,
       0,
       5,
       7,
       ChecksState::Running,
       "2 files  +0  \u22125",
       {"2 files  +0  \u22125", "·", "7 commit", "s"},
       "running",
       "checks running"},
  };
  for (const auto& c : cases) {
    // Fields in order: number, title, url, files, additions, deletions, commits, checks.
    services::PrSummary pr{"42",      "Add the thing", "https://example.test/pr/42",
                           c.files,   c.additions,     c.deletions,
                           c.commits, c.checks};
    testing::TestApp app(runtime::component(PrCard, PrCardProps{pr}));
    EXPECT_EQ(app.get(".pr-card-meta > span.pr-size").text(), c.size) << c.name;
    EXPECT_EQ(texts(app, ".pr-card-meta > span"), c.meta) << c.name;
    EXPECT_EQ(app.get(".pr-card-foot > span.dot").class_name(), std::string("dot dot-") + c.word)
        << c.name;
    EXPECT_EQ(app.get(".pr-card-foot > span.status-" + std::string(c.word)).text(), c.label)
        << c.name;
  }
}

TEST(PrCard, HeadAndLink) {
  // A title with markup characters; the card must show it as text, with no bold element made from
  // it.
  services::PrSummary pr{"7", "Fix <b>bold</b> & more", "https://example.test/pr/7", 1, 1, 1,
                         1,   ChecksState::Passing};
  testing::TestApp app(runtime::component(PrCard, PrCardProps{pr}));
  EXPECT_EQ(app.get(".pr-card > .pr-card-head > span.pr-number").text(), "#7");
  EXPECT_EQ(app.get(".pr-card-head > span.pr-title").text(), "Fix <b>bold</b> & more");
  auto& link = app.get(".pr-card-foot > a.pr-link");
  EXPECT_EQ(link.attr("href"), "https://example.test/pr/7");
  EXPECT_EQ(link.attr("target"), "_blank");
  EXPECT_EQ(link.text(), "open ↗");

  // Without a url there is no link; the foot keeps its dot, whose text is empty, and the checks
  // label.
  pr.url.clear();
  testing::TestApp without(runtime::component(PrCard, PrCardProps{pr}));
  EXPECT_FALSE(without.has("a"));
  EXPECT_EQ(texts(without, ".pr-card-foot > span"),
            (std::vector<std::string>{"", "checks passing"}));
}

// Each forge kind sets the svg class, the wrapper's title and the one kind of shape drawn; an
// unsupported host puts its host name in the title.
TEST(ForgeIcon, MarkAndTitleByForge) {
  struct Case {
    const char* name;
    Forge forge;
    std::uint32_t size;
    const char* svg_class;
    const char* title;
    const char* shape;  // the one kind of drawing element inside
  };
  const Case cases[] = {
      {"GitHub", Forge::github(), 16, "forge-icon forge-github", "GitHub", "path"},
      {"Azure DevOps", Forge::azure(), 14, "forge-icon forge-azure", "Azure DevOps", "circle"},
      {"unsupported host", Forge::unsupported("git.example.org"), 14, "forge-icon forge-plain",
       "unsupported (git.example.org)", "path"},
      {"no remote", Forge::no_remote(), 14, "forge-icon forge-plain", "no remote", "path"},
  };
  for (const auto& c : cases) {
    testing::TestApp app(runtime::component(ForgeIcon, ForgeIconProps{c.forge, c.size}));
    auto& wrap = app.get("span.forge-wrap");
    EXPECT_EQ(wrap.attr("title"), c.title) << c.name;
    auto& svg = app.get("span.forge-wrap > svg");
    EXPECT_TRUE(svg.svg) << c.name;
    EXPECT_EQ(svg.class_name(), c.svg_class) << c.name;
    EXPECT_EQ(svg.attr("width"), std::to_string(c.size)) << c.name;
    EXPECT_EQ(svg.attr("height"), std::to_string(c.size)) << c.name;
    EXPECT_EQ(svg.attr("viewBox"), "0 0 16 16") << c.name;
    // Every direct child of the svg must be the case's shape, and each path must fill with
    // currentColor.
    const auto shapes = app.dom().query_all("svg > *");
    EXPECT_FALSE(shapes.empty()) << c.name;
    for (auto* shape : shapes) {
      EXPECT_EQ(shape->tag, c.shape) << c.name;
      if (shape->tag == "path") {
        EXPECT_EQ(shape->attr("fill"), "currentColor") << c.name;
      }
    }
  }
}

TEST(ForgeIcon, AzureMarkIsTwoOverlappingRings) {
  // The two rings match in radius and stroke, are unfilled, and sit mirrored about the centre of
  // the 16-unit viewBox: 5.4 and 10.6 are each 2.6 from 8.
  testing::TestApp app(runtime::component(ForgeIcon, ForgeIconProps{Forge::azure(), 16}));
  std::vector<std::string> rings;
  for (auto* c : app.dom().query_all("svg > circle")) {
    rings.push_back(*c->attr("cx") + "," + *c->attr("cy") + " r" + *c->attr("r") + " " +
                    *c->attr("fill") + " " + *c->attr("stroke") + " " + *c->attr("stroke-width"));
  }
  EXPECT_EQ(rings, (std::vector<std::string>{"5.4,8 r2.7 none currentColor 1.5",
                                             "10.6,8 r2.7 none currentColor 1.5"}));
}

}  // namespace
}  // namespace quenlith::ui
