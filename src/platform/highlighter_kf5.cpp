#include "platform/highlighter_kf5.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "base/text.h"

// A static library's resources must be registered by hand.
static void qn_init_highlighting_resources() { Q_INIT_RESOURCE(highlighting); }

namespace quenlith::platform {

namespace {

namespace ksh = KSyntaxHighlighting;

// The name under which the plain-text syntax travels; no definition has it.
constexpr const char* PLAIN_TEXT = "None";

// Definitions and themes, loaded once; the magic static makes the first use
// safe from any thread.
ksh::Repository& repository() {
  static ksh::Repository* repo = [] {
    qn_init_highlighting_resources();
    auto* r = new ksh::Repository;
    r->addCustomSearchPath(QStringLiteral(":/quenlith/highlighting"));
    return r;
  }();
  return *repo;
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

class Kf5State final : public ui::HighlightState, private ksh::AbstractHighlighter {
 public:
  Kf5State(const ksh::Definition& definition, const ksh::Theme& theme) {
    setDefinition(definition);
    setTheme(theme);
  }

  base::Result<std::vector<ui::StyledRun>> highlight(std::string_view line) override {
    // Offsets come back in UTF-16 units of the converted line, which only
    // maps back onto the text when the text is UTF-8.
    if (!base::is_valid_utf8(line)) return base::err("the line is not UTF-8");
    try {
      line_ = qs(line);
      spans_.clear();
      state_ = highlightLine(line_, state_);
      return runs();
    } catch (const std::exception& e) {
      return base::err(e.what());
    }
  }

 private:
  struct Span {
    int offset, length;
    ksh::Format format;
  };

  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length > 0) spans_.push_back({offset, length, format});
  }

  void add(std::vector<ui::StyledRun>& out, int from, int length, const ksh::Format* format) const {
    ui::StyledRun run;
    run.text = line_.mid(from, length).toStdString();
    const ksh::Theme t = theme();
    // Plain stretches take the theme's own text colour too, so that every
    // run of a line reads in the theme and not in the page's colour.
    const QColor colour = format ? format->textColor(t) : QColor(t.textColor(ksh::Theme::Normal));
    if (colour.isValid()) run.color = colour.name().toStdString();
    if (format) {
      run.bold = format->isBold(t);
      run.italic = format->isItalic(t);
      run.underline = format->isUnderline(t);
    }
    // Neighbours in one style are one run.
    if (!out.empty()) {
      auto& last = out.back();
      if (last.color == run.color && last.bold == run.bold && last.italic == run.italic &&
          last.underline == run.underline) {
        last.text += run.text;
        return;
      }
    }
    out.push_back(std::move(run));
  }

  std::vector<ui::StyledRun> runs() {
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const Span& a, const Span& b) { return a.offset < b.offset; });
    std::vector<ui::StyledRun> out;
    int at = 0;
    const int size = static_cast<int>(line_.size());
    for (const auto& s : spans_) {
      if (s.offset < at) continue;  // overlapping spans: the first wins
      if (s.offset > at) add(out, at, s.offset - at, nullptr);
      const int length = std::min(s.length, size - s.offset);
      if (length <= 0) continue;
      add(out, s.offset, length, &s.format);
      at = s.offset + length;
    }
    if (at < size) add(out, at, size - at, nullptr);
    return out;
  }

  ksh::State state_;
  QString line_;
  std::vector<Span> spans_;
};

class Kf5Highlighter final : public ui::Highlighter {
 public:
  std::optional<std::string> syntax_by_extension(std::string_view extension) override {
    if (extension.empty()) return std::nullopt;
    const QString pattern = QStringLiteral("*.") + qs(extension);
    // Highest priority first; only an exact "*.ext" pattern counts.
    for (const auto& d :
         repository().definitionsForFileName(QStringLiteral("file.") + qs(extension))) {
      if (d.extensions().contains(pattern)) return d.name().toStdString();
    }
    return std::nullopt;
  }

  std::optional<std::string> syntax_by_first_line(std::string_view first_line) override {
    if (base::is_blank(first_line)) return std::nullopt;
    static const QMimeDatabase mimes;
    const QMimeType type =
        mimes.mimeTypeForData(QByteArray(first_line.data(), static_cast<int>(first_line.size())));
    // Any text at all is text/plain: that names no language.
    if (!type.isValid() || type.isDefault() || type.name() == QStringLiteral("text/plain")) {
      return std::nullopt;
    }
    const auto d = repository().definitionForMimeType(type.name());
    if (!d.isValid()) return std::nullopt;
    return d.name().toStdString();
  }

  std::string plain_text_syntax() override { return PLAIN_TEXT; }

  std::unique_ptr<ui::HighlightState> start(const std::string& syntax,
                                            std::string_view theme) override {
    auto& repo = repository();
    // An invalid definition highlights nothing: plain text.
    ksh::Definition definition =
        syntax == PLAIN_TEXT ? ksh::Definition() : repo.definitionForName(qs(syntax));
    return std::make_unique<Kf5State>(definition, repo.theme(qs(theme)));
  }
};

}  // namespace

std::shared_ptr<ui::Highlighter> make_kf5_highlighter() {
  return std::make_shared<Kf5Highlighter>();
}

}  // namespace quenlith::platform
