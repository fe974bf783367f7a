#include "ui/components/settings_panel.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/text.h"
#include "runtime/task.h"
#include "services/llm.h"
#include "ui/components/modal.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::Event;
using runtime::h;
using runtime::Signal;
using services::LlmConfig;
using services::LlmKind;

namespace {

constexpr const char* kKeyVariable = "DEEPSEEK_API_KEY";

using Outcome = base::Result<std::string>;

// A test's outcome belongs to the provider it tested.
struct ProviderOutcome {
  LlmKind kind;
  Outcome outcome;
  bool operator==(const ProviderOutcome&) const = default;
};

Element text_field(const char* caption, const std::string& current,
                   std::function<void(const std::string&)> set) {
  return h(
      "label", {cls("field")}, h("span", {}, caption),
      h("input", {runtime::value(current),
                  runtime::on_input([set = std::move(set)](const Event& e) { set(e.value); })}));
}

runtime::Task<> run_llm_test(LlmConfig config, Signal<bool> testing,
                             Signal<std::optional<ProviderOutcome>> test_result) {
  auto job = [config] { return services::check_llm(config); };
  Outcome outcome = co_await runtime::background(job);
  test_result.set(ProviderOutcome{config.kind, std::move(outcome)});
  testing.set(false);
}

}  // namespace

