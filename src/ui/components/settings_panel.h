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
#include "runtime/signal.h"
#include "services/store.h"

namespace quenlith::ui {

struct SettingsPanelProps {
  runtime::Signal<services::LlmConfig> settings;  // the window's record
  runtime::Callback<> on_close;                   // after settings.json was written
  bool operator==(const SettingsPanelProps&) const = default;
};

runtime::Element SettingsPanel(const SettingsPanelProps& props);

// An optional "+" and decimal digits, at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_num_ctx(std::string_view text);

// What the dialog says after a save that kept settings.json's old text as
// `copy`.
std::string settings_kept_notice(const std::filesystem::path& file,
                                 const std::filesystem::path& copy);

// DEEPSEEK_API_KEY is set to non-empty valid text. Its value goes nowhere.
bool deepseek_key_present();

}  // namespace quenlith::ui
