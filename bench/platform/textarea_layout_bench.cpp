// What the page spends laying out a script box after a large paste, in a
// real web view with the application's stylesheet, side by side:
//
//   ScriptBoxLayout/N/rule:0  the box as it was: lines wrapped at the edge
//                             (the engine's own textarea rule)
//   ScriptBoxLayout/N/rule:1  the box as style.css now has it: lines as
//                             typed, scrolled sideways
//
// N characters are pasted: control characters (kind:1), or letters
// (kind:0). The figure is the page's own time from setting the value to a
// finished layout.
//
//   ScriptBoxKeystroke/N/rule:R/how:0  one character typed at the end of
//                             the box after such a paste (as the keyboard
//                             does: an editing command at the caret), to a
//                             finished layout; the paste itself untimed
//   ScriptBoxKeystroke/N/rule:R/how:1  the same character put in by setting
//                             the whole value, as when the runtime re-asserts
//                             a value the page does not hold yet
//
// For the keystroke, rule 0 and 1 are as above; rule 2 is the stylesheet's
// with text shaping at its cheapest (optimizeSpeed, no kerning, no
// ligatures), rule 3 wraps anywhere, between any two characters.
//
//   QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 build/bench/textarea_layout_bench

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <memory>

namespace {

QWebEngineView* view() {
  static std::unique_ptr<QWebEngineView> v;
  if (v) return v.get();
  v = std::make_unique<QWebEngineView>();
  v->resize(1240, 820);
  QFile css(QStringLiteral(QN_STYLE_CSS));
  css.open(QIODevice::ReadOnly);
  QEventLoop loop;
  QObject::connect(v.get(), &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
  v->setHtml(QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>") +
             QString::fromUtf8(css.readAll()) +
             QStringLiteral("</style></head><body><div class=\"editor\" style=\"width: 420px\">"
                            "<label class=\"field\"><textarea rows=\"2\"></textarea></label>"
                            "</div></body></html>"));
  v->show();
  loop.exec();
  // The first layout loads the fonts; no figure should carry that.
  QEventLoop warm;
  v->page()->runJavaScript(
      QStringLiteral("var t=document.querySelector('textarea');t.value='a \x01';t.scrollHeight"),
      [&](const QVariant&) { warm.quit(); });
  warm.exec();
  return v.get();
}

double run(const QString& script) {
  double ms = 0;
  QEventLoop loop;
  view()->page()->runJavaScript(script, [&](const QVariant& v) {
    ms = v.toDouble();
    loop.quit();
  });
  loop.exec();
  return ms;
}

void ScriptBoxLayout(benchmark::State& state) {
  const bool control = state.range(2) == 1;
  const QString old_rule =
      state.range(1) == 0 ? QStringLiteral("'white-space: pre-wrap; overflow-wrap: break-word;'")
                          : QStringLiteral("''");
  int variant = 0;
  for (auto _ : state) {
    variant ^= 1;
    const QString script =
        QStringLiteral(
            "(function(){var ta=document.querySelector('textarea');ta.setAttribute('style',%1);"
            "var s=new Array(%2+1).join(%3)+'%4';var t0=performance.now();ta.value=s;"
            "var h=ta.scrollHeight;return performance.now()-t0;})()")
            .arg(old_rule)
            .arg(state.range(0))
            .arg(control ? QStringLiteral("'\\x01'") : QStringLiteral("'a'"))
            .arg(variant);
    state.SetIterationTime(run(script) / 1000.0);
  }
}

void ScriptBoxKeystroke(benchmark::State& state) {
  const QString rules[] = {
      QStringLiteral("'white-space: pre-wrap; overflow-wrap: break-word;'"),
      QStringLiteral("''"),
      QStringLiteral("'text-rendering: optimizeSpeed; font-kerning: none; "
                     "font-variant-ligatures: none;'"),
      QStringLiteral("'white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-all;'"),
  };
  const QString rule = rules[state.range(1)];
  const bool whole_value = state.range(2) == 1;
  int variant = 0;
  for (auto _ : state) {
    variant ^= 1;
    // The paste, laid out before the clock starts.
    run(QStringLiteral("(function(){var ta=document.querySelector('textarea');"
                       "ta.setAttribute('style',%1);ta.value=new Array(%2+1).join('\x01')+'%3';"
                       "ta.focus();ta.setSelectionRange(ta.value.length,ta.value.length);"
                       "return ta.scrollHeight;})()")
            .arg(rule)
            .arg(state.range(0))
            .arg(variant));
    const QString type = whole_value
                             ? QStringLiteral("ta.value=ta.value+'x';")
                             : QStringLiteral("document.execCommand('insertText',false,'x');");
    const double ms = run(QStringLiteral("(function(){var ta=document.querySelector('textarea');"
                                         "var t0=performance.now();%1var h=ta.scrollHeight;"
                                         "return performance.now()-t0;})()")
                              .arg(type));
    state.SetIterationTime(ms / 1000.0);
  }
}

}  // namespace

BENCHMARK(ScriptBoxKeystroke)
    ->ArgNames({"", "rule", "how"})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 1, 1})
    ->Args({100'000, 2, 0})
    ->Args({100'000, 3, 0})
    ->Args({200'000, 1, 0})
    ->Args({200'000, 1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(ScriptBoxLayout)
    ->ArgNames({"", "rule", "kind"})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 0})
    ->Args({20'000, 0, 1})
    ->Args({20'000, 1, 1})
    ->Args({100'000, 0, 1})
    ->Args({100'000, 1, 1})
    ->Args({200'000, 1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
