#include "ui/MessageBoxFilterAlert.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QThread>
#include <string>

namespace noctivox {

namespace {

void showBox(QWidget* parent, const std::string& messageText, const std::string& informativeText) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QCoreApplication::applicationName());
    box.setText(QCoreApplication::translate("FilterAlert", messageText.c_str()));
    box.setInformativeText(QCoreApplication::translate("FilterAlert", informativeText.c_str()));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

void MessageBoxFilterAlert::show(std::string_view message, std::string_view informative) {
    // Both texts go through the translation table with themselves as the default.
    std::string messageText(message);
    std::string informativeText(informative);
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        showBox(parent_, messageText, informativeText);
        return;
    }
    // A worker thread (loading a recording) hands the box to the user interface thread and goes
    // on: waiting for it there could wait for a window that is itself waiting for the worker.
    QObject* context = parent_ != nullptr ? static_cast<QObject*>(parent_) : application;
    QMetaObject::invokeMethod(
        context,
        [parent = QPointer<QWidget>(parent_), messageText = std::move(messageText),
         informativeText = std::move(informativeText)] {
            showBox(parent.data(), messageText, informativeText);
        },
        Qt::QueuedConnection);
}

}  // namespace noctivox
