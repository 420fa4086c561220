#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "audio/Spectrogram.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/RecordingResults.h"
#include "ui/ResultList.h"
#include "ui/SingleRecordingView.h"
#include "ui/SpectrogramView.h"

namespace noctivox {
namespace {

using noctivox::testing::TemporaryFolder;

/// The upper part of the colour scale: its red rises with the level throughout.
bool isBright(QRgb pixel) {
    return qRed(pixel) > 150;
}

void click(QWidget& widget, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

// A 40 kHz tone from 50 to 100 ms of a 500 kHz recording: bright where it is, dark before it
// and at other frequencies; a call's box where the call lies, red once it is picked.
TEST(SpectrogramViewTest, ToneAndCallBoxLieWhereTheyAre) {
    std::vector<float> samples(75000, 0.0f);
    test::addTone(samples, 500000.0, 40000.0, 0.5, 25000, 25000);
    auto spectrogram = std::make_shared<const Spectrogram>(
        computeSpectrogram(samples, 500000.0, spectrogramFftSize(500000.0)));
    SpectrogramView view;
    view.resize(700, 320);
    view.setSpectrogram(spectrogram, {test::linearCall(5.0f, 70.0f, 50.0f, 1, 120.0f)});
    EXPECT_DOUBLE_EQ(view.visibleEndMs(), 150.0);
    EXPECT_DOUBLE_EQ(view.visibleHighKHz(), 250.0);
    const QImage image = test::grabImage(view);
    const auto at = [&](double ms, double kHz) {
        return image.pixel(view.position(ms, kHz).toPoint());
    };
    EXPECT_TRUE(isBright(at(75.0, 40.0))) << std::hex << at(75.0, 40.0);
    EXPECT_FALSE(isBright(at(25.0, 40.0)));
    EXPECT_FALSE(isBright(at(75.0, 120.0)));
    EXPECT_FALSE(isBright(at(130.0, 40.0)));

    const QRectF box = view.callBox(0);
    EXPECT_NEAR(box.left(), view.position(120.0, 0.0).x(), 0.5);
    EXPECT_NEAR(box.right(), view.position(125.0, 0.0).x(), 0.5);
    EXPECT_NEAR(box.top(), view.position(0.0, 70.0).y(), 0.5);
    EXPECT_NEAR(box.bottom(), view.position(0.0, 50.0).y(), 0.5);
    // The box's left edge, a pixel either way for the pen's rounding.
    const auto edgeWhere = [&](const QImage& shot, auto test) {
        const int y = static_cast<int>(std::lround(box.center().y()));
        for (int dx = -1; dx <= 1; ++dx)
            if (test(shot.pixel(static_cast<int>(std::floor(box.left())) + dx, y)))
                return true;
        return false;
    };
    EXPECT_TRUE(edgeWhere(image, [](QRgb p) { return qGray(p) > 150; }));
    EXPECT_FALSE(edgeWhere(image, [](QRgb p) { return test::isReddish(p); }));
    view.setSelectedCall(0);
    EXPECT_TRUE(edgeWhere(test::grabImage(view), [](QRgb p) { return test::isReddish(p); }));

    // Zooming in time keeps the tone where it is in time and frequency.
    view.setVisibleRange(60.0, 90.0, 20.0, 60.0);
    const QImage zoomed = test::grabImage(view);
    EXPECT_TRUE(isBright(zoomed.pixel(view.position(75.0, 40.0).toPoint())));
    EXPECT_FALSE(isBright(zoomed.pixel(view.position(75.0, 55.0).toPoint())));
    // The floor lifted above the tone's level darkens it.
    view.setFloorDb(-3.0);
    EXPECT_FALSE(isBright(test::grabImage(view).pixel(view.position(75.0, 40.0).toPoint())));
}

// The time axis counts seconds over a long span and ms when zoomed in.
TEST(SpectrogramViewTest, TheTimeAxisCountsSecondsOverALongSpan) {
    const std::vector<float> samples(12 * 50000, 0.0f);
    SpectrogramView view;
    view.resize(700, 320);
    view.setSpectrogram(std::make_shared<const Spectrogram>(
                            computeSpectrogram(samples, 50000.0, spectrogramFftSize(50000.0))),
                        {});
    EXPECT_EQ(view.timeAxisUnit(), QStringLiteral("s"));
    view.setVisibleRange(2000.0, 2100.0, 0.0, 25.0);
    EXPECT_EQ(view.timeAxisUnit(), QStringLiteral("ms"));
    view.setVisibleRange(0.0, SpectrogramView::kSecondsAxisFromMs, 0.0, 25.0);
    EXPECT_EQ(view.timeAxisUnit(), QStringLiteral("s"));
}

// In the recording view, picking a box picks the call's table row, and picking a row
// highlights its box.
TEST(SpectrogramViewTest, PickingABoxOrARowPicksTheOther) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "sweeps.raw";
    test::writeRaw(
        recording,
        test::renderCalls(500000.0, 520.0, test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0), 0.0));
    MemorySettingsStore settings;
    RecordingResults results;
    SingleRecordingView view(std::make_shared<URLItem>(recording, false), results, settings,
                             CallSearch{},
                             std::make_shared<ModelLibrary>(test::testModelsDirectory()));
    view.resize(900, 700);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !view.isClassifying(); }));
    ASSERT_EQ(view.genusList()->rowCount(), 5);
    SpectrogramView* spectrogram = view.spectrogram();
    spectrogram->resize(800, 265);
    const QRectF third = spectrogram->callBox(2);
    ASSERT_FALSE(third.isEmpty());
    // The third sweep starts near 240 ms and spans about 40 to 80 kHz.
    EXPECT_NEAR(third.left(), spectrogram->position(240.0, 0.0).x(), 3.0);
    EXPECT_NEAR(third.top(), spectrogram->position(0.0, 80.0).y(), 8.0);

    click(*spectrogram, third.center());
    EXPECT_EQ(view.genusList()->selectedRow(), std::optional<int>(2));
    EXPECT_EQ(view.selectionNumber(), 2);
    EXPECT_EQ(spectrogram->selectedCall(), 2);

    // Zoomed in on the third sweep, a finer spectrogram of the range replaces the overview,
    // and the sweep is bright at its middle (near 242 ms, 60 kHz).
    EXPECT_FALSE(spectrogram->showsDetail());
    const int overviewHop = static_cast<int>(spectrogram->spectrogram()->hop);
    spectrogram->setVisibleRange(238.0, 248.0, 20.0, 100.0);
    ASSERT_TRUE(test::waitUntil([&] { return spectrogram->showsDetail(); }));
    const QImage zoomed = test::grabImage(*spectrogram);
    EXPECT_TRUE(isBright(zoomed.pixel(spectrogram->position(242.0, 60.0).toPoint())));
    EXPECT_FALSE(isBright(zoomed.pixel(spectrogram->position(239.0, 60.0).toPoint())));
    EXPECT_FALSE(isBright(zoomed.pixel(spectrogram->position(242.0, 95.0).toPoint())));
    // Back to the whole recording: the overview again.
    spectrogram->showAll();
    EXPECT_FALSE(spectrogram->showsDetail());
    EXPECT_EQ(spectrogram->spectrogram()->hop, overviewHop);

    view.genusList()->setCurrentIndex(view.genusList()->model()->index(4, 0));
    EXPECT_EQ(spectrogram->selectedCall(), 4);
    // A click beside every box picks nothing new.
    click(*spectrogram, spectrogram->position(10.0, 200.0));
    EXPECT_EQ(view.genusList()->selectedRow(), std::optional<int>(4));
}

}  // namespace
}  // namespace noctivox
