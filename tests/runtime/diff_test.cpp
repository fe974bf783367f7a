// The element tree against the page: keyed and unkeyed children, escaping,
// inner HTML, SVG, attributes and listeners, as seen on the in-memory DOM.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/runtime.h"
#include "runtime/testing/test_app.h"

namespace {

using namespace quenlith::runtime;
using quenlith::testing::DomNode;
using quenlith::testing::TestApp;

// Counts the occurrences of `needle` in a patch list.
int count_text(const std::string& json, const std::string& needle) {
  // The search restarts one byte past each hit, so overlapping matches all count: "aaa" holds "aa"
  // twice.
  int n = 0;
  for (auto p = json.find(needle); p != std::string::npos; p = json.find(needle, p + 1)) ++n;
  return n;
}
// The pattern is the opening of one operation array, a quote, the name, a quote and a comma, so an
// op whose name only starts with `op` is not counted: "set" does not match "set_text".
int count_ops(const std::string& json, const std::string& op) {
  return count_text(json, "[\"" + op + "\",");
}

// A list whose items come from a signal the test holds.
struct ListProps {
  Signal<std::vector<std::string>> items;
  bool operator==(const ListProps&) const = default;
};

// Each item is keyed by its own string and also shows that string as its text, so a node's text
// tells which key it belongs to.
Element KeyedList(const ListProps& p) {
  return h("ul", {}, each(p.items.get(), [](const std::string& k) {
             return keyed(k, h("li", {attr("data-k", k)}, k));
           }));
}

// Turns "abc" into {"a", "b", "c"}; an empty string gives an empty list.
std::vector<std::string> chars(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// Concatenates the text of every `li` in query order; because each item is one character, the
// result compares directly with the case strings.
std::string page_order(TestApp& app) {
  std::string out;
  for (DomNode* li : app.dom().query_all("li")) out += li->text();
  return out;
}

TEST(KeyedChildren, ReorderKeepsEachKeysNodeAndMovesAsLittleAsNeeded) {
  struct Case {
    std::string from, to;
    // An unchanged item that stays in place needs no insert. In "abcd" -> "daxc", `a` and `c` keep
    // their order, so only `d` moves and `x` is added: 2 inserts, while `b` is only removed.
    int inserts;  // items moved or added: inserts into the list
  };
  const Case cases[] = {
      {"abcd", "abcd", 0},  {"abcd", "dabc", 1},     {"abcd", "bcda", 1}, {"abcd", "dcba", 3},
      {"abcd", "acd", 0},   {"abcd", "", 0},         {"", "abc", 3},      {"abcd", "daxc", 2},
      {"abc", "xaybzc", 3}, {"abcdef", "fbcdea", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    Signal<std::vector<std::string>> items(chars(c.from));
    TestApp app(component(KeyedList, ListProps{items}));
    // Records each key's node id before the change, so the checks after settling can tell a reused
    // node from one that was rebuilt.
    std::map<std::string, NodeId> ids;
    for (DomNode* li : app.dom().query_all("li")) ids[li->text()] = li->id;

    // Taken before the update, so the equal-value case can show that no commit was added.
    const std::size_t commits = app.commit_count();
    items.set(chars(c.to));
    app.settle();

    EXPECT_EQ(page_order(app), c.to);
    // Every key that survives must keep the node it had.
    for (DomNode* li : app.dom().query_all("li")) {
      auto old = ids.find(li->text());
      if (old != ids.end()) {
        EXPECT_EQ(li->id, old->second) << "item " << li->text() << " was recreated";
      }
    }
    // Every key that was dropped must have its node gone from the page.
    for (const auto& [k, id] : ids) {
      if (c.to.find(k) == std::string::npos) {
        EXPECT_EQ(app.dom().find(id), nullptr);
      }
    }
    if (c.from == c.to) {
      EXPECT_EQ(app.commit_count(), commits);  // equal value: nothing to send
      continue;
    }
    // Reads only the last commit, the one this update produced.
    const std::string& patch = app.window().commits.back();
    // Counts only inserts whose parent is the list itself, using the `ul` node's id.
    const std::string into_list = "[\"insert\"," + std::to_string(app.get("ul").id) + ",";
    EXPECT_EQ(count_text(patch, into_list), c.inserts) << patch;
    int added = 0, removed = 0;
    // A key counts as added only if the old string lacks it. For "abcd" -> "daxc" that gives 1
    // create, for `x`, and 1 remove, for `b`.
    for (char k : c.to) added += c.from.find(k) == std::string::npos;
    for (char k : c.from) removed += c.to.find(k) == std::string::npos;
    EXPECT_EQ(count_ops(patch, "create"), added) << patch;
    EXPECT_EQ(count_ops(patch, "remove"), removed) << patch;
  }
}

// Only what the page shows and its order are checked; with repeated keys, no node identity is
// asserted.
TEST(KeyedChildren, DuplicateKeysStillShowEveryItem) {
  Signal<std::vector<std::string>> items(std::vector<std::string>{"a", "a", "b"});
  TestApp app(component(KeyedList, ListProps{items}));
  EXPECT_EQ(page_order(app), "aab");
  items.set({"b", "a", "a", "a"});
  app.settle();
  EXPECT_EQ(page_order(app), "baaa");
}

// Rows that are components around components, each showing a tag its own
// signal picks: a row's page node changes without its list rendering again.
struct CellProps {
  std::string name;
  Signal<int> shape;  // 0: nothing, 1: <li>, 2: <p>
  bool operator==(const CellProps&) const = default;
};

// Any shape other than 1 or 2, including 0, renders an empty Element, so that row puts nothing on
// the page.
Element Cell(const CellProps& p) {
  switch (p.shape.get()) {
    case 1:
      return h("li", {}, p.name);
    case 2:
      return h("p", {}, p.name);
    default:
      return Element{};
  }
}

// Adds a second component layer, so the node a row shows sits two components below the keyed
// entry.
Element RowShell(const CellProps& p) { return component(Cell, p); }

struct RowListProps {
  Signal<std::vector<std::string>> order;
  std::map<std::string, Signal<int>> shapes;
  bool operator==(const RowListProps&) const = default;
};

// `at` throws std::out_of_range for a name that has no shape signal, so every name in `order`
// needs an entry in `shapes`.
Element RowList(const RowListProps& p) {
  return h("div", {}, each(p.order.get(), [&](const std::string& name) {
             return keyed(name, component(RowShell, CellProps{name, p.shapes.at(name)}));
           }));
}

TEST(KeyedChildren, RowsWhoseOwnOutputChangedStillMoveAndLeaveWithTheList) {
  // Short keys and keys too long to be kept inline.
  for (const std::string prefix : {"", "a-name-longer-than-any-inline-key/"}) {
    SCOPED_TRACE(prefix);
    // With the long prefix, every key is well over any short inline size, so both key storage
    // paths are covered.
    const std::vector<std::string> names = {prefix + "a", prefix + "b", prefix + "c", prefix + "d"};
    std::map<std::string, Signal<int>> shapes;
    for (const auto& n : names) shapes.emplace(n, Signal<int>(1));
    Signal<std::vector<std::string>> order(names);
    TestApp app(component(RowList, RowListProps{order, shapes}));
    // Each child of the outer div is written as tag:text with the prefix removed, so both prefix
    // runs expect the same strings.
    auto shown = [&] {
      std::string out;
      for (DomNode* n : app.get("div").children)
        out += n->tag + ":" + n->text().substr(prefix.size()) + " ";
      return out;
    };
    ASSERT_EQ(shown(), "li:a li:b li:c li:d ");

    // Each row changes on its own: b to another tag, c to nothing and back.
    shapes.at(names[1]).set(2);
    // Row c drops to nothing while it still has its keyed slot; the list itself does not render
    // again.
    shapes.at(names[2]).set(0);
    app.settle();
    EXPECT_EQ(shown(), "li:a p:b li:d ");
    // Row c comes back as a `p` and must land between b and d, not at the end.
    shapes.at(names[2]).set(2);
    app.settle();
    EXPECT_EQ(shown(), "li:a p:b p:c li:d ");

    // Then the list moves them and drops one.
    order.set({names[2], names[0], names[1]});
    app.settle();
    EXPECT_EQ(shown(), "p:c li:a p:b ");
    // A row's shape and the list order change in the same settle.
    shapes.at(names[1]).set(1);
    order.set({names[1], names[2]});
    app.settle();
    EXPECT_EQ(shown(), "li:b p:c ");
  }
}

struct FormProps {
  Signal<bool> show_note;
  bool operator==(const FormProps&) const = default;
};

// Both conditional children always take a slot, an empty Element when hidden, so the input stays
// the second entry among the div's children in every render.
Element Form(const FormProps& p) {
  return h("div", {}, p.show_note.get() ? h("p", {cls("note")}, "careful") : Element{},
           h("input", {attr("type", "text")}),
           p.show_note.get() ? Element{} : h("span", {cls("tail")}, "end"));
}

TEST(UnkeyedChildren, AChildThatComesAndGoesLeavesItsSiblingsInPlace) {
  Signal<bool> show(false);
  TestApp app(component(Form, FormProps{show}));
  // The input's id must stay the same across both toggles, which shows it was never recreated.
  const NodeId input = app.get("input").id;
  EXPECT_EQ(app.dom().html(), "<div><input type=\"text\"><span class=\"tail\">end</span></div>");

  show.set(true);
  app.settle();
  EXPECT_EQ(app.get("input").id, input);
  EXPECT_EQ(app.dom().html(), "<div><p class=\"note\">careful</p><input type=\"text\"></div>");

  show.set(false);
  app.settle();
  EXPECT_EQ(app.get("input").id, input);
  EXPECT_EQ(app.dom().html(), "<div><input type=\"text\"><span class=\"tail\">end</span></div>");
}

struct TextProps {
  std::string text;
  std::string html;
  bool operator==(const TextProps&) const = default;
};

// The same text goes into an attribute and a text child; only the inner `div` takes markup,
// through inner_html.
Element Texty(const TextProps& p) {
  return h("div", {attr("title", p.text)}, h("span", {cls("plain")}, p.text),
           h("div", {cls("code"), inner_html(p.html)}));
}

TEST(Text, IsAlwaysEscapedAndMarkupOnlyComesThroughInnerHtml) {
  // Holds a tag, double and single quotes and an ampersand, the characters that escaping has to
  // handle.
  const std::string nasty = "<b onclick=\"x()\">bold</b> & 'q'";
  TestApp app(component(Texty, TextProps{nasty, "<span class=\"kw\">if</span> a &lt; b"}));

  // No `b` element exists, so the markup inside the text was never parsed.
  EXPECT_EQ(app.dom().query("b"), nullptr);
  EXPECT_EQ(app.get("span.plain").text(), nasty);
  // The page parsed the inner_html markup: its text reads the decoded `<` and leaves out the span
  // tags.
  EXPECT_EQ(app.get("div.code").text(), "if a < b");
  EXPECT_EQ(*app.get("div.code").inner_html, "<span class=\"kw\">if</span> a &lt; b");
  // In an attribute, double quotes become &quot;; in text they stay. `<`, `>` and `&` are escaped
  // in both places, and apostrophes in neither.
  EXPECT_EQ(app.dom().html(),
            "<div title=\"&lt;b onclick=&quot;x()&quot;&gt;bold&lt;/b&gt; &amp; 'q'\">"
            "<span class=\"plain\">&lt;b onclick=\"x()\"&gt;bold&lt;/b&gt; &amp; 'q'</span>"
            "<div class=\"code\"><span class=\"kw\">if</span> a &lt; b</div></div>");
  // Only the element that asked for it gets set_html.
  EXPECT_EQ(count_ops(app.window().commits.front(), "set_html"), 1);
}

TEST(Text, InvalidUtf8AndControlCharactersStillMakeAValidPatchList) {
  // The string holds a byte that is invalid UTF-8, a control byte, a newline and U+2028.
  TestApp app(component(Texty, TextProps{std::string("a\xff\x01\n\xe2\x80\xa8z"), ""}));
  // The invalid byte becomes U+FFFD (EF BF BD); the control byte, the newline and U+2028 reach the
  // page unchanged.
  EXPECT_EQ(app.get("span.plain").text(), "a\xEF\xBF\xBD\x01\n\xe2\x80\xa8z");
  EXPECT_NE(app.window().commits.front().find("\\u0001\\n\\u2028"), std::string::npos);
}

struct LogProps {
  Signal<std::string> text;
  bool operator==(const LogProps&) const = default;
};

Element Log(const LogProps& p) { return h("pre", {}, p.text.get()); }

std::string lines_from(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "line " + std::to_string(i) + " of the log\n";
  return out;
}

// One element placed twice is copied: each copy keeps the controlled state
// and markup, and the original stays whole.
struct NoProps {
  bool operator==(const NoProps&) const = default;
};

Element Copies(const NoProps&) {
  const Element field = h("input", {value("typed"), checked(true)});
  const Element code = h("div", {cls("code"), inner_html("<i>x</i>")});
  // `field` appears three times and `code` twice, so the page must end up with three inputs and
  // two code divs.
  return h("div", {}, field, field, code, code, field);
}

TEST(Text, CopiedElementsKeepValueCheckedAndInnerHtml) {
  TestApp app(component(Copies, NoProps{}));
  const auto inputs = app.dom().query_all("input");
  ASSERT_EQ(inputs.size(), 3u);
  for (DomNode* in : inputs) {
    EXPECT_EQ(in->value, "typed");
    EXPECT_TRUE(in->checked);
  }
  const auto codes = app.dom().query_all("div.code");
  ASSERT_EQ(codes.size(), 2u);
  for (DomNode* c : codes) EXPECT_EQ(c->inner_html, "<i>x</i>");
}

TEST(Text, ALongTextThatGrowsOrLosesItsHeadSendsOnlyTheDifference) {
  const std::string head = lines_from(0, 100);  // about 1.7 KB
  const std::string more = lines_from(100, 3);
  // Two-byte, three-byte and four-byte characters: the page counts what is
  // dropped in UTF-16 units (1, 1 and 2).
  const std::string wide = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
  // 200 lines of 10 bytes each; dropping the first 50 bytes removes exactly five whole lines,
  // which is the 50 in the expected op.
  const std::string repeated = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "same line\n";
    return s;
  }();
  struct Case {
    const char* name;
    std::string from, to;
    std::string op;  // the one operation sent, text cut to its start
  };
  // In append_text, the third field is how many UTF-16 units are cut from the front of node 2's
  // text before the rest is appended. Dropping the first line cuts 18, and the wide line cuts
  // 1+1+2 plus its newline, which is 5.
  const Case cases[] = {
      {"grows at its end", head, head + more, "[\"append_text\",2,0,\"line 100 of"},
      {"loses its first line and grows", head, head.substr(head.find('\n') + 1) + more,
       "[\"append_text\",2,18,\"line 100 of"},
      {"loses wide characters", wide + head, head + more, "[\"append_text\",2,5,\"line 100 of"},
      {"repeated lines lose some and grow", repeated, repeated.substr(50) + "tail\n",
       "[\"append_text\",2,50,\"tail"},
      {"a short text is sent whole", "abc", "abcd", "[\"set_text\",2,\"abcd"},
      {"another long text is sent whole", head, more + head, "[\"set_text\",2,\"line 100 of"},
      {"a text that shrank is sent whole", head + more, head, "[\"set_text\",2,\"line 0 of"},
      {"bad bytes in the old text send it whole", "\xFF" + head, "\xFF" + head + more,
       "[\"set_text\",2,\"\xEF\xBF\xBDline 0 of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal<std::string> text(c.from);
    TestApp app(component(Log, LogProps{text}));
    text.set(c.to);
    app.settle();
    const std::string& sent = app.window().commits.back();
    // A commit is a list of ops, so it starts with "[[". The extra character checks that the
    // expected op is the first one.
    EXPECT_EQ(sent.substr(0, c.op.size() + 1), "[" + c.op);
    // Exactly one op opening appears, so nothing is sent besides the single text operation.
    EXPECT_EQ(count_text(sent, "[\""), 1);
    // Whatever op was sent, the page text must equal the new text with bad bytes replaced.
    EXPECT_EQ(app.get("pre").text(), quenlith::base::lossy_utf8(c.to));
  }
}

struct SwapProps {
  Signal<int> mode;
  bool operator==(const SwapProps&) const = default;
};

// Every mode renders the same tag and class, and swaps between markup given by inner_html and a
// real child element.
Element Swapper(const SwapProps& p) {
  switch (p.mode.get()) {
    case 0:
      return h("div", {cls("diff-code"), inner_html("<i>x</i>")});
    case 1:
      return h("div", {cls("diff-code")}, h("b", {}, "y"));
    default:
      return h("div", {cls("diff-code"), inner_html("<i>z</i>")});
  }
}

TEST(Text, InnerHtmlAndChildrenTakeTurnsOnOneElement) {
  Signal<int> mode(0);
  TestApp app(component(Swapper, SwapProps{mode}));
  const NodeId id = app.get("div").id;
  // The repeated 2 covers a render with no change. Every step must keep the same div node.
  for (int m : {1, 2, 2, 0, 1}) {
    mode.set(m);
    app.settle();
    EXPECT_EQ(app.get("div").id, id);
  }
  // After ending on mode 1, only the `b` child remains; none of the earlier inner HTML is left.
  EXPECT_EQ(app.dom().html(), "<div class=\"diff-code\"><b>y</b></div>");
  mode.set(2);
  app.settle();
  EXPECT_EQ(app.dom().html(), "<div class=\"diff-code\"><i>z</i></div>");
}

// The props are ignored. The `svg` subtree is in the SVG namespace until `foreignObject`, whose
// child is HTML again.
Element Drawing(const SwapProps& p) {
  return h("div", {cls("dag-scroll")},
           h("svg", {cls("dag"), attr("viewBox", "0 0 402 190"), attr("width", "402")},
             h("g", {cls("dag-node")}, h("rect", {attr("rx", "8")}),
               h("text", {attr("textAnchor", "middle")}, "a")),
             h("foreignObject", {}, h("div", {cls("inside")}, "html again"))));
}

TEST(Svg, ElementsInsideAnSvgAreCreatedInItsNamespaceWithAttributeCaseKept) {
  TestApp app(component(Drawing, SwapProps{}));
  struct Want {
    const char* selector;
    bool svg;
  };
  for (const Want& w :
       {Want{"div.dag-scroll", false}, Want{"svg", true}, Want{"g", true}, Want{"rect", true},
        Want{"text", true}, Want{"foreignObject", true}, Want{"div.inside", false}}) {
    SCOPED_TRACE(w.selector);
    EXPECT_EQ(app.get(w.selector).svg, w.svg);
  }
  // Mixed-case attribute names reach the page exactly as written.
  EXPECT_EQ(app.get("svg").attr("viewBox"), "0 0 402 190");
  EXPECT_EQ(app.get("text").attr("textAnchor"), "middle");
  EXPECT_NE(app.window().commits.front().find("[\"create_svg\",2,\"svg\","), std::string::npos);
}

struct AttrProps {
  std::string title;
  bool busy = false;
  bool stop = false;
  bool operator==(const AttrProps&) const = default;
};

Element Button(const AttrProps& p) {
  // An empty Attr stands for "no title", and the second class name is empty when not busy, so the
  // first render shows just "btn" and has no title or disabled attribute.
  return h("button",
           {cls("btn", p.busy ? "btn-busy" : ""), p.title.empty() ? Attr{} : attr("title", p.title),
            disabled(p.busy), on_click([] {}, {.stop_propagation = p.stop})},
           p.busy ? "Deleting…" : "Delete");
}

struct Holder {
  Signal<AttrProps> props;
  bool operator==(const Holder&) const = default;
};

// Each new value of the signal renders Button with fresh props, which includes a fresh click
// lambda.
Element Hold(const Holder& h) { return component(Button, h.props.get()); }

TEST(Attributes, OnlyWhatChangedIsSent) {
  Signal<AttrProps> props(AttrProps{"Remove it", false, false});
  TestApp app(component(Hold, Holder{props}));
  EXPECT_EQ(app.dom().html(), "<button class=\"btn\" title=\"Remove it\">Delete</button>");
  const NodeId b = app.get("button").id;
  const NodeId t = app.get("button").children.front()->id;

  props.set(AttrProps{"", true, false});
  app.settle();
  const std::string id = std::to_string(b);
  // The whole commit is compared, which fixes the order: attribute changes first (class, disabled,
  // then removing title), then the new text on the existing text node `t`.
  EXPECT_EQ(app.window().commits.back(),
            "[[\"set_attr\"," + id + ",\"class\",\"btn btn-busy\"],[\"set_attr\"," + id +
                ",\"disabled\",\"\"],[\"remove_attr\"," + id + ",\"title\"],[\"set_text\"," +
                std::to_string(t) + ",\"Deleting…\"]]");

  // A fresh handler each render is not news for the page; new flags are.
  props.set(AttrProps{"", true, true});
  app.settle();
  // Only the flag changed, so the single op re-registers the click listener on the same button,
  // with nothing else sent.
  EXPECT_EQ(app.window().commits.back(), "[[\"listen\"," + id + ",\"click\",1]]");
}

}  // namespace
