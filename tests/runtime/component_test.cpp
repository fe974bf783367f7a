// Components, hooks and events on the in-memory DOM: when things render,
// when effects run, what the page sees after an event.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing/test_app.h"

namespace {

using namespace quenlith::runtime;
using quenlith::testing::DomNode;
using quenlith::testing::TestApp;

// Render counts keyed by component and row, shared by every test in this file; each test that
// reads it clears it first, so a count never carries over from an earlier test.
std::map<std::string, int> renders;

// ---- props equality -------------------------------------------------------

struct RowProps {
  // The defaulted operator== below compares all four fields, the callback included. The tests show
  // an equal set of props skips the row's render: a row renders again only when its label, its
  // selection or its callback differs.
  std::string id, label;
  bool selected = false;
  Callback<std::string> on_pick;
  bool operator==(const RowProps&) const = default;
};

// Counts one render per row id. The click handler copies the props, so a click calls whichever
// on_pick this render was given, with this row's id.
Element Row(const RowProps& p) {
  ++renders[p.id];
  return h("div",
           {cls("row", p.selected ? "row-selected" : ""), on_click([p] { p.on_pick(p.id); })},
           p.label);
}

struct TableProps {
  Signal<std::vector<std::string>> labels;
  bool stable_callback = true;
  bool operator==(const TableProps&) const = default;
};

// The row list reads the labels signal and the picked state, so it renders again on a change to
// either. stable_callback chooses between a use_callback callback, which the tests show compares
// equal across renders, and a lambda made anew in each render, which does not.
Element Table(const TableProps& p) {
  ++renders["table"];
  auto picked = use_signal(std::string());
  auto stable = use_callback([=](const std::string& id) { picked.set(id); });
  Callback<std::string> fresh = [=](const std::string& id) { picked.set(id); };
  const auto& labels = p.labels.get();
  std::vector<Element> rows;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Ids r0, r1, ... double as keys and as the counter names in renders. They follow position, so
    // a row keeps its id only while the list keeps its order.
    std::string id = "r" + std::to_string(i);
    rows.push_back(keyed(id, component(Row, RowProps{id, labels[i], picked.get() == id,
                                                     p.stable_callback ? stable : fresh})));
  }
  return h("div", {cls("table")}, std::move(rows));
}

// Three labels, so the first mount renders the table and each row once. Changing label 1 renders
// the table again but only r1, because r0 and r2 receive equal props.
TEST(Props, EqualPropsSkipTheRenderAndOnlyTheChangedRowIsPatched) {
  renders.clear();
  Signal<std::vector<std::string>> labels(std::vector<std::string>{"a", "b", "c"});
  TestApp app(component(Table, TableProps{labels}));
  EXPECT_EQ(renders, (std::map<std::string, int>{{"table", 1}, {"r0", 1}, {"r1", 1}, {"r2", 1}}));

  labels.update([](auto& v) { v[1] = "B"; });
  app.settle();
  EXPECT_EQ(renders, (std::map<std::string, int>{{"table", 2}, {"r0", 1}, {"r1", 2}, {"r2", 1}}));
  // The row div's first child is its text node. The expected commit holds one set_text op on that
  // node's id, so nothing else on the page is patched.
  const NodeId text = app.get_text("div.row", "B").children.front()->id;
  EXPECT_EQ(app.window().commits.back(), "[[\"set_text\"," + std::to_string(text) + ",\"B\"]]");

  // A click goes through the stable callback to the latest render's lambda.
  app.click(app.get_text("div.row", "c"));
  EXPECT_EQ(renders["r2"], 2);
  EXPECT_EQ(renders["r0"], 1);
  EXPECT_TRUE(app.get_text("div.row", "c").has_class("row-selected"));
}

