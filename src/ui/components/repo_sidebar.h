#pragma once

// The Workspace's left column: the repositories of the window's folder, one
// row each, with what the last probe found or how the selected flow's run in
// that repository stands. It keeps no state of the folder's: each row reads
// its own signal, so a probe result draws that row alone. A long list is
// first drawn a slice a frame, from the top.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/component.h"
#include "runtime/element.h"
#include "services/forge.h"
#include "services/repo_scan.h"
#include "ui/state/repo_probe.h"
#include "ui/state/sidebar_rows.h"

namespace quenlith::ui {

// "running", "needs you", "done", "nothing to do", "failed"; "" for Idle.
const char* run_summary_label(RunSummary s);
// The status word of the dot and the note; "" for Idle.
const char* run_summary_word(RunSummary s);

struct RepoSidebarProps {
  SidebarRows repos;
  // The selected flow's runs, for the repositories that have one; a row
  // without an entry shows its own `run`.
  std::map<std::string, RunSummary> runs;
  std::string folder;
  std::optional<std::string> selected;
  runtime::Callback<std::string> on_select;
  runtime::Callback<> on_recheck;
  runtime::Callback<> on_leave;
  std::uint64_t busy = 0;  // probes still running; not 0 while a re-check is under way
  double width = 224;
  bool scanning = false;  // the folder is still being looked through: no rows yet
  bool operator==(const RepoSidebarProps&) const = default;
};

runtime::Element RepoSidebar(const RepoSidebarProps& props);

// How long the sidebar takes to draw every row of a list of `rows` after its
// first drawing, at one slice a frame of `frame`.
runtime::Millis sidebar_drawing_time(std::size_t rows, runtime::Millis frame);

}  // namespace quenlith::ui
