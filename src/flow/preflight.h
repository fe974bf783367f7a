#pragma once

// Preflight: what every run depends on, checked before the repository is
// touched. The remote and its forge, the base branch, the forge's tool and
// the user's sign-in, and the model. The step body run_preflight is declared
// in executor.h; it only reads, and the fixes it offers run only when the
// user starts them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/step_types.h"
#include "services/forge.h"

namespace quenlith::flow {

// The result of one tool check.
struct PreflightCheck {
  std::string label;   // e.g. "gh auth"
  std::string detail;  // what was found, or what is wrong and how to fix it
  std::optional<Remedy> remedy;
  bool ok = false;
  bool operator==(const PreflightCheck&) const = default;
};

PreflightCheck check_passed(const std::string& label, const std::string& detail);
PreflightCheck check_failed(const std::string& label, const std::string& detail);
PreflightCheck check_failed_with_remedy(const std::string& label, const std::string& detail,
                                        const Remedy& remedy);

// "ok  " or "FAIL", two spaces, the label padded to 24 characters, a space,
// the detail and "\n". A longer label is written whole.
std::string preflight_line(bool ok, std::string_view label, std::string_view detail);

// The checks of the forge's command-line tool and the user's sign-in, in the
// order they ran. `repo` is only used by the Azure DevOps project check; the
// other commands start in no folder or in the application's own. `origin` is
// the remote's address: the gh sign-in is checked for its host, and it is
// named when an unsupported forge has no host (a local path).
std::vector<PreflightCheck> forge_tool_checks(const services::Forge& forge, const std::string& repo,
                                              std::string_view origin = {});

}  // namespace quenlith::flow
