/*
 * Checks the strip of calls drawn side by side, both as computed geometry and as pixels of the
 * rendered widget. Measurements are laid out into strips at 3 pt per millisecond and 2.5 pt per
 * kilohertz, and painting and highlighting build on these strips. Geometry is compared with
 * numbers worked out by hand, while the images show whether the drawing follows it. Calls that are
 * missing or lack a duration are covered at the end.
 */
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/CallPreview.h"

namespace noctivox {
namespace {

// Calls are numbered from 1 in the order of the durations, which are milliseconds; all run from 60
// to 40 kHz.
std::vector<CallMeasurements> callsOf(std::initializer_list<float> durations) {
    std::vector<CallMeasurements> calls;
    int number = 1;
    for (float duration : durations) {
        calls.push_back(test::linearCall(duration, 60.0f, 40.0f, number++));
    }
    return calls;
}

TEST(CallPreviewTest, CallsArePlacedAtThreePointsPerMillisecondWithGaps) {
    CallPreviewView view(callsOf({5.0f, 8.0f, 6.0f}));
    // The width goes by the number of calls, not by their durations: 3 * 125 = 375, although the
    // last strip already ends at 72 + 18 = 90.
    EXPECT_EQ(view.size(), QSize(375, 250));
    const auto& strips = view.preview()->drawing().strips();
    ASSERT_EQ(strips.size(), 3u);
    // The first strip starts at 3, and 15 pt stay free between strips: 3 + 15 + 15 = 33, then 33 +
    // 24 + 15 = 72. The widths are 5, 8 and 6 ms times 3.
    const double x[] = {3, 33, 72};
    const double widths[] = {15, 24, 18};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(strips[i].frame.x(), x[i]) << i;
        EXPECT_DOUBLE_EQ(strips[i].frame.width(), widths[i]) << i;
        EXPECT_DOUBLE_EQ(strips[i].frame.height(), 250.0);
        EXPECT_DOUBLE_EQ(strips[i].labelFrame.x(), x[i] + 1) << i;
        EXPECT_EQ(strips[i].labelFrame.size(), QSizeF(20, 20));
        EXPECT_EQ(strips[i].label, QString::number(i + 1));
    }

