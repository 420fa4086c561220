#pragma once

#include <QString>
#include <filesystem>
#include <optional>

class QWidget;

namespace noctivox {

/// The modal dialogs the window runs: the folder chooser, the save panel and the error
/// presentation. The application uses `standardDialogs()`; tests hand in scripted answers.
class Dialogs {
  public:
    virtual ~Dialogs() = default;

    /// Modal chooser of one directory (files cannot be chosen). Nothing when cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(QWidget* parent) = 0;

    /// Modal save panel for a PDF file: `title` as its title, `proposedName` (without the
    /// extension) prefilled, only the PDF type allowed, new folders allowed. Returns the chosen
    /// location with the ".pdf" extension, or nothing when cancelled.
    virtual std::optional<QString> choosePdfLocation(QWidget* parent, const QString& title,
                                                     const QString& proposedName) = 0;

    /// Shows an error to the user and waits until it is dismissed.
    virtual void presentError(QWidget* parent, const QString& title, const QString& text) = 0;
};

/// The platform's dialogs (QFileDialog, QMessageBox).
Dialogs& standardDialogs();

}  // namespace noctivox
