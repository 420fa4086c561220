#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "audio/Spectrogram.h"
#include "measurements/CallMeasurements.h"

class QPainter;

namespace noctivox {

/// The spectrogram of the recording on show: time in real-time ms across, frequency in real-time
/// kHz upwards, the level as colour from `floorDb` (dark) to the loudest level (bright). The
/// calls are boxes with their numbers, the picked one red with its contour over it. The wheel
/// zooms time around the pointer (with Shift: frequency), a drag scrolls; + and − zoom, the
/// arrow keys scroll, 0 shows everything. Clicking a box picks its call.
class SpectrogramView : public QWidget {
    Q_OBJECT

  public:
    explicit SpectrogramView(QWidget* parent = nullptr);

    /// The level shown darkest until the user chooses another.
    static constexpr double kDefaultFloorDb = -100.0;

    /// Shows `spectrogram` (null: nothing, with a line saying so) and the calls found in it.
    /// `image`, when given, is render(*spectrogram, floorDb()) made beforehand (on a worker
    /// thread, so that a long recording's picture is not drawn on this one).
    void setSpectrogram(std::shared_ptr<const Spectrogram> spectrogram,
                        std::vector<CallMeasurements> calls, QImage image = QImage());
    /// One pixel per frame and bin, the highest frequency on the top row, coloured from
    /// `floorDb` to the loudest level. Thread-safe (touches no widget).
    static QImage render(const Spectrogram& spectrogram, double floorDb);
    /// The same on the scale of another spectrogram whose loudest level is `loudestDb`: the
    /// pieces of one recording in the same colours.
    static QImage render(const Spectrogram& spectrogram, double floorDb, float loudestDb);
    /// Highlights call `index` (-1 for none).
    void setSelectedCall(int index);
    int selectedCall() const { return selected_; }
    const std::shared_ptr<const Spectrogram>& spectrogram() const { return spectrogram_; }
    /// A finer spectrogram of part of the recording, starting at `startMs`, with its picture
    /// at the floor shown: drawn instead of the overview wherever it covers the visible range.
    /// Null drops it.
    void setDetail(std::shared_ptr<const Spectrogram> detail, double startMs, QImage image);
    /// True while a detail covers the whole visible range.
    bool showsDetail() const;
    /// The finer spectrogram last set (null when none).
    const std::shared_ptr<const Spectrogram>& detail() const { return detail_; }
    /// The level shown darkest; anything quieter is as dark.
    void setFloorDb(double floorDb);
    double floorDb() const { return floorDb_; }
    /// The visible time range in ms and frequency range in kHz.
    void setVisibleRange(double startMs, double endMs, double lowKHz, double highKHz);
    double visibleStartMs() const { return startMs_; }
    double visibleEndMs() const { return endMs_; }
    double visibleLowKHz() const { return lowKHz_; }
    double visibleHighKHz() const { return highKHz_; }
    /// Shows the whole recording and every frequency.
    void showAll();
    /// Where the sound being played has come to, in real-time ms, drawn as a line across the
    /// frequencies; absent when nothing plays.
    void setPlayPosition(std::optional<double> ms);
    const std::optional<double>& playPosition() const { return playMs_; }
    /// The unit of the time axis: "ms", or "s" once kSecondsAxisFromMs or more are visible.
    QString timeAxisUnit() const;
    static constexpr double kSecondsAxisFromMs = 10000.0;
    /// The colour of that line (for tests).
    static QColor playPositionColour();

    /// Where a time and frequency lie in the widget, and the box of call `index` (empty when
    /// it has no start, length or frequencies).
    QPointF position(double ms, double kHz) const;
    QRectF callBox(int index) const;
    /// The area the spectrogram is drawn in (inside the axes).
    QRect plotRect() const;

  signals:
    /// The user clicked the box of call `index`.
    void callPicked(int index);
    /// The visible range or the floor changed: a finer detail may be wanted.
    void visibleRangeChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void renderImage();
    void drawLevels(QPainter& painter, const QRect& plot, const Spectrogram& s, const QImage& image,
                    double offsetMs) const;
    void zoomTime(double factor, double aroundMs);
    void scrollTime(double deltaMs);

    std::shared_ptr<const Spectrogram> spectrogram_;
    std::vector<CallMeasurements> calls_;
    QImage image_;
    std::shared_ptr<const Spectrogram> detail_;
    QImage detailImage_;
    double detailStartMs_ = 0.0;
    int selected_ = -1;
    std::optional<double> playMs_;
    double floorDb_ = kDefaultFloorDb;
    double startMs_ = 0.0;
    double endMs_ = 1.0;
    double lowKHz_ = 0.0;
    double highKHz_ = 1.0;
    std::optional<QPoint> dragFrom_;
    double dragStartMs_ = 0.0;
    bool dragged_ = false;
};

}  // namespace noctivox
