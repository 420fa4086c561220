/*
 * Runs the modal Qt dialogs behind the Dialogs interface and turns each outcome into an optional:
 * a value when the user confirmed, nothing when they cancelled or the dialog returned no usable
 * name. The implementing class stays private to this unit, so callers reach it only through the
 * accessor at the end. It keeps no state between calls.
 */
#include "ui/Dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace noctivox {

namespace {

class StandardDialogs : public Dialogs {
  public:
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent) override {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        // Directory mode yields a single entry, so the first one is the choice.
        const QString folder = dialog.selectedFiles().constFirst();
        if (folder.isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(folder.toStdString());
    }

    std::optional<QString> choosePdfLocation(QWidget* parent, const QString& title,
                                             const QString& proposedName) override {
        QFileDialog dialog(parent, title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(QFileDialog::tr("PDF (*.pdf)"));
        dialog.setDefaultSuffix(QStringLiteral("pdf"));
        // The interface passes the name without an extension, so it is added here for the
        // prefilled field.
        dialog.selectFile(proposedName + QStringLiteral(".pdf"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        QString location = dialog.selectedFiles().constFirst();
        if (location.isEmpty()) {
            return std::nullopt;
        }
        // Only PDF files are written: a name typed with another extension gets ".pdf" added.
        if (!location.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) {
            // The check ignores case: "call.PDF" stays as it is, while "call.txt" becomes
            // "call.txt.pdf".
            location += QStringLiteral(".pdf");
        }
        return location;
    }

    void presentError(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
};

}  // namespace

Dialogs& standardDialogs() {
    // Built on the first call and shared by every later one, so the returned reference stays valid
    // until the program ends.
    static StandardDialogs dialogs;
    return dialogs;
}

}  // namespace noctivox