    // What a person sees: each call's start frequency square at the left of its strip,
    // 60 kHz * 2.5 = 150 pt above the bottom; the numbers in grey near the bottom.
    view.preview()->setSelectedCall(-1);
    const QImage image = test::grabImage(*view.preview());
    for (int left : {3, 33, 72}) {
        // Image rows count from the top, so 150 pt above the bottom is row 250 - 150 - 1 = 99. Two
        // columns further left there must be background, which fixes the strip's left edge.
        EXPECT_TRUE(test::isDark(image.pixel(left, 250 - 150 - 1))) << left;
        EXPECT_TRUE(test::isWhite(image.pixel(left - 2, 250 - 150 - 1))) << left;
    }
    bool greyNumber = false;
    for (int y = 230; y < 249; ++y) {
        // These columns lie inside the second label's frame, which starts at 34 and is 20 wide.
        // Smoothed text has no fixed colour, so any pixel that is not white and has nearly equal
        // red and blue will do.
        for (int x = 35; x < 44; ++x) {
            const QRgb pixel = image.pixel(x, y);
            greyNumber |= !test::isWhite(pixel) && std::abs(qRed(pixel) - qBlue(pixel)) < 8;
        }
    }
    EXPECT_TRUE(greyNumber);
}

TEST(CallPreviewTest, ContourOfThirtySevenPointsGivesThirtyEightSquares) {
    FloatMap data{{"Size", 4.0f}, {"SFreq", 50.0f}, {"EFreq", 30.0f}, {"Start", 0.0f}};
    for (int k = 1; k <= 37; ++k) data["Freq" + std::to_string(k)] = 50.0f - 0.5f * k;
    CallPreviewDrawing drawing;
    drawing.layOutCalls({CallMeasurements(data, 1)});
    const std::vector<QPointF> points = drawing.contourPoints(0);
    ASSERT_EQ(points.size(), 38u);
    EXPECT_EQ(points.front(), QPointF(0.0, 125.0));
    // 37 steps of 0.3 pt make 11.1, short of the strip's full width of 4 ms * 3 = 12 pt.
    EXPECT_NEAR(points.back().x(), 11.1, 1e-12);
    // The last point is Freq37, 31.5 kHz at 78.75 pt. The end frequency of 30 kHz would lie at 75,
    // so it adds no point of its own.
    EXPECT_DOUBLE_EQ(points.back().y(), (50.0f - 0.5f * 37) * 2.5);
    EXPECT_TRUE(drawing.contourPoints(1).empty());
    EXPECT_TRUE(drawing.contourPoints(-1).empty());
}

TEST(CallPreviewTest, HighlightMovesFromOneCallToAnother) {
    CallPreviewView view(callsOf({5.0f, 8.0f, 6.0f, 7.0f, 5.0f}));
    // Grabs a new image on every call, so the count reflects the selection at that moment.
    auto redIn = [&](double left, double width) {
        const QImage image = test::grabImage(*view.preview());
        int red = 0;
        for (int x = static_cast<int>(left); x < static_cast<int>(left + width); ++x) {
            for (int y = 0; y < 250; ++y) red += test::isReddish(image.pixel(x, y)) ? 1 : 0;
        }
        return red;
    };
    const auto& strips = view.preview()->drawing().strips();
    view.setSelectedCall(2);
    EXPECT_GT(redIn(strips[2].frame.x(), strips[2].frame.width()), 0);
    EXPECT_EQ(redIn(strips[4].frame.x(), strips[4].frame.width()), 0);
    view.setSelectedCall(4);
    // The old highlight must be gone, not merely joined by a new one.
    EXPECT_EQ(redIn(strips[2].frame.x(), strips[2].frame.width()), 0);
    EXPECT_GT(redIn(strips[4].frame.x(), strips[4].frame.width()), 0);
    EXPECT_EQ(view.selectedCall(), 4);
}

TEST(CallPreviewTest, WithoutCallsThePlotIsEmptyBorderedAndOneCallWide) {
    // No list at all and an empty list must look the same.
    for (const std::optional<std::vector<CallMeasurements>>& calls :
         {std::optional<std::vector<CallMeasurements>>(),
          std::optional<std::vector<CallMeasurements>>(std::vector<CallMeasurements>{})}) {
        CallPreviewView view(calls);
        EXPECT_EQ(view.size(), QSize(125, 250));
        EXPECT_TRUE(view.preview()->drawing().strips().empty());
        const QImage image = test::grabImage(*view.preview());
        // One pixel from the middle part of each side: columns 0 and 124, rows 0 and 249 are the
        // outermost of the 125 by 250 image.
        EXPECT_TRUE(test::isDark(image.pixel(0, 100)));
        EXPECT_TRUE(test::isDark(image.pixel(124, 100)));
        EXPECT_TRUE(test::isDark(image.pixel(60, 0)));
        EXPECT_TRUE(test::isDark(image.pixel(60, 249)));
        EXPECT_TRUE(test::isWhite(image.pixel(60, 100)));
    }
}

TEST(CallPreviewTest, CallWithoutDurationIsLeftOutAndTheOthersKeepTheirNumbers) {
    std::vector<CallMeasurements> calls = callsOf({5.0f, 8.0f});
    calls[0].callData.erase("Size");
    CallPreviewDrawing drawing;
    drawing.layOutCalls(calls);
    ASSERT_EQ(drawing.strips().size(), 1u);
    // The index remains the position in the list passed in, and the label is that index plus 1.
    // The strip itself moves up to x = 3, so the call left out leaves no gap.
    EXPECT_EQ(drawing.strips()[0].index, 1);
    EXPECT_EQ(drawing.strips()[0].label, QStringLiteral("2"));
    EXPECT_DOUBLE_EQ(drawing.strips()[0].frame.x(), 3.0);
}

}  // namespace
}  // namespace noctivox