// stable_callback is false here, so each render hands the rows a fresh lambda. Props never compare
// equal, and both rows render again although only row 0's label changed.
TEST(Props, ACallbackMadeInEachRenderRendersEveryChildAgain) {
  renders.clear();
  Signal<std::vector<std::string>> labels(std::vector<std::string>{"a", "b"});
  TestApp app(component(Table, TableProps{labels, false}));
  labels.update([](auto& v) { v[0] = "A"; });
  app.settle();
  EXPECT_EQ(renders["r0"], 2);
  EXPECT_EQ(renders["r1"], 2);
  // Still only the change reaches the page.
  EXPECT_EQ(app.window().commits.back().find("\"b\""), std::string::npos);
}

// A list that renders again meets each row's props from last time at the
// same call: rows that moved, rows with equal props under other keys, and a
// place that now holds another component must all still show their own.
struct CardProps {
  std::string label;
  // Copies of this shared_ptr travel inside the props, so use_count shows how many prop boxes the
  // runtime is still holding.
  std::shared_ptr<int> token;  // counts the boxes that hold these props
  bool operator==(const CardProps&) const = default;
};

Element Card(const CardProps& p) {
  ++renders["card " + p.label];
  return h("li", {cls("card")}, p.label);
}
Element Badge(const CardProps& p) {
  ++renders["badge " + p.label];
  return h("li", {cls("badge")}, p.label);
}

struct DeckRow {
  std::string key, label;
  bool badge = false;
  bool operator==(const DeckRow&) const = default;
};

struct DeckProps {
  Signal<std::vector<DeckRow>> rows;
  std::shared_ptr<int> token;
  bool operator==(const DeckProps&) const = default;
};

// Rows are keyed by DeckRow::key. The component is Badge or Card by the badge flag, so one key can
// be drawn by either component while its props compare equal.
Element Deck(const DeckProps& p) {
  return h("ul", {}, each(p.rows.get(), [&](const DeckRow& r) {
             return keyed(r.key, component(r.badge ? Badge : Card, CardProps{r.label, p.token}));
           }));
}

