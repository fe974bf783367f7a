#pragma once

// One pull request as a card: number, title, size, commits, checks and a
// link that opens it in the browser. ForgeIcon is in forge_icon.h.

#include "runtime/component.h"
#include "runtime/element.h"
#include "services/probe.h"

namespace quenlith::ui {

struct PrCardProps {
  services::PrSummary pr;
  bool operator==(const PrCardProps&) const = default;
};

runtime::Element PrCard(const PrCardProps& props);

// "checks passing" / "checks failing" / "checks running" / "checks not read".
const char* checks_label(services::ChecksState checks);
// The status word of the checks: "done", "failed", "running", "skipped".
const char* checks_word(services::ChecksState checks);

}  // namespace quenlith::ui
