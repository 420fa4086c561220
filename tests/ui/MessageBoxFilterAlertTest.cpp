#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdint>
#include <fstream>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "settings/MemorySettingsStore.h"
#include "ui/ContentView.h"
#include "ui/MessageBoxFilterAlert.h"
#include "ui/SingleRecordingView.h"

namespace noctivox {
namespace {

/// What the modal boxes that appeared said; each is dismissed with its button.
struct ModalWatcher {
    ModalWatcher() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.emplace_back(box->text(), box->informativeText());
                buttons.push_back(static_cast<int>(box->buttons().size()));
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer.start(20);
    }
    QTimer timer;
    std::vector<std::pair<QString, QString>> texts;
    std::vector<int> buttons;
};

TEST(FilterAlertTest, IsAModalMessageBoxWithOneButton) {
    ModalWatcher watcher;
    MessageBoxFilterAlert alert;
    alert.show("Filter frequency too high",
               "The filter must be setup with a frequency below half the samplerate.");
    ASSERT_EQ(watcher.texts.size(), 1u);
    EXPECT_EQ(watcher.texts[0].first, QStringLiteral("Filter frequency too high"));
    EXPECT_EQ(
        watcher.texts[0].second,
        QStringLiteral("The filter must be setup with a frequency below half the samplerate."));
    EXPECT_EQ(watcher.buttons[0], 1);
}

TEST(FilterAlertTest, LoadingARecordingWithATooHighCornerShowsItInTheWindow) {
    noctivox::testing::TemporaryFolder folder;
    // One second of faint noise at 500 kHz, 16-bit.
    {
        std::ofstream raw(folder.path() / "loud.raw", std::ios::binary);
        for (std::int64_t i = 0; i < 500000; ++i) {
            const std::int16_t sample = static_cast<std::int16_t>((i * 7919) % 61 - 30);
            raw.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    MemorySettingsStore settings;
    settings.setValue("FilterFilesLowpassBeforeCallFinding", true);
    settings.setValue("FilterLowpassCutoff", 300.0);  // at or above 250 kHz, half the rate
    settings.setValue("FilterLowpassQ", 0.7);
    test::FakeDialogs dialogs;
    ContentView window(settings, dialogs, test::testModelsDirectory());
    window.show();
    window.openFolder(folder.path());
    ModalWatcher watcher;
    window.select(window.folders().front());
    // The recording is loaded on a worker thread; the box comes to this one.
    ASSERT_TRUE(test::waitUntil([&] { return !watcher.texts.empty(); }));
    EXPECT_EQ(watcher.texts[0].first, QStringLiteral("Filter frequency too high"));
    // Loading went on after the alert: the recording view is there.
    EXPECT_NE(window.recordingView(), nullptr);
    test::waitUntil([&] { return !window.recordingView()->isClassifying(); });
}

}  // namespace
}  // namespace noctivox