TEST(Props, RowsMetAgainAtOtherPlacesShowTheirOwnPropsAndLetThemGo) {
  renders.clear();
  auto token = std::make_shared<int>(0);
  Signal<std::vector<DeckRow>> rows(std::vector<DeckRow>{{"a", "x"}, {"b", "y"}, {"c", "y"}});
  auto app = std::make_unique<TestApp>(component(Deck, DeckProps{rows, token}));
  auto shown = [&] {
    std::string out;
    for (DomNode* li : app->dom().query_all("li")) out += li->class_name() + ":" + li->text() + " ";
    return out;
  };
  ASSERT_EQ(shown(), "card:x card:y card:y ");
  const std::map<std::string, int> first{{"card x", 1}, {"card y", 2}};
  EXPECT_EQ(renders, first);

  // Each step sets the whole row list, and renders accumulates across steps. Step 1 adds a key in
  // front, and nothing else renders. Step 2 swaps b and c, whose props are equal, so nothing
  // renders. Step 3 keeps a's props but switches it to Badge, so "badge x" renders once. Step 4
  // drops b and puts label x under the new key z, so "card x" reaches 2.
  struct Step {
    const char* name;
    std::vector<DeckRow> rows;
    std::string want;
    std::map<std::string, int> renders;  // renders so far
  };
  const Step steps[] = {
      {"a row comes first: every other row moves, none renders again",
       {{"n", "new"}, {"a", "x"}, {"b", "y"}, {"c", "y"}},
       "card:new card:x card:y card:y ",
       {{"card new", 1}, {"card x", 1}, {"card y", 2}}},
      {"rows with equal props trade places",
       {{"n", "new"}, {"a", "x"}, {"c", "y"}, {"b", "y"}},
       "card:new card:x card:y card:y ",
       {{"card new", 1}, {"card x", 1}, {"card y", 2}}},
      {"the same props at the same place, drawn by another component",
       {{"n", "new"}, {"a", "x", true}, {"c", "y"}, {"b", "y"}},
       "card:new badge:x card:y card:y ",
       {{"card new", 1}, {"card x", 1}, {"badge x", 1}, {"card y", 2}}},
      {"and back, under another key",
       {{"n", "new"}, {"z", "x"}, {"c", "y"}},
       "card:new card:x card:y ",
       {{"card new", 1}, {"card x", 2}, {"badge x", 1}, {"card y", 2}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    rows.set(step.rows);
    app->settle();
    EXPECT_EQ(shown(), step.want);
    EXPECT_EQ(renders, step.renders);
    // The props of the deck and of each row shown, no more.
    EXPECT_EQ(token.use_count(), 2 + static_cast<long>(step.rows.size()));
  }
  // Destroying the app releases every prop box, leaving only the local token.
  app.reset();
  EXPECT_EQ(token.use_count(), 1);
}

// ---- batching and effects -------------------------------------------------

struct CounterProps {
  std::vector<std::string>* log;
  bool operator==(const CounterProps&) const = default;
};

// Each render logs its count. The first effect has no dependency and logs "mounted" only on the
// first mount. The second effect depends on n, captures n through peek at render time, sets the
// window title and returns a cleanup that logs the same value.
Element Counter(const CounterProps& p) {
  auto n = use_signal(0);
  auto label = use_signal(std::string("n"));
  auto log = p.log;
  log->push_back("render " + std::to_string(n.get()));
  Window& window = use_window();
  use_effect([log] { log->push_back("mounted"); });
  use_effect(n.get(), [log, &window, value = n.peek()] {
    log->push_back("effect " + std::to_string(value));
    window.set_title("n = " + std::to_string(value));
    return [log, value] { log->push_back("cleanup " + std::to_string(value)); };
  });
  // Four writes in one handler: two updates take n from 0 to 2, the label changes, and peek then
  // reads 2, so the set makes 3. All of them make a single render, "render 3", with no render for
  // 1 or 2.
  return h("button", {on_click([=] {
             n.update([](int& v) { ++v; });
             n.update([](int& v) { ++v; });
             label.set("count");
             n.set(n.peek() + 1);
           })},
           label.get() + " " + std::to_string(n.get()));
}

TEST(Batching, WritesInOneTurnMakeOneRenderAndOnePatchListThenEffectsRun) {
  std::vector<std::string> log;
  auto app = std::make_unique<TestApp>(component(Counter, CounterProps{&log}));
  EXPECT_EQ(log, (std::vector<std::string>{"render 0", "mounted", "effect 0"}));
  EXPECT_EQ(app->window().title(), "n = 0");
  const std::size_t commits = app->commit_count();

  log.clear();
  app->click(app->get("button"));
  // The previous effect's cleanup ("cleanup 0") runs before the new effect ("effect 3"). The click
  // adds exactly one commit, and "mounted" is not logged again.
  EXPECT_EQ(log, (std::vector<std::string>{"render 3", "cleanup 0", "effect 3"}));
  EXPECT_EQ(app->commit_count(), commits + 1);
  EXPECT_EQ(app->get("button").text(), "count 3");
  EXPECT_EQ(app->window().titles, (std::vector<std::string>{"n = 0", "n = 3"}));

  log.clear();
  // Unmounting runs the cleanup of the effect still in place, the one that captured 3.
  app.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup 3"}));
}

struct EffectOrderProps {
  quenlith::testing::Dom* dom;
  std::vector<std::string>* seen;
  bool operator==(const EffectOrderProps&) const = default;
};

// The effect reads the DOM to show it runs after its render's commit has reached the page. The
// peek check writes only once, so the second run of the effect does not set the signal again.
Element SeesThePage(const EffectOrderProps& p) {
  auto shown = use_signal(std::string("first"));
  use_effect(shown.get(), [p, shown] {
    // By now the page holds what this render produced.
    p.seen->push_back(p.dom->query("p")->text());
    if (shown.peek() == "first") shown.set("second");
  });
  return h("p", {}, shown.get());
}

TEST(Batching, EffectsRunAfterTheirCommitReachedThePageAndTheirWritesRenderLater) {
  std::vector<std::string> seen;
  quenlith::testing::VirtualScheduler scheduler;
  quenlith::testing::Dom dom;
  quenlith::testing::FakeWindow window(&dom);
  Root root(window, scheduler, component(SeesThePage, EffectOrderProps{&dom, &seen}));
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
  EXPECT_EQ(window.commits.size(), 1u);
  // The effect's write is not rendered inside the first mount. It waits for the scheduler's next
  // ready turn, which gives the second commit.
  scheduler.run_ready();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(window.commits.size(), 2u);
}

// A child that sets its parent's state while the first render mounts it.
struct CorrectsProps {
  Signal<int> count;
  bool operator==(const CorrectsProps&) const = default;
};

// peek lets the child write without reading the signal itself. The write happens during the
// parent's first render, yet the parent's <b> already shows 1 after mount.
Element CorrectsParent(const CorrectsProps& p) {
  if (p.count.peek() == 0) p.count.set(1);
  return h("i", {}, "child");
}

Element ShowsCount(const CorrectsProps& p) {
  return h("div", {}, h("b", {}, std::to_string(p.count.get())),
           component(CorrectsParent, CorrectsProps{p.count}));
}

TEST(Batching, AWriteDuringTheFirstMountRendersItsReaderAndLaterWritesStillDo) {
  Signal<int> count(0);
  TestApp app(component(ShowsCount, CorrectsProps{count}));
  EXPECT_EQ(app.get("b").text(), "1");
  count.set(5);
  app.settle();
  EXPECT_EQ(app.get("b").text(), "5");
}

struct EqualSetProps {
  Signal<int> value;
  bool operator==(const EqualSetProps&) const = default;
};

// Counts renders of a component that reads the signal with get.
Element ShowsValue(const EqualSetProps& p) {
  ++renders["value"];
  return h("span", {}, std::to_string(p.value.get()));
}

TEST(Batching, SettingAnEqualValueWakesNoOneButUpdateAlwaysDoes) {
  renders.clear();
  Signal<int> value(4);
  TestApp app(component(ShowsValue, EqualSetProps{value}));
  // Setting the value it already holds wakes no reader, so the count stays at 1.
  value.set(4);
  app.settle();
  EXPECT_EQ(renders["value"], 1);
  // peek neither subscribes nor wakes anyone.
  value.peek();
  app.settle();
  EXPECT_EQ(renders["value"], 1);
  // update wakes the readers even though the lambda changes nothing, so the count reaches 2.
  value.update([](int&) {});
  app.settle();
  EXPECT_EQ(renders["value"], 2);
}

// One row per result, each reading its own signal, as the sidebar's rows do.
struct StatusRowProps {
  Signal<std::string> status;
  bool operator==(const StatusRowProps&) const = default;
};

Element StatusRow(const StatusRowProps& p) {
  ++renders["status row"];
  return h("li", {}, p.status.get());
}

struct StatusListProps {
  std::vector<Signal<std::string>> rows;
  bool operator==(const StatusListProps&) const = default;
};

// The list only copies the signals into child props and never calls get on them, so a row's change
// renders that row alone, not the list.
Element StatusList(const StatusListProps& p) {
  std::vector<Element> rows;
  for (const auto& s : p.rows) rows.push_back(component(StatusRow, StatusRowProps{s}));
  return h("ul", {}, std::move(rows));
}

TEST(Batching, ResultsArrivingWithinAFrameReachThePageAsOnePassAndOnePatchList) {
  renders.clear();
  quenlith::testing::VirtualScheduler scheduler;
  // A 16 ms frame: writes that land while a frame is pending are held and committed together at
  // its end.
  scheduler.set_frame(Millis(16));
  quenlith::testing::Dom dom;
  quenlith::testing::FakeWindow window(&dom);
  std::vector<Signal<std::string>> rows;
  for (int i = 0; i < 300; ++i) rows.emplace_back(std::string("…"));
  Root root(window, scheduler, component(StatusList, StatusListProps{rows}));
  ASSERT_EQ(window.commits.size(), 1u);
  const auto shown = [&](std::size_t i) { return dom.query_all("li").at(i)->text(); };

  // Results from the workers, each in a turn of its own as the workers'
  // posts arrive, all within one frame: one pass, one patch list, each row
  // rendered once.
  renders.clear();
  // One hundred posts, each run in its own ready turn with no time passing. None of them commits
  // until the 16 ms advance, which sends one commit and renders each changed row once.
  for (int i = 0; i < 100; ++i) {
    scheduler.post([&rows, i] { rows[i].set("clean"); });
    scheduler.run_ready();
  }
  EXPECT_EQ(window.commits.size(), 1u) << "a result went to the page before its frame";
  scheduler.advance(Millis(16));
  EXPECT_EQ(window.commits.size(), 2u);
  EXPECT_EQ(renders["status row"], 100);
  EXPECT_EQ(shown(0), "clean");
  EXPECT_EQ(shown(99), "clean");
  EXPECT_EQ(shown(100), "…");

  // Results that trickle in, one every 2 ms for 96 ms: never two patch
  // lists within a frame, and none is kept back longer than a frame.
  std::vector<Millis> sent;
  std::size_t seen = window.commits.size();
  // 48 writes 2 ms apart span 96 ms. The time of each new commit is recorded to check the spacing
  // between commits below.
  for (int i = 100; i < 148; ++i) {
    scheduler.post([&rows, i] { rows[i].set("uncommitted"); });
    scheduler.advance(Millis(2));
    if (window.commits.size() != seen) {
      seen = window.commits.size();
      sent.push_back(scheduler.now());
    }
  }
  scheduler.advance(Millis(16));
  EXPECT_EQ(shown(147), "uncommitted");
  ASSERT_GE(sent.size(), 2u);
  // Consecutive commits are at least a frame apart, and after a last 16 ms wait at most one more
  // commit follows, so no write is held back beyond a frame.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], Millis(16)) << "two patch lists within one frame";
  }
  EXPECT_LE(window.commits.size(), seen + 1);

  // Once the frames have ended, a change (a click, say) goes out at once.
  scheduler.advance(Millis(100));
  const std::size_t before = window.commits.size();
  rows[299].set("clicked");
  scheduler.run_ready();
  EXPECT_EQ(window.commits.size(), before + 1);
  EXPECT_EQ(shown(299), "clicked");
}

// ---- controlled inputs and listener flags ---------------------------------

struct ToggleProps {
  Signal<bool> on;
  bool accept = true;
  bool operator==(const ToggleProps&) const = default;
};

// The checkbox is controlled: checked comes from the state, and the handler writes e.checked back
// only when accept is set.
Element Toggle(const ToggleProps& p) {
  return h(
      "label", {cls("item")},
      h("input", {attr("type", "checkbox"), checked(p.on.get()), on_change([p](const Event& e) {
                    if (p.accept) p.on.set(e.checked);
                  })}),
      "include");
}

TEST(ControlledInputs, ACheckboxFollowsTheStateWhetherTheHandlerTakesTheChangeOrNot) {
  struct Case {
    bool accept;
    bool state_after, page_after;
  };
  // With a refusing handler the state stays false and the page's box is set back to false as well:
  // the page shows the state, not the click.
  for (const Case& c : {Case{true, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(c.accept ? "accepting handler" : "refusing handler");
    Signal<bool> on(false);
    TestApp app(component(Toggle, ToggleProps{on, c.accept}));
    DomNode& box = app.get("input[type=checkbox]");
    EXPECT_FALSE(box.checked);
    app.toggle(box);
    EXPECT_EQ(on.peek(), c.state_after);
    EXPECT_EQ(app.get("input").checked, c.page_after);
  }
}

struct FieldProps {
  Signal<std::string> text;
  bool operator==(const FieldProps&) const = default;
};

// The handler upper-cases the typed text. Texts longer than 5 characters leave the state
// unchanged, and the field is then set back to the state.
Element UpperField(const FieldProps& p) {
  return h("input", {value(p.text.get()), on_input([p](const Event& e) {
                       std::string up;
                       for (char c : e.value) up += static_cast<char>(std::toupper(c));
                       if (up.size() <= 5) p.text.set(up);  // longer texts are refused
                     })});
}

TEST(ControlledInputs, TheFieldShowsTheStateAfterEveryInputEvent) {
  Signal<std::string> text(std::string("ab"));
  TestApp app(component(UpperField, FieldProps{text}));
  EXPECT_EQ(app.get("input").value, "ab");
  struct Step {
    const char* typed;
    const char* shown;
  };
  // "ABCDEFG" upper-cases to 7 characters and is refused, so the field returns to "ABCD". The
  // empty string is accepted.
  for (const Step& s :
       {Step{"abc", "ABC"}, Step{"ABCD", "ABCD"}, Step{"ABCDEFG", "ABCD"}, Step{"", ""}}) {
    app.input(app.get("input"), s.typed);
    EXPECT_EQ(app.get("input").value, s.shown) << "typed " << s.typed;
    EXPECT_EQ(text.peek(), s.shown);
  }
}

Element PlainField(const FieldProps& p) {
  return h("input", {value(p.text.get()), on_input([p](const Event& e) { p.text.set(e.value); })});
}

// Keys typed faster than the round trip: the runtime answers each input with
// the state, and an answer to an older key must not undo the newer ones.
TEST(ControlledInputs, AnAnswerToAnOlderKeyKeepsWhatWasTypedSince) {
  Signal<std::string> text{std::string()};
  TestApp app(component(PlainField, FieldProps{text}));
  DomNode& field = app.get("input");
  const std::string id = std::to_string(field.id);
  // Three inputs reach the page before the runtime hears any of them. hear_next then delivers them
  // one at a time, oldest first.
  for (const char* typed : {"a", "ab", "abc"}) app.input_unheard(field, typed);

  app.hear_next();
  EXPECT_EQ(text.peek(), "a");
  // The answer names the event it answers.
  EXPECT_NE(app.window().commits.back().find("[\"set_prop\"," + id + ",\"value\",\"a\",1]"),
            std::string::npos);
  // The answer to "a" does not overwrite "abc", which the page already holds from the later keys.
  EXPECT_EQ(field.value, "abc");
  app.hear_next();
  EXPECT_EQ(field.value, "abc");
  app.hear_next();
  EXPECT_EQ(text.peek(), "abc");
  EXPECT_EQ(field.value, "abc");

  // With nothing on its way, the state shows again.
  text.set("reset");
  app.settle();
  EXPECT_EQ(field.value, "reset");
  // A change made with no input pending reaches the page. Its set_prop carries 3, the count of
  // input events heard so far, where the answer to the first input carried 1.
  EXPECT_EQ(app.window().commits.back(), "[[\"set_prop\"," + id + ",\"value\",\"reset\",3]]");
}

struct ModalProps {
  std::vector<std::string>* clicks;
  bool stop = true;
  bool operator==(const ModalProps&) const = default;
};

// The box's click listener stops propagation when p.stop is set. The link's listener asks for
// prevent_default and does nothing else.
Element Modal(const ModalProps& p) {
  auto clicks = p.clicks;
  return h("div", {cls("modal-backdrop"), on_click([clicks] { clicks->push_back("backdrop"); })},
           h("div", {cls("modal"), on_click([] {}, {.stop_propagation = p.stop})},
             h("button", {cls("btn"), on_click([clicks] { clicks->push_back("button"); })}, "Save"),
             h("a", {attr("href", "#"), on("click", [] {}, {.prevent_default = true})}, "help")));
}

TEST(Listeners, StopPropagationKeepsAClickInsideTheBoxFromTheBackdrop) {
  struct Case {
    bool stop;
    std::vector<std::string> inside_box, on_button;
  };
  const Case cases[] = {
      {true, {}, {"button"}},
      {false, {"backdrop"}, {"button", "backdrop"}},
  };
  // With stopping, a click on the box or the button never reaches the backdrop. Without it, both
  // bubble to the backdrop, after the button's own listener. A click on the backdrop itself is
  // heard either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop ? "stopping" : "not stopping");
    std::vector<std::string> clicks;
    TestApp app(component(Modal, ModalProps{&clicks, c.stop}));
    EXPECT_EQ(app.get("div.modal").listeners.at("click").stop_propagation, c.stop);
    app.click(app.get("div.modal"));
    EXPECT_EQ(clicks, c.inside_box);
    clicks.clear();
    app.click(app.get("button"));
    EXPECT_EQ(clicks, c.on_button);
    clicks.clear();
    app.click(app.get("div.modal-backdrop"));
    EXPECT_EQ(clicks, std::vector<std::string>{"backdrop"});
  }
}

TEST(Listeners, PreventDefaultIsThePagesToApplyAndUnknownIdsAreIgnored) {
  std::vector<std::string> clicks;
  TestApp app(component(Modal, ModalProps{&clicks}));
  // click returns whether the default was prevented: true for the link, false for the button. The
  // listen op for the link carries its flags, so the page can apply the prevent_default itself.
  EXPECT_TRUE(app.click(app.get("a")));
  EXPECT_FALSE(app.click(app.get("button")));
  EXPECT_NE(app.window().commits.front().find("[\"listen\"," + std::to_string(app.get("a").id) +
                                              ",\"click\",2]"),
            std::string::npos);

  // An unknown id is ignored. A message without an id returns false, while one with an id returns
  // true even though no listener matches, and the click log still holds only the button.
  app.root().dispatch(987654, Event{.type = "click"});
  EXPECT_FALSE(app.root().dispatch_message("{\"type\":\"click\"}"));
  EXPECT_TRUE(app.root().dispatch_message("{\"id\":987654,\"type\":\"click\"}"));
  EXPECT_EQ(clicks, std::vector<std::string>{"button"});
}

struct ArmedProps {
  Signal<bool> armed;
  std::vector<std::string>* clicks;
  bool operator==(const ArmedProps&) const = default;
};

Element Armed(const ArmedProps& p) {
  auto clicks = p.clicks;
  // Without armed the button has no listener, so a click changes nothing until a render adds one.
  if (!p.armed.get()) return h("button", {cls("btn")}, "Go");
  return h("button", {cls("btn"), on_click([clicks] { clicks->push_back("go"); })}, "Go");
}

TEST(Listeners, AListenerALaterRenderAddsIsHeardAndOneItDropsIsNot) {
  std::vector<std::string> clicks;
  Signal<bool> armed(false);
  TestApp app(component(Armed, ArmedProps{armed, &clicks}));
  app.click(app.get("button"));
  EXPECT_TRUE(clicks.empty());

  armed.set(true);
  app.settle();
  app.click(app.get("button"));
  app.click(app.get("button"));  // kept by a render that changes nothing
  EXPECT_EQ(clicks, (std::vector<std::string>{"go", "go"}));

  armed.set(false);
  app.settle();
  // After the render that dropped the listener, a click dispatched for the button's id reaches no
  // handler, so the count stays at 2.
  app.root().dispatch(app.get("button").id, Event{.type = "click"});  // sent late by the page
  EXPECT_EQ(clicks.size(), 2u);
}

// ---- components on their own ----------------------------------------------

struct BannerProps {
  Signal<bool> show;
  bool operator==(const BannerProps&) const = default;
};

Element Banner(const BannerProps& p) {
  // An empty Element renders nothing, yet the banner still takes its place between the h1 and the
  // body when it appears.
  if (!p.show.get()) return Element{};
  return h("div", {cls("banner")}, "heads up");
}

Element Inner(const BannerProps& p) { return component(Banner, p); }

struct PageProps {
  Signal<bool> show;
  Signal<bool> swap;
  bool operator==(const PageProps&) const = default;
};

Element Page(const PageProps& p) {
  return h("main", {}, h("h1", {}, "Title"), component(Inner, BannerProps{p.show}),
           p.swap.get() ? h("section", {}, "body") : h("div", {cls("body")}, "body"),
           h("footer", {}, "end"));
}

TEST(Components, AComponentThatAppearsOnItsOwnTakesItsPlaceAmongItsSiblings) {
  Signal<bool> show(false), swap(false);
  TestApp app(component(Page, PageProps{show, swap}));
  EXPECT_EQ(app.dom().html(),
            "<main><h1>Title</h1><div class=\"body\">body</div><footer>end</footer></main>");
  show.set(true);
  app.settle();
  EXPECT_EQ(app.dom().html(),
            "<main><h1>Title</h1><div class=\"banner\">heads up</div><div class=\"body\">body</div>"
            "<footer>end</footer></main>");
  show.set(false);
  swap.set(true);
  app.settle();
  // Replacing the body div with a section leaves the banner's slot in place, so the banner shown
  // again lands before the section.
  EXPECT_EQ(app.dom().html(),
            "<main><h1>Title</h1><section>body</section><footer>end</footer></main>");
  show.set(true);
  app.settle();
  EXPECT_EQ(app.dom().html(),
            "<main><h1>Title</h1><div class=\"banner\">heads up</div><section>body</section>"
            "<footer>end</footer></main>");
}

struct ThemeProps {
  bool operator==(const ThemeProps&) const = default;
};

Element ThemeLabel(const ThemeProps&) {
  auto light = use_context<Signal<bool>>();
  // The label names the theme a click switches to: "Dark" while light is true.
  return h("span", {cls("theme")}, light.get() ? "Dark" : "Light");
}

Element ThemeMiddle(const ThemeProps&) {
  ++renders["middle"];
  return h("div", {}, component(ThemeLabel, ThemeProps{}));
}

// The root owns the signal and provides it as context. The memo reruns only when light.get()
// changes, and returns the count of its runs so far.
Element ThemeRoot(const ThemeProps&) {
  auto light = use_signal(true);
  provide_context(light);
  const int& memo_runs = use_memo(light.get(), [] { return ++renders["memo"]; });
  return h("div", {},
           h("button", {on_click([light] { light.update([](bool& v) { v = !v; }); })}, "toggle"),
           h("i", {}, std::to_string(memo_runs)), component(ThemeMiddle, ThemeProps{}));
}

TEST(Hooks, ContextReadersFollowTheSignalWhileComponentsBetweenStayPut) {
  renders.clear();
  TestApp app(component(ThemeRoot, ThemeProps{}));
  EXPECT_EQ(app.get("span.theme").text(), "Dark");
  for (const char* want : {"Light", "Dark", "Light"}) {
    app.click(app.get("button"));
    EXPECT_EQ(app.get("span.theme").text(), want);
  }
  // Only the label reads the context, so the middle component rendered once. The memo ran 4 times:
  // once at mount and once for each of the three toggles.
  EXPECT_EQ(renders["middle"], 1);
  EXPECT_EQ(renders["memo"], 4);  // the first render and each change of its dependency
}

struct MisuseProps {
  Signal<bool> extra;
  bool operator==(const MisuseProps&) const = default;
};

Element Misuse(const MisuseProps& p) {
  // The number of hook calls depends on state, so the second render calls them in a different
  // order from the first.
  if (p.extra.get()) use_signal(1);
  use_signal(std::string());
  return Element{};
}

// The order check ends the process, so the whole setup runs inside EXPECT_DEATH, which matches the
// message.
TEST(HooksDeathTest, HooksCalledInAnotherOrderEndTheProgramWithAMessage) {
  EXPECT_DEATH(
      {
        Signal<bool> extra(false);
        TestApp app(component(Misuse, MisuseProps{extra}));
        extra.set(true);
        app.settle();
      },
      "hooks were called in a different order");
}

}  // namespace
