// Widgets need their application object before any test creates one, so this test binary has
// its own main. Without a display the tests run on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The summary line prints numbers with the user's decimal separator; fix it for the tests.
    QLocale::setDefault(QLocale::c());
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("NoctivoxTests"));
    QApplication::setApplicationName(QStringLiteral("NoctivoxTests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
