// The formats shared with the page script and the window: patch lists, event
// messages, link addresses and numbers in attributes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/testing/test_app.h"

namespace {

using namespace quenlith::runtime;
using quenlith::testing::FakeWindow;
using quenlith::testing::TestApp;

TEST(PatchList, TheFirstCommitBuildsTheTreeDetachedAndPlacesItOnce) {
  // In the expected list, ids count up from 1 in creation order and 0 is the mount point; the
  // empty class argument is dropped; checked goes as a property, not an attribute; the svg and its
  // child use create_svg; the first listener gets index 0.
  TestApp app(h("div", {cls("card", "", "card-selected"), attr("data-id", "n1")},
                h("input", {attr("type", "checkbox"), checked(true), on_change([] {})}),
                h("svg", {attr("viewBox", "0 0 16 16")}, h("path", {attr("d", "M0 0")})),
                h("span", {inner_html("<b>x</b>")}), "tail \"quoted\""));
  // Each node carries its attributes, and each below the top its parent,
  // which it goes at the end of; the top is placed last, whole.
  EXPECT_EQ(app.window().commits.front(),
            "[[\"create\",1,\"div\",null,[\"class\",\"card card-selected\",\"data-id\",\"n1\"]],"
            "[\"create\",2,\"input\",1,[\"type\",\"checkbox\"]],"
            "[\"set_prop\",2,\"checked\",true],[\"listen\",2,\"change\",0],"
            "[\"create_svg\",3,\"svg\",1,[\"viewBox\",\"0 0 16 16\"]],"
            "[\"create_svg\",4,\"path\",3,[\"d\",\"M0 0\"]],"
            "[\"create\",5,\"span\",1,[]],[\"set_html\",5,\"<b>x</b>\"],"
            "[\"create_text\",6,\"tail \\\"quoted\\\"\",1],"
            "[\"insert\",0,1,null]]");
}

struct ListProps {
  Signal<bool> show;
  bool operator==(const ListProps&) const = default;
};

Element MaybeList(const ListProps& p) {
  return h("div", {}, p.show.get() ? h("ul", {}, h("li", {}, "a"), h("li", {}, "b")) : Element{});
}

TEST(PatchList, RemovingASubtreeNamesOnlyItsTopNode) {
  Signal<bool> show(true);
  TestApp app(component(MaybeList, ListProps{show}));
  // The id is read before the list goes away, because the ul node is gone after the change.
  const NodeId ul = app.get("ul").id;
  show.set(false);
  app.settle();
  // Only the ul is named; its li elements and their text go with it.
  EXPECT_EQ(app.window().commits.back(), "[[\"remove\"," + std::to_string(ul) + "]]");
  EXPECT_EQ(app.dom().node_count(), 2u);  // the mount point and the div
}

// Strings are checked and escaped in one pass: well-formed text arrives as it
// is, ill-formed bytes as U+FFFD (one per maximal subpart), and nothing ends
// a line of JavaScript source.
TEST(PatchList, StringsAreWellFormedJsonThatJavaScriptReadsAsItIs) {
  const struct {
    std::string in, json;
  } cases[] = {
      {"plain <b>&amp;</b>", "\"plain <b>&amp;</b>\""},
      {"q\"b\\n\nr\rt\t\x01\x1f", "\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u001f\""},
      {"\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "\"a\\u2028b\\u2029\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},                          // U+2027 stays
      {"x\x80y", "\"x\xEF\xBF\xBDy\""},                              // a lone continuation
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF5\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // past U+10FFFF
      {"ok \xE2\x82", "\"ok \xEF\xBF\xBD\""},                        // cut at the end
      {"\xE2\x82\"\xE2\x80\xA8", "\"\xEF\xBF\xBD\\\"\\u2028\""},
  };
  for (const auto& c : cases) {
    // Streams the input into the failure message, so a failing case can be told from the others.
    EXPECT_EQ(json_string(c.in), c.json) << c.in;
  }
}

TEST(EventMessage, ReadsWhatThePageSends) {
  struct Case {
    const char* json;
    std::optional<NodeId> id;
    Event event;
    std::uint64_t seq = 0;
  };
  // Members the event does not use are ignored; seq is 0 when it is missing or negative, and a
  // null value reads as empty; an id that is missing, negative or a string, a missing type, an
  // array or text that is not JSON all give no message.
  const Case cases[] = {
      {R"({"id":12,"type":"input","value":"abc","checked":false,"clientX":0,"key":"","seq":41})",
       12, Event{.type = "input", .value = "abc"}, 41},
      {R"({"id":12,"type":"input","value":"abc","seq":-2})", 12,
       Event{.type = "input", .value = "abc"}},
      {R"({"id":3,"type":"mousemove","value":"","checked":false,"clientX":412.5,"key":""})", 3,
       Event{.type = "mousemove", .client_x = 412.5}},
      {R"({"id":4,"type":"change","checked":true})", 4, Event{.type = "change", .checked = true}},
      {R"({"id":5,"type":"keydown","key":"Enter","value":null})", 5,
       Event{.type = "keydown", .key = "Enter"}},
      {R"({"type":"click"})", std::nullopt, {}},
      {R"({"id":-1,"type":"click"})", std::nullopt, {}},
      {R"({"id":"7","type":"click"})", std::nullopt, {}},
      {R"({"id":7})", std::nullopt, {}},
      {R"([7,"click"])", std::nullopt, {}},
      {"not json", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = parse_event_message(c.json);
    // Rejected and accepted inputs must match exactly; fields are compared only for the accepted
    // ones.
    ASSERT_EQ(e.has_value(), c.id.has_value());
    if (!e) continue;
    EXPECT_EQ(e->id, *c.id);
    EXPECT_EQ(e->event.type, c.event.type);
    EXPECT_EQ(e->event.value, c.event.value);
    EXPECT_EQ(e->event.checked, c.event.checked);
    EXPECT_EQ(e->event.client_x, c.event.client_x);
    EXPECT_EQ(e->event.key, c.event.key);
    EXPECT_EQ(e->seq, c.seq);
  }
}

TEST(Links, OnlyHttpAndHttpsAddressesReachTheBrowser) {
  struct Case {
    const char* url;
    bool opened;
  };
  // The scheme may be in any case but must be http or https, followed by "//" and a host; leading
  // spaces, relative paths and the empty string are refused.
  const Case cases[] = {
      {"https://github.com/o/r/pull/4", true},
      {"http://dev.azure.com/org", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", false},
      {"ftp://host/x", false},
      {"https://", false},
      {"https:/host", false},
      {" https://host", false},
      {"/relative/path", false},
      {"", false},
  };
  FakeWindow window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared each time, so the size check below counts only this case's link.
    window.links.clear();
    EXPECT_EQ(window.open_link(c.url), c.opened);
    EXPECT_EQ(window.links.size(), c.opened ? 1u : 0u);
  }
}

TEST(NumberText, WritesTheShortestDecimalThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole values print without a decimal point: -0 prints as 0, and 1e21 prints in full with no
  // exponent. 2/3 needs all sixteen digits to read back as the same double.
  for (const Case& c :
       {Case{330.0, "330"}, Case{331.5, "331.5"}, Case{0.1, "0.1"}, Case{-12.25, "-12.25"},
        Case{-0.0, "0"}, Case{1e21, "1000000000000000000000"}, Case{117.0 / 3, "39"},
        Case{2.0 / 3, "0.6666666666666666"}}) {
    EXPECT_EQ(number_text(c.v), c.text) << c.v;
  }
}

}  // namespace
