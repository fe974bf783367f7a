// The yardstick of startup_bench: a bare web view, the size of the
// application's window, showing one HTML page.

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1240, 820);
  view.setHtml(QStringLiteral(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Bare page</title></head>"
      "<body><h1>Quenlith</h1><p>Open a folder of git repositories.</p>"
      "<button>Open folder…</button></body></html>"));
  view.show();
  return app.exec();
}