std::optional<std::uint32_t> parse_num_ctx(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 4294967295ull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::string settings_kept_notice(const std::filesystem::path& file,
                                 const std::filesystem::path& copy) {
  const std::optional<std::string> old = services::read_whole_file(copy);
  const std::optional<std::string> why =
      old ? services::settings_refusal(*old) : std::optional<std::string>("it cannot be read");
  if (why) {
    return base::format(
        "Could not use {}: {}. It is kept as {}, and the settings shown here were saved in its "
        "place.",
        file.string(), *why, copy.string());
  }
  return base::format(
      "{} changed while these settings were saved. It is kept as {}, and the settings shown here "
      "were saved in its place.",
      file.string(), copy.string());
}

void save_settings_on_pool(runtime::Scheduler& scheduler, const LlmConfig& was,
                           const LlmConfig& now, Signal<LlmConfig> settings,
                           Signal<std::string> said) {
  runtime::Scheduler* ui = &scheduler;
  change_config_on_pool(scheduler, "settings.json", [ui, was, now, settings, said]() mutable {
    services::Updated<LlmConfig> updated = services::update_settings(was, now);
    // Read here rather than on the window: it reads the copy kept aside.
    std::string kept_notice;
    if (updated.saved.ok() && !updated.kept.empty()) {
      kept_notice = settings_kept_notice(services::config_dir() / "settings.json", updated.kept);
    }
    Result<void> saved = updated.saved;
    // The signals are let go on the interface thread.
    ui->post([settings = std::move(settings), said = std::move(said), now,
              updated = std::move(updated), kept_notice = std::move(kept_notice)]() mutable {
      if (!updated.saved.ok()) {
        // The window keeps the settings it shows, and says they are not in
        // the file: a run reads the file.
        said.set("The model settings were not saved. " + updated.saved.error());
        return;
      }
      // What the file now holds, unless the window changed them since.
      if (settings.peek() == now) settings.set(std::move(updated.record));
      if (!kept_notice.empty()) said.set(std::move(kept_notice));
    });
    return saved;
  });
}

bool deepseek_key_present() {
  const char* value = std::getenv(kKeyVariable);
  return value && *value && base::is_valid_utf8(value);
}

Element SettingsPanel(const SettingsPanelProps& p) {
  auto testing = runtime::use_signal(false);
  auto test_result = runtime::use_signal(std::optional<ProviderOutcome>());
  // The context window's text while the user edits it; none shows the
  // stored number.
  auto num_ctx_text = runtime::use_signal(std::optional<std::string>());
  const runtime::Spawn spawn = runtime::use_spawn();

  const Signal<LlmConfig> settings = p.settings;
  // What settings.json holds as the dialog opens, shown in place of the
  // window's copy (another window may have saved since that was read); none
  // until it is read. A save puts only the fields changed from it onto the
  // file. The file is read and written on the pool: a large one would hold
  // the window up.
  auto opened = runtime::use_signal(std::optional<LlmConfig>());
  // The window's copy as the dialog opened: the fields edited before the
  // file was read are the ones that differ from it.
  auto at_open = runtime::use_signal([settings] { return settings.peek(); });
  // Why settings.json is not used.
  auto file_notice = runtime::use_signal(std::string());
  runtime::use_task([settings, opened, at_open, file_notice]() -> runtime::Task<> {
    // Read once the saves of earlier dialogs have landed, or the file would
    // show what they are about to replace.
    co_await config_saves_ended("settings.json");
    auto job = [] { return services::load_settings_noting(); };
    services::SettingsLoad file = co_await runtime::background(job);
    LlmConfig shown = file.config;
    services::take_changed_fields(shown, at_open.peek(), settings.peek());
    opened.set(std::move(file.config));
    settings.set(std::move(shown));
    file_notice.set(std::move(file.notice));
  });
  const LlmConfig config = settings.get();
  const bool key_present = deepseek_key_present();
  const bool busy = testing.get();
  const std::optional<ProviderOutcome> result = test_result.get();

  runtime::Callback<> on_close = p.on_close;
  const Signal<std::string> said = p.said;
  // The dialog closes at once; its save waits its turn behind the earlier
  // ones of settings.json and may wait on another copy's lock. How it went
  // is said where the dialog was opened.
  auto save_and_close = [settings, opened, at_open, on_close, said, spawn] {
    const LlmConfig was = opened.peek().value_or(at_open.peek());
    const LlmConfig now = settings.peek();
    runtime::Scheduler* scheduler = spawn.scheduler();
    if (scheduler && was != now) {
      save_settings_on_pool(*scheduler, was, now, settings, said);
      // Closed again before it goes, the dialog hands over only what
      // changed since.
      opened.set(now);
    }
    on_close();
  };
  auto choose_provider = [settings, test_result, num_ctx_text](LlmKind kind) {
    settings.update([&](LlmConfig& c) { c.kind = kind; });
    test_result.set(std::nullopt);
    num_ctx_text.set(std::nullopt);
  };
  auto edit = [settings](std::string LlmConfig::*field) {
    return [settings, field](const std::string& v) {
      settings.update([&](LlmConfig& c) { c.*field = v; });
    };
  };

  auto address_field = [settings](std::vector<Element>& out, const std::string& address,
                                  std::string LlmConfig::*field) {
    const std::string shown = services::address_without_password(address);
    out.push_back(text_field("Base URL", shown, [settings, field](const std::string& v) {
      settings.update(
          [&](LlmConfig& c) { c.*field = services::address_keeping_password(v, c.*field); });
    }));
    if (shown != address) {
      out.push_back(
          h("p", {cls("field-note")}, "The password in this address is kept, not shown."));
    }
  };

  auto provider_button = [&](LlmKind kind, const char* name, const char* caption) {
    return runtime::keyed(name,
                          h("button",
                            {cls("seg", config.kind == kind ? "seg-on" : ""),
                             runtime::on_click([choose_provider, kind] { choose_provider(kind); })},
                            caption));
  };
  Element providers =
      h("div", {cls("field-row")}, provider_button(LlmKind::Ollama, "Ollama", "ollama (local)"),
        provider_button(LlmKind::DeepSeek, "DeepSeek", "DeepSeek (remote)"));

  std::vector<Element> fields;
  if (config.kind == LlmKind::Ollama) {
    address_field(fields, config.ollama_url, &LlmConfig::ollama_url);
    fields.push_back(text_field("Model", config.ollama_model, edit(&LlmConfig::ollama_model)));
    fields.push_back(
        h("label", {cls("field")}, h("span", {}, "Context window"),
          h("input",
            {attr("type", "number"),
             runtime::value(num_ctx_text.get().value_or(std::to_string(config.ollama_num_ctx))),
             runtime::on_input([settings, num_ctx_text](const Event& e) {
               // The field keeps what was typed, so a cleared field can be
               // retyped; anything that is not a whole number in range keeps
               // the stored one.
               num_ctx_text.set(e.value);
               if (auto n = parse_num_ctx(e.value)) {
                 settings.update([&](LlmConfig& c) { c.ollama_num_ctx = *n; });
               }
             }),
             runtime::on("blur", [num_ctx_text] { num_ctx_text.set(std::nullopt); })})));
    fields.push_back(h("p", {cls("field-note")},
                       "ollama defaults to 4096 tokens whatever the model supports, which silently "
                       "truncates a real diff. This value is sent with every call."));
  } else {
    address_field(fields, config.deepseek_url, &LlmConfig::deepseek_url);
    fields.push_back(text_field("Model", config.deepseek_model, edit(&LlmConfig::deepseek_model)));
    fields.push_back(key_present ? h("div", {cls("key-state", "key-ok")},
                                     base::format("{} found in the environment", kKeyVariable))
                                 : h("div", {cls("key-state", "key-missing")},
                                     base::format("{} is not set — export it and restart Quenlith",
                                                  kKeyVariable)));
    fields.push_back(h("p", {cls("field-note")},
                       "The key is read from the environment on every call and never written to "
                       "disk. This endpoint is OpenAI-compatible, so the same client will cover "
                       "other remote providers later."));
  }

  auto test_llm_connection = [settings, testing, test_result, spawn] {
    LlmConfig copy = settings.peek();
    testing.set(true);
    test_result.set(std::nullopt);
    spawn([copy, testing, test_result]() -> runtime::Task<> {
      co_await run_llm_test(copy, testing, test_result);
    });
  };
  Element test_row = h(
      "div", {cls("field-row")},
      h("button", {cls("btn"), runtime::disabled(busy), runtime::on_click(test_llm_connection)},
        busy ? h("span", {cls("btn-spinner")}) : Element{}, busy ? "Testing…" : "Test connection"));
  Element result_line;
  if (result && result->kind == config.kind) {
    const Outcome& o = result->outcome;
    result_line = o.ok() ? h("div", {cls("probe", "probe-ok")}, o.value())
                         : h("div", {cls("probe", "probe-bad")}, o.error());
  }

  return h(
      "div", {cls("modal-backdrop"), runtime::on_click(save_and_close)},
      h("div", {cls("modal"), stop_click()},
        h("div", {cls("modal-head")}, h("span", {}, "Model provider"),
          h("button", {cls("modal-close"), runtime::on_click(save_and_close)}, "×")),
        h("div", {cls("modal-body")},
          file_notice.get().empty() ? Element{}
                                    : h("div", {cls("pr-list-error")}, file_notice.get()),
          std::move(providers), std::move(fields), std::move(test_row), std::move(result_line))));
}

}  // namespace quenlith::ui
