/*
 * Shows a filter warning in a modal box and returns only after the user dismisses it, so the
 * caller is held up meanwhile.
 */
#include "ui/MessageBoxFilterAlert.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <string>

namespace noctivox {

void MessageBoxFilterAlert::show(std::string_view message, std::string_view informative) {
    // Both texts go through the translation table with themselves as the default.
    const std::string messageText(message);
    const std::string informativeText(informative);
    QMessageBox box(parent_);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QCoreApplication::applicationName());
    // translate() takes null-terminated text, which a string_view does not guarantee; hence the
    // std::string copies above.
    box.setText(QCoreApplication::translate("FilterAlert", messageText.c_str()));
    box.setInformativeText(QCoreApplication::translate("FilterAlert", informativeText.c_str()));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace noctivox
