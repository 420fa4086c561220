/*
 * Shows the chart of one night picked by folder and date. Loading replaces the report and fills
 * the folder list, the chosen folder fills the night list, and the canvas looks up the chosen
 * night anew at each paint. No pointer to a night is kept between paints, so the two lists and the
 * report are the whole state. The lists are refilled with their signals blocked, so each refill
 * has to trigger the next step itself.
 */
#include "ui/NightReportView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "catalogue/FileReading.h"
#include "ui/NightChart.h"

namespace noctivox {

namespace {

// Paints the chart of the view's night at the page's proportions, as large as it fits.
class ChartCanvas : public QWidget {
  public:
    // The view is also the canvas's parent, so the reference outlasts every paint.
    explicit ChartCanvas(const NightReportView& view, QWidget* parent)
        : QWidget(parent), view_(view) {
        setMinimumSize(420, 300);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        const NightPasses* night = view_.shownNight();
        // With no night to show, only the window colour is painted.
        if (night == nullptr)
            return;
        // The smaller ratio keeps the whole page visible. A canvas of 1000 x 595 gives min(1.19,
        // 1.0) = 1, and the spare 158 pixels are split into 79 on each side.
        const double scale = std::min(width() / kNightChartWidth, height() / kNightChartHeight);
        painter.translate((width() - kNightChartWidth * scale) / 2.0,
                          (height() - kNightChartHeight * scale) / 2.0);
        painter.scale(scale, scale);
        paintNightChart(painter, QSizeF(kNightChartWidth, kNightChartHeight), *night);
    }

  private:
    const NightReportView& view_;
};

}  // namespace

NightReportView::NightReportView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* choices = new QHBoxLayout;
    folders_ = new QComboBox(this);
    nights_ = new QComboBox(this);
    choices->addWidget(new QLabel(tr("Folder:"), this));
    choices->addWidget(folders_, 1);
    choices->addWidget(new QLabel(tr("Night:"), this));
    choices->addWidget(nights_);
    layout->addLayout(choices);
    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    layout->addWidget(summary_);
    canvas_ = new ChartCanvas(*this, this);
    layout->addWidget(canvas_, 1);
    // A new folder refills the nights and repaints; a new night only needs the repaint.
    connect(folders_, &QComboBox::currentIndexChanged, this, [this] { folderChosen(); });
    connect(nights_, &QComboBox::currentIndexChanged, canvas_, [this] { canvas_->update(); });
}

std::optional<QString> NightReportView::load(const std::filesystem::path& results) {
    std::string error;
    const std::optional<std::string> table = readFileBytes(results / "recordings.csv", &error);
    if (!table)
        return tr("%1 cannot be read: %2")
            .arg(QString::fromStdString((results / "recordings.csv").string()),
                 QString::fromStdString(error));
    std::optional<NightReport> report = nightReport(*table, "classic", error);
    if (!report)
        return QString::fromStdString(error);
    // Reached only after reading and parsing succeeded, which is why a failed load leaves the old
    // report on show. Pointers from shownNight() must not be used after this.
    report_ = std::move(*report);
    summary_->setText(tr("%n bat pass(es) in %1; %2 recording(s) without a usable time, %3 "
                         "without a bat.",
                         nullptr, report_.passes)
                          .arg(QString::fromStdString(results.filename().string()))
                          .arg(report_.withoutTime)
                          .arg(report_.notBats));
    // Unblocked, the clearing and the first added item would each run folderChosen() on a
    // half-filled list.
    const QSignalBlocker blocker(folders_);
    folders_->clear();
    for (const NightPasses& night : report_.nights) {
        const QString folder = QString::fromStdString(night.folder);
        // A folder has an entry in the report for each of its nights but is listed once, in order
        // of first appearance.
        if (folders_->findText(folder) < 0)
            folders_->addItem(folder);
    }
    folderChosen();
    return std::nullopt;
}

// The first night added becomes the current one. As the signals of the list are blocked, the
// repaint is asked for at the end.
void NightReportView::folderChosen() {
    const QSignalBlocker blocker(nights_);
    nights_->clear();
    const std::string folder = folders_->currentText().toStdString();
    for (const NightPasses& night : report_.nights) {
        if (night.folder == folder)
            nights_->addItem(QString::fromStdString(night.night));
    }
    canvas_->update();
}

// Finds the night by the texts of both lists; the pointer leads into the report and holds until
// the next load.
const NightPasses* NightReportView::shownNight() const {
    const std::string folder = folders_->currentText().toStdString();
    const std::string date = nights_->currentText().toStdString();
    for (const NightPasses& night : report_.nights) {
        if (night.folder == folder && night.night == date)
            return &night;
    }
    return nullptr;
}

void NightReportView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
}

}  // namespace noctivox
