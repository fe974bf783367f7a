/*
 * Opens Qt file dialogs without blocking and turns their signals into a single callback. Each
 * dialog is heap-allocated and deletes itself on close. The callback sits in a shared slot that
 * both signal handlers capture, and the first handler to fire takes it. So an accepted dialog,
 * which emits fileSelected and then finished, reports only the selection.
 */
#include "platform/folder_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <memory>

namespace quenlith::platform {

void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(QApplication::activeWindow(), QString::fromStdString(title));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  // Frees the dialog once it is closed. The connections use the dialog as their context, so they
  // go with it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Exactly one answer, whichever signal comes first.
  auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& folder) {
    // Exchange empties the slot, so the finished handler that follows finds nullptr.
    if (auto f = std::exchange(*answer, nullptr)) f(folder.toStdString());
  });
  QObject::connect(dialog, &QFileDialog::finished, dialog, [answer](int) {
    if (auto f = std::exchange(*answer, nullptr)) f(std::nullopt);
  });
  // Returns at once; the answer arrives later through one of the handlers.
  dialog->open();
}

void pick_file(std::string title, std::optional<std::string> start_folder,
               std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(QApplication::activeWindow(), QString::fromStdString(title),
                                 start_folder ? QString::fromStdString(*start_folder) : QString());
  // Only a file that already exists can be chosen.
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& file) {
    if (auto f = std::exchange(*answer, nullptr)) f(file.toStdString());
  });
  QObject::connect(dialog, &QFileDialog::finished, dialog, [answer](int) {
    if (auto f = std::exchange(*answer, nullptr)) f(std::nullopt);
  });
  dialog->open();
}

}  // namespace quenlith::platform
