#pragma once

// The "Model provider" dialog: edits the window's model settings in place
// and writes settings.json when it closes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/scheduler.h"
#include "runtime/signal.h"
#include "services/store.h"

namespace quenlith::ui {

struct SettingsPanelProps {
  runtime::Signal<services::LlmConfig> settings;  // the window's record
  runtime::Callback<> on_close;                   // the save is handed over
  // The opener's line, where a save that failed, or that kept the old file
  // aside, is said once the dialog has gone.
  runtime::Signal<std::string> said;
  bool operator==(const SettingsPanelProps&) const = default;
};

runtime::Element SettingsPanel(const SettingsPanelProps& props);

// An optional "+" and decimal digits, at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_num_ctx(std::string_view text);

// What the dialog says after a save that kept settings.json's old text as
// `copy`.
std::string settings_kept_notice(const std::filesystem::path& file,
                                 const std::filesystem::path& copy);

// Puts the fields in which `now` differs from `was` onto settings.json on
// the pool, after the saves of it handed over before. Then `settings` takes
// what the file holds (unless it changed meanwhile), or `said` says why the
// change is not in the file, or where the file's old text was kept.
void save_settings_on_pool(runtime::Scheduler& scheduler, const services::LlmConfig& was,
                           const services::LlmConfig& now,
                           runtime::Signal<services::LlmConfig> settings,
                           runtime::Signal<std::string> said);

// DEEPSEEK_API_KEY is set to non-empty valid text. Its value goes nowhere.
bool deepseek_key_present();

}  // namespace quenlith::ui
