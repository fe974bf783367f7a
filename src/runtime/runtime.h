#pragma once

// The reactive component runtime: the interface is a tree of components that
// describe elements; the runtime keeps the page in step with it.
//
//   #include "runtime/runtime.h"
//   using namespace quenlith::runtime;
//
//   struct CardProps {
//     std::string id, title;
//     bool selected = false;
//     Callback<std::string> on_select;  // compared by identity
//     bool operator==(const CardProps&) const = default;
//   };
//
//   Element Card(const CardProps& p) {
//     return h("div", {cls("card", p.selected ? "card-selected" : ""),
//                      on_click([p] { p.on_select(p.id); })},
//              h("span", {cls("card-title")}, p.title));
//   }
//
//   struct ListProps {
//     std::vector<std::string> repos;
//     bool operator==(const ListProps&) const = default;
//   };
//
//   Element RepoList(const ListProps& p) {
//     auto selected = use_signal(std::string());
//     auto statuses = use_signal(std::map<std::string, std::string>{});
//     auto pick = use_callback([=](const std::string& id) { selected.set(id); });
//     use_task([=]() -> Task<> {                    // once, owned by this component
//       for (const auto& repo : p.repos) {
//         auto job = [repo] { return probe(repo); };
//         auto s = co_await background(job);                             // on a worker
//         statuses.update([&](auto& m) { m[repo] = s; });                 // interface thread
//       }
//     });
//     return h("div", {cls("list")}, each(p.repos, [&](const std::string& repo) {
//       return keyed(repo, component(Card, CardProps{repo, repo, selected.get() == repo, pick}));
//     }));
//   }
//
//   Root root(window, scheduler, component(RepoList, ListProps{{"a", "b"}}));
//
// The pieces, one header each:
//   element.h    h(), text(), keyed(), each(), cls(), attr(), value(), checked(),
//                inner_html(), on()/on_click()/on_input()/on_change(), Event
//   signal.h     Signal<T>: get() tracks, peek() does not, set()/update() write
//   component.h  component(), Callback, hooks: use_signal, use_memo, use_effect,
//                use_task, use_spawn, use_callback, provide_context/use_context,
//                use_window
//   task.h       Task<T>, background(fn), sleep(ms), post_to_ui(fn)
//   scheduler.h  Scheduler: the interface thread, the worker pool and timers
//   window.h     Window: patches, title, scripts, further windows, links
//   patch.h      the patch list and event message formats
//   root.h       Root: one window's tree
//
// Threads: everything here runs on the interface thread, except the function
// given to background() (a worker) and the callable made by post_to_ui()
// (any thread). Renders are batched: writes in one turn of the loop lead to
// at most one render pass, whose changes reach the page as one patch list;
// effects run after it.

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/patch.h"
#include "runtime/root.h"
#include "runtime/scheduler.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/window.h"
