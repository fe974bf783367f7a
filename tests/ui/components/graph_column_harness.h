#pragma once

// Mounts parts of the graph column over a Workspace state that the test can
// read and write directly: the state is made on the first render with the
// mounted component's task owner, and the component draws whatever `draw`
// returns from it, so every signal that `draw` reads re-renders it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/testing/test_app.h"
#include "ui/run_harness.h"
#include "ui/state/workspace_state.h"

namespace quenlith::testing {

struct GraphColumnFixture {
  std::vector<services::RepoEntry> repos;
  std::vector<flow::FlowDef> book;
  std::function<runtime::Element(const ui::WorkspaceState&)> draw;
  std::shared_ptr<ScriptedExecutor> exec = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
  std::optional<ui::WorkspaceState> ws;
};

struct GraphColumnProps {
  std::shared_ptr<GraphColumnFixture> fx;
  bool operator==(const GraphColumnProps&) const = default;
};

inline runtime::Element GraphColumnHost(const GraphColumnProps& p) {
  if (!p.fx->ws) {
    ui::RunServices services;
    services.run_step = [exec = p.fx->exec](const flow::RunNode& node, const std::string& repo,
                                            const services::LlmConfig& llm,
                                            const flow::RunState& state,
                                            const flow::OutputSink& sink) {
      return (*exec)(node, repo, llm, state, sink);
    };
    services.probe = [probes = p.fx->probes](const std::string& repo) { return (*probes)(repo); };
    services.window_in_front = [] { return true; };
    services.show_notification = [](const std::string&, const std::string&) {};
    p.fx->ws =
        ui::make_workspace_state(p.fx->repos, p.fx->book, runtime::Signal<services::LlmConfig>(),
                                 runtime::use_spawn(), std::move(services));
  }
  return p.fx->draw(*p.fx->ws);
}

// A mounted graph-column part; `ws()` is the state it draws.
class GraphColumn {
 public:
  GraphColumn(std::vector<services::RepoEntry> repos, std::vector<flow::FlowDef> book,
              std::function<runtime::Element(const ui::WorkspaceState&)> draw)
      : fx_(std::make_shared<GraphColumnFixture>(
            GraphColumnFixture{std::move(repos), std::move(book), std::move(draw)})),
        app_(runtime::component(GraphColumnHost, GraphColumnProps{fx_})) {}

  const ui::WorkspaceState& ws() { return *fx_->ws; }
  TestApp& app() { return app_; }
  GraphColumnFixture& fixture() { return *fx_; }

 private:
  std::shared_ptr<GraphColumnFixture> fx_;
  TestApp app_;
};

}  // namespace quenlith::testing
