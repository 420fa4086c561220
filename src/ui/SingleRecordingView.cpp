#include "ui/SingleRecordingView.h"

#include <QEasingCurve>
#include <QEvent>
#include <QFutureWatcher>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <tuple>

#include "audio/BatSoundContainer.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/GuanoMetadata.h"
#include "audio/RecordingProblem.h"
#include "audio/RecordingTime.h"
#include "audio/Spectrogram.h"

#include "batch/BatchAnalysis.h"
#include "callfinder/CallFinderSensitivity.h"
#include "identification/RecordingTables.h"
#include "identification/ScientificNames.h"
#include "ui/CallPreview.h"
#include "ui/Icons.h"
#include "ui/ListeningBar.h"
#include "ui/RecordingResults.h"
#include "ui/ResultList.h"
#include "ui/SpectrogramTiles.h"
#include "ui/SpectrogramView.h"

namespace noctivox {

namespace {
/// Samples kept for zooming into the spectrogram: 80 MB, a minute at 384 kHz.
constexpr std::size_t kDetailSampleLimit = 20'000'000;
}  // namespace

/// What the worker made of a recording: its calls and rows, and what the heading tells.
struct LoadedRecording {
    /// The view went before the work started: nothing was done.
    bool skipped = false;
    std::optional<std::vector<CallMeasurements>> calls;
    std::optional<std::vector<ParameterRow>> rows;
    RowSource source = RowSource::CallFinder;
    /// The sensitivity and level of the call finder's search, when it found the calls.
    std::int64_t sensitivity = -1;
    std::optional<double> level;
    std::string bands;
    std::optional<audioHeader> header;
    /// Why the call finder had nothing to search: the recording is no usable one.
    std::optional<std::string> problem;
    /// What the loading said on the way (a call file's calls beyond the recording's end, a
    /// filter skipped), for the heading rather than standard output.
    std::vector<std::string> notes;
    /// Of the first channel, in real time; null when the samples could not be loaded.
    std::shared_ptr<const Spectrogram> spectrogram;
    /// Its picture at the default floor.
    QImage spectrogramImage;
    /// The first channel's samples, kept for finer spectrograms of a zoomed range when the
    /// recording is short enough (kDetailSampleLimit); null otherwise.
    std::shared_ptr<const std::vector<float>> samples;
    /// For a longer recording: the finer spectrograms, made in tiles from its file.
    std::shared_ptr<SpectrogramTiles> tiles;
};

namespace {

/// `abandoned` is looked at between the stages: a view gone during the search spares the
/// spectrogram's second reading of the samples.
LoadedRecording loadRecording(URLItem& item, const SettingsStore& settings,
                              const CallSearch& search, const std::atomic<bool>& abandoned) {
    LoadedRecording loaded;
    const ThreadDiagnostics notes(loaded.notes);
    std::error_code ec;
    const bool hasCallFile = std::filesystem::exists(item.callFileLocation(), ec);
    loaded.header = FDSoundFileSpecs::readHeader(item.url);
    loaded.calls = item.displayCalls(settings, search);
    std::vector<std::string> fileHeader;
    // A search that found nothing is not kept: without a file beside the recording asking for
    // the rows would search the whole recording a second time for the same nothing.
    if (loaded.calls || hasCallFile || std::filesystem::exists(item.parameterFileLocation(), ec))
        loaded.rows = item.parameterRows(settings, search, &fileHeader);
    // A parameter file always has a header line; without one the rows came from the calls.
    if (!fileHeader.empty())
        loaded.source = RowSource::ParameterFile;
    else
        loaded.source = hasCallFile ? RowSource::CallFile : RowSource::CallFinder;
    if (!hasCallFile && !loaded.calls)
        loaded.problem = unusableRecordingProblem(item.url.string());
    if (abandoned.load()) {
        loaded.skipped = true;
        return loaded;
    }
    if (!loaded.problem && loaded.header && loaded.header->sampleCount > 0) {
        try {
            // The diagnostic alert: a skipped filter was told once already, by the search.
            const BatSoundContainer sound(item.url, settings);
            const double rate =
                static_cast<double>(loaded.header->samplerate) *
                static_cast<double>(std::max<std::int64_t>(1, loaded.header->timeExpansion));
            const std::span<const float> channel(sound.soundData().data(),
                                                 static_cast<std::size_t>(sound.sampleCount()));
            loaded.spectrogram = std::make_shared<const Spectrogram>(
                computeSpectrogram(channel, rate, spectrogramFftSize(rate)));
            loaded.spectrogramImage =
                SpectrogramView::render(*loaded.spectrogram, SpectrogramView::kDefaultFloorDb);
            if (channel.size() <= kDetailSampleLimit)
                loaded.samples =
                    std::make_shared<const std::vector<float>>(channel.begin(), channel.end());
            else if (!sound.filterSettings().lowpass && !sound.filterSettings().hipass)
                // Tiles are read from the file as it is: with a filter on they would show
                // another signal than the overview, which then stays the only picture.
                loaded.tiles = std::make_shared<SpectrogramTiles>(
                    item.url, *loaded.header, rate, loaded.spectrogram->fftSize);
        } catch (const AudioError&) {
            // No samples, no spectrogram; the heading and the problem line say the rest.
        }
    }
    if (!hasCallFile) {
        loaded.sensitivity = item.lastCallFinder();
        loaded.level = item.lastThreshold();
        loaded.bands = item.lastBands();
    }
    return loaded;
}

QString sensitivityName(std::int64_t sensitivity) {
    switch (sensitivity) {
        case 0:
            return SingleRecordingView::tr("Low");
        case 1:
            return SingleRecordingView::tr("Mid");
        case 2:
            return SingleRecordingView::tr("High");
        case storedValue(CallFinderSensitivity::Auto):
            return SingleRecordingView::tr("Auto");
        default:
            return QString();
    }
}

/// The heading's line on the recording itself and where its calls came from.
/// `hasRows`: the recording gave calls to classify (its rows are no longer in `loaded`).
QString sourceLine(const LoadedRecording& loaded, const URLItem& item, bool hasRows) {
    QStringList parts;
    if (const std::optional<audioHeader>& header = loaded.header;
        header && header->samplerate > 0) {
        const double seconds =
            static_cast<double>(header->sampleCount) / static_cast<double>(header->samplerate);
        parts << SingleRecordingView::tr("%1 s at %2 kHz")
                     .arg(seconds, 0, 'f', seconds < 10.0 ? 2 : 1)
                     .arg(static_cast<double>(header->samplerate) / 1000.0, 0, 'g', 4);
        if (header->timeExpansion > 1) {
            const double factor = static_cast<double>(header->timeExpansion);
            parts << SingleRecordingView::tr("time expansion %1 (%2 s at %3 kHz in real time)")
                         .arg(header->timeExpansion)
                         .arg(seconds / factor, 0, 'f', seconds / factor < 10.0 ? 2 : 1)
                         .arg(static_cast<double>(header->samplerate) * factor / 1000.0, 0, 'g', 4);
        }
    }
    // A recording that cannot be used gave no calls from anywhere; the problem line says why.
    if (loaded.problem)
        return parts.join(QStringLiteral(" · "));
    switch (loaded.source) {
        case RowSource::ParameterFile:
            parts << SingleRecordingView::tr("calls from the parameter file %1")
                         .arg(QString::fromStdString(
                             item.parameterFileLocation().filename().string()));
            break;
        case RowSource::CallFile:
            parts << SingleRecordingView::tr("calls from the call file %1")
                         .arg(QString::fromStdString(item.callFileLocation().filename().string()));
            break;
        case RowSource::CallFinder: {
            QString finder = SingleRecordingView::tr("calls from the call finder, %1")
                                 .arg(sensitivityName(loaded.sensitivity));
            if (loaded.level && *loaded.level > 0.0) {
                finder += SingleRecordingView::tr(" (threshold %1, %2 dBFS)")
                              .arg(QString::number(*loaded.level, 'g', 3))
                              .arg(20.0 * std::log10(*loaded.level), 0, 'f', 1);
            }
            parts << finder;
            break;
        }
    }
    // Empty tables and "---" alone look like a fault; this says what happened and what to try.
    if (!hasRows) {
        parts << (loaded.source == RowSource::CallFinder && loaded.sensitivity != storedValue(CallFinderSensitivity::Auto)
                      ? SingleRecordingView::tr("no calls found: a higher sensitivity or Auto "
                                                "may find quieter ones")
                      : SingleRecordingView::tr("no calls found"));
    }
    return parts.join(QStringLiteral(" · "));
}

constexpr int kPlotHeight = 250;
/// The least height the plots are given between the tabs and their scroll bar, when the
/// tables are given the room on a small screen.
constexpr int kPlotMinimumHeight = 110;
/// The plots' share of the height of plots and tables, until the user moves the handle: on a
/// 700-point screen the tables show twice the rows they would beneath full-height plots.
constexpr double kPlotsShare = 0.42;
/// The pause after the last zoom or scroll before a finer spectrogram is made.
constexpr int kDetailDelayMs = 80;
/// Three tables of "Pipistrellus pipistrellus 0.982345" with their row numbers.
constexpr int kTablesMinimumWidth = 3 * 190;
constexpr int kHintDurationMs = 4000;
/// Points of plot shown on either side of a call scrolled into view.
constexpr int kRevealMargin = 40;

/// The user's decimal separator for the summary line, as UTF-8.
std::string localeDecimalSeparator() {
    const QString point = QLocale().decimalPoint();
    return point.isEmpty() ? std::string(".") : point.toStdString();
}

/// A generation whose genus/group model could not be loaded shows no rows at all (the
/// command-line tool lists its calls as "---").
RecordingTables shownTables(GenerationIdentification& identification) {
    if (identification.genusModelFailed) {
        return {};
    }
    return std::move(identification.tables);
}

/// The summary line spelt out, a row a line: "disturbance (Stoerung): 0.6 over 1 call".
QString summaryRowsText(const std::vector<ResultItem>& rows) {
    QStringList lines;
    for (const ResultItem& row : rows) {
        const std::string_view name = scientificName(row.result);
        const QString code = QString::fromStdString(row.result);
        const QString label =
            name.empty() || name == row.result
                ? code
                : QStringLiteral("%1 (%2)").arg(
                      QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), code);
        lines << (row.count == 1 ? SingleRecordingView::tr("%1: %2 over 1 call")
                                       .arg(label)
                                       .arg(row.probability, 0, 'g', 2)
                                 : SingleRecordingView::tr("%1: %2 over %3 calls")
                                       .arg(label)
                                       .arg(row.probability, 0, 'g', 2)
                                       .arg(row.count));
    }
    return lines.join(QLatin1Char('\n'));
}

QString modelErrorText(const std::vector<std::string>& errors) {
    QStringList lines;
    for (const std::string& error : errors) {
        lines << QString::fromStdString(error);
    }
    return lines.join(QLatin1Char('\n'));
}

QWidget* titledColumn(const QString& title, QWidget* list, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, column);
    QFont headline = label->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1.0);
    label->setFont(headline);
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(label);
    layout->addWidget(list, 1);
    return column;
}

/// The heading's second line: time and source, recorder, position.
QString originLine(const std::filesystem::path& location, const GuanoMetadata* guano) {
    QStringList parts;
    if (const std::optional<RecordingTimestamp> time = recordingTimestamp(location, guano)) {
        QString when = QString::fromStdString(time->iso);
        when.replace(QLatin1Char('T'), QLatin1Char(' '));
        switch (time->source) {
            case TimestampSource::Guano:
                parts << SingleRecordingView::tr("%1 (recorder metadata)").arg(when);
                break;
            case TimestampSource::FileName:
                parts << SingleRecordingView::tr("%1 (from the file name)").arg(when);
                break;
            case TimestampSource::ModificationTime:
                parts << SingleRecordingView::tr("%1 (file modified)").arg(when);
                break;
        }
    }
    if (guano != nullptr) {
        QStringList recorder;
        for (const char* key : {"Make", "Model"}) {
            if (const std::string* value = guano->value(key))
                recorder << QString::fromStdString(*value);
        }
        if (!recorder.isEmpty())
            parts << recorder.join(QLatin1Char(' '));
        if (const std::optional<GeoPosition> position = guano->position()) {
            parts << SingleRecordingView::tr("%1, %2").arg(
                QString::fromStdString(position->latitudeText),
                QString::fromStdString(position->longitudeText));
        }
        if (const std::optional<std::int64_t> factor = guano->timeExpansion())
            parts << SingleRecordingView::tr("time expansion %1 (metadata)").arg(*factor);
    }
    return parts.join(QStringLiteral(" · "));
}

}  // namespace

SingleRecordingView::SingleRecordingView(std::shared_ptr<URLItem> item, RecordingResults& results,
                                         const SettingsStore& settings, CallSearch search,
                                         std::shared_ptr<ModelLibrary> models, QThreadPool* pool,
                                         QWidget* parent)
    : QWidget(parent),
      item_(std::move(item)),
      results_(results),
      settings_(settings),
      search_(std::move(search)),
      models_(std::move(models)),
      fileResult_(QStringLiteral("---")),
      abandoned_(std::make_shared<std::atomic<bool>>(false)),
      pool_(pool != nullptr ? pool : QThreadPool::globalInstance()),
      ownPool_(pool == nullptr) {
    auto* layout = new QVBoxLayout(this);

    const GuanoReading guano = readGuano(item_->url);
    heading_ = new QLabel(this);
    heading_->setTextFormat(Qt::RichText);
    heading_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    heading_->setWordWrap(true);
    originText_ =
        originLine(item_->url, guano.metadata ? &*guano.metadata : nullptr).toHtmlEscaped();
    metadata_ = new QLabel(this);
    metadata_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    metadata_->setWordWrap(true);
    metadata_->setVisible(false);
    QStringList fields;
    if (guano.metadata) {
        for (const auto& [key, value] : guano.metadata->fields)
            fields << QStringLiteral("%1: %2").arg(QString::fromStdString(key),
                                                   QString::fromStdString(value));
    } else if (!guano.error.empty()) {
        fields << tr("The recorder's metadata was not read: %1")
                      .arg(QString::fromStdString(guano.error));
    }
    metadata_->setText(fields.join(QLatin1Char('\n')));
    auto* headingRow = new QHBoxLayout;
    headingRow->addWidget(heading_, 1);
    busyLabel_ = new QLabel(this);
    busy_ = new QProgressBar(this);
    busy_->setRange(0, 0);  // no known end: the bar moves to and fro
    busy_->setTextVisible(false);
    busy_->setMaximumWidth(120);
    headingRow->addWidget(busyLabel_, 0, Qt::AlignTop);
    headingRow->addWidget(busy_, 0, Qt::AlignTop);
    auto* metadataButton = new QToolButton(this);
    metadataButton->setText(tr("Metadata"));
    metadataButton->setCheckable(true);
    metadataButton->setToolTip(tr("Every field of the recorder's GUANO metadata"));
    metadataButton->setVisible(!fields.isEmpty());
    connect(metadataButton, &QToolButton::toggled, metadata_, &QLabel::setVisible);
    metadataButton_ = metadataButton;
    headingRow->addWidget(metadataButton, 0, Qt::AlignTop);
    layout->addLayout(headingRow);
    layout->addWidget(metadata_);
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("recordingProblem"));
    problem_->setWordWrap(true);
    problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problem_->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold;"));
    problem_->setVisible(false);
    layout->addWidget(problem_);

    // An empty plot until the worker has found the calls.
    preview_ = new CallPreviewView(std::nullopt);
    plotArea_ = new QScrollArea(this);
    plotArea_->setWidget(preview_);
    plotArea_->setWidgetResizable(false);
    plotArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    plotArea_->setFrameShape(QFrame::NoFrame);
    plotArea_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Full height when there is room; lower, the calls plot scrolls upwards too.
    const int scrollBar = plotArea_->horizontalScrollBar()->sizeHint().height();
    plotArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    plotArea_->setMinimumHeight(kPlotMinimumHeight + scrollBar);
    plotArea_->setMaximumHeight(kPlotHeight + scrollBar);
    // Laid over the viewport, not the scroll area's widget: the plot replaced on loading
    // leaves it in place.
    plotMessage_ = new QLabel(plotArea_->viewport());
    plotMessage_->setObjectName(QStringLiteral("plotMessage"));
    plotMessage_->setAlignment(Qt::AlignCenter);
    plotMessage_->setWordWrap(true);
    plotMessage_->setMargin(12);
    plotMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    plotMessage_->setStyleSheet(QStringLiteral("color: #b00020;"));
    // Over the empty plot's frame, which would otherwise run through the text.
    plotMessage_->setAutoFillBackground(true);
    plotMessage_->setBackgroundRole(QPalette::Base);
    auto* overPlot = new QVBoxLayout(plotArea_->viewport());
    overPlot->setContentsMargins(0, 0, 0, 0);
    overPlot->addWidget(plotMessage_);
    plotMessage_->hide();
    spectrogram_ = new SpectrogramView(this);
    spectrogram_->setMinimumHeight(plotArea_->minimumHeight());
    spectrogram_->setMaximumHeight(plotArea_->maximumHeight());
    plotTabs_ = new QTabWidget(this);
    plotTabs_->setDocumentMode(true);
    plotTabs_->addTab(plotArea_, tr("Calls"));
    plotTabs_->addTab(spectrogram_, tr("Spectrogram"));
    notesButton_ = new QToolButton(plotTabs_);
    notesButton_->setObjectName(QStringLiteral("loadingNotes"));
    notesButton_->setAutoRaise(true);
    notesButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    notesButton_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    notesButton_->setIconSize(QSize(14, 14));
    connect(notesButton_, &QToolButton::clicked, this, [this] {
        QToolTip::showText(notesButton_->mapToGlobal(notesButton_->rect().bottomLeft()),
                           notesButton_->toolTip(), notesButton_);
    });
    plotTabs_->setCornerWidget(notesButton_, Qt::TopRightCorner);
    notesButton_->hide();
    // The plots (with the listening controls) above the handle, the tables beneath: on a
    // small screen the tables would otherwise show only a few rows.
    plotSplitter_ = new QSplitter(Qt::Vertical, this);
    plotSplitter_->setObjectName(QStringLiteral("plotSplitter"));
    plotSplitter_->setChildrenCollapsible(false);
    plotsPane_ = new QWidget(plotSplitter_);
    auto* plotsBox = new QVBoxLayout(plotsPane_);
    plotsBox->setContentsMargins(0, 0, 0, 0);
    plotsBox->addWidget(plotTabs_);
    plotSplitter_->addWidget(plotsPane_);
    auto* tablesPane = new QWidget(plotSplitter_);
    auto* tablesBox = new QVBoxLayout(tablesPane);
    tablesBox->setContentsMargins(0, 0, 0, 0);
    plotSplitter_->addWidget(tablesPane);
    plotSplitter_->setStretchFactor(0, 0);
    plotSplitter_->setStretchFactor(1, 1);
    connect(plotSplitter_, &QSplitter::splitterMoved, this, [this] {
        plotsHeight_ = plotSplitter_->sizes().value(0);
        emit plotsHeightChanged(*plotsHeight_);
    });
    layout->addWidget(plotSplitter_, 1);

    tablesRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(tablesRow_);
    row->setContentsMargins(0, 0, 0, 0);
    genusList_ = new ResultList(ResultList::LineLayout::Centred, true);
    speciesList_ = new ResultList(ResultList::LineLayout::Leading, false);
    speciesOnlyList_ = new ResultList(ResultList::LineLayout::Leading, false);
    genusColumn_ = titledColumn(tr("Genus/Group"), genusList_, tablesRow_);
    row->addWidget(genusColumn_, 1);
    row->addWidget(titledColumn(tr("Genus/Species"), speciesList_, tablesRow_), 1);
    row->addWidget(titledColumn(tr("Species"), speciesOnlyList_, tablesRow_), 1);
    legend_ = new QLabel(tr("Each row: the classic models' result, and beneath it in grey the "
                            "2024 models' result for the same call"),
                         this);
    legend_->setWordWrap(true);
    QPalette legendPalette = legend_->palette();
    legendPalette.setColor(QPalette::WindowText,
                           legendPalette.color(QPalette::Disabled, QPalette::WindowText));
    legend_->setPalette(legendPalette);
    tablesBox->addWidget(legend_);
    // On a narrow screen the three tables keep a width their names can be read in and scroll
    // sideways together, rather than each cutting its names off.
    tablesRow_->setMinimumWidth(kTablesMinimumWidth);
    tablesArea_ = new QScrollArea(this);
    tablesArea_->setWidget(tablesRow_);
    tablesArea_->setWidgetResizable(true);
    tablesArea_->setFrameShape(QFrame::NoFrame);
    tablesArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tablesBox->addWidget(tablesArea_, 1);

    // The hint lies over the bottom edge of the Genus/Group list and lets clicks through.
    hint_ = new QWidget(genusColumn_);
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // On the list's own background, so that the rows beneath do not run through its text; it
    // fades out with the hint.
    hint_->setAutoFillBackground(true);
    hint_->setBackgroundRole(QPalette::Base);
    auto* hintRow = new QHBoxLayout(hint_);
    hintRow->setContentsMargins(6, 2, 6, 2);
    auto* arrow = new QLabel(hint_);
    arrow->setPixmap(icons::upArrow(palette().color(QPalette::WindowText)).pixmap(16, 16));
    auto* hintText = new QLabel(tr("Choose a call for details"), hint_);
    QFont bold = hintText->font();
    bold.setBold(true);
    hintText->setFont(bold);
    hintRow->addStretch(1);
    hintRow->addWidget(arrow);
    hintRow->addWidget(hintText);
    hintRow->addStretch(1);
    hintOpacity_ = new QGraphicsOpacityEffect(hint_);
    hintOpacity_->setOpacity(1.0);
    hint_->setGraphicsEffect(hintOpacity_);
    hintAnimation_ = new QPropertyAnimation(hintOpacity_, "opacity", this);
    hintAnimation_->setDuration(kHintDurationMs);
    // The standard ease-in-out timing curve.
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    hintAnimation_->setEasingCurve(easeInOut);
    // The hint lies inside the list's width: a list narrower than the hint would cut its text.
    genusList_->setMinimumWidth(hint_->sizeHint().width());
    genusList_->installEventFilter(this);
    hint_->installEventFilter(this);

    fileResultLabel_ = new QLabel(fileResult_, this);
    fileResultLabel_->setAutoFillBackground(true);
    QPalette white = fileResultLabel_->palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    fileResultLabel_->setPalette(white);
    fileResultLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    fileResultLabel_->setMargin(8);
    fileResultLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileResultLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(fileResultLabel_);

    tablesRow_->installEventFilter(this);
    connect(genusList_, &ResultList::rowPicked, this, [this](int n) {
        const auto& genus = results_.genusClassificationResults();
        if (genus && n >= 0 && static_cast<std::size_t>(n) < genus->size()) {
            results_.setCallSelection((*genus)[static_cast<std::size_t>(n)]);
        }
    });
    detailTimer_ = new QTimer(this);
    detailTimer_->setSingleShot(true);
    detailTimer_->setInterval(kDetailDelayMs);
    connect(detailTimer_, &QTimer::timeout, this, &SingleRecordingView::startDetail);
    // Not restarted by every step of a scroll: a long scroll gets a finer picture every so
    // often on the way, not only once it stops.
    connect(spectrogram_, &SpectrogramView::visibleRangeChanged, this, [this] {
        if (!detailTimer_->isActive())
            detailTimer_->start();
    });
    connect(spectrogram_, &SpectrogramView::callPicked, this, [this](int n) {
        const auto& genus = results_.genusClassificationResults();
        if (genus && n >= 0 && static_cast<std::size_t>(n) < genus->size()) {
            results_.setCallSelection((*genus)[static_cast<std::size_t>(n)]);
        }
    });
    connect(&results_, &RecordingResults::callSelectionChanged, this,
            &SingleRecordingView::callSelectionChanged);
    connect(&results_, &RecordingResults::resultsChanged, this, &SingleRecordingView::refreshLists);
    refreshLists();
    updateHeading();
    startLoading();
}

SingleRecordingView::~SingleRecordingView() {
    abandoned_->store(true);
    if (ownPool_ && loadWatcher_ != nullptr)
        static_cast<QFutureWatcher<LoadedRecording>*>(loadWatcher_)->waitForFinished();
}

void SingleRecordingView::startLoading() {
    keepThreadDiagnostics();
    loading_ = true;
    updateBusy();
    auto* watcher = new QFutureWatcher<LoadedRecording>(this);
    loadWatcher_ = watcher;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        LoadedRecording loaded = watcher->result();
        if (!loaded.skipped)
            applyLoading(std::move(loaded));
    });
    // The task holds the node; the settings and the search are the window's, which waits for
    // its pool before they go (or this view waits, with the global pool).
    watcher->setFuture(QtConcurrent::run(
        pool_, [item = item_, settings = &settings_, search = search_, abandoned = abandoned_] {
            if (abandoned->load()) {
                LoadedRecording skipped;
                skipped.skipped = true;
                return skipped;
            }
            return loadRecording(*item, *settings, search, *abandoned);
        }));
}

void SingleRecordingView::applyLoading(LoadedRecording loaded) {
    calls_ = std::move(loaded.calls);
    rows_ = std::move(loaded.rows);
    // Without calls there is none to choose: the hint would point at an empty table.
    if (!rows_ || rows_->empty())
        hint_->hide();
    rowSource_ = loaded.source;
    searchSensitivity_ = loaded.sensitivity;
    searchLevel_ = loaded.level;
    searchBands_ = loaded.bands;
    problemText_ = loaded.problem ? QString::fromStdString(*loaded.problem) : QString();
    if (loaded.problem) {
        problem_->setText(tr("This recording cannot be used: %1").arg(problemText_));
        problem_->setVisible(true);
    }
    loading_ = false;
    auto* plot = new CallPreviewView(calls_);
    plotArea_->setWidget(plot);  // the empty plot goes
    preview_ = plot;
    preview_->setSelectedCall(selectionNumber_);
    // Otherwise the tab would be an empty frame, as if the plot had failed.
    plotMessage_->setText(tr("Nothing to draw: %1").arg(problemText_));
    plotMessage_->setVisible(loaded.problem.has_value());
    plotMessage_->raise();
    spectrogram_->setSpectrogram(loaded.spectrogram,
                                 calls_ ? *calls_ : std::vector<CallMeasurements>{},
                                 spectrogram_->floorDb() == SpectrogramView::kDefaultFloorDb
                                     ? std::move(loaded.spectrogramImage)
                                     : QImage());
    spectrogram_->setSelectedCall(selectionNumber_);
    samples_ = std::move(loaded.samples);
    tiles_ = std::move(loaded.tiles);
    if (!loaded.problem && loaded.header && loaded.header->samplerate > 0 &&
        loaded.header->sampleCount > 0)
        listeningHeader_ = loaded.header;
    updateListening();
    const QString source = sourceLine(loaded, *item_, rows_ && !rows_->empty()).toHtmlEscaped();
    if (!source.isEmpty())
        originText_ =
            originText_.isEmpty() ? source : originText_ + QStringLiteral("<br>") + source;
    QStringList notes;
    for (const std::string& note : loaded.notes) {
        // The loader's own code for an unusable recording: the problem line says it in words.
        if (loaded.problem && note.starts_with("Error finding calls "))
            continue;
        notes << QString::fromStdString(note);
    }
    notes.removeDuplicates();  // the calls and the rows read the same call file
    loadingNotes_ = std::move(notes);
    showNotes();
    updateHeading();
    updateBusy();
    emit loadingFinished();
    if (classifyWhenLoaded_) {
        classifyWhenLoaded_ = false;
        startClassification();
    }
}

void SingleRecordingView::showNotes() {
    QStringList notes = loadingNotes_ + classificationNotes_;
    notes.removeDuplicates();  // both generations may say the same
    // Beside the tabs, where it takes no height from the tables on a small screen.
    notesButton_->setText(notes.size() == 1 ? tr("1 note on loading")
                                            : tr("%1 notes on loading").arg(notes.size()));
    notesButton_->setToolTip(notes.join(QLatin1Char('\n')));
    notesButton_->setVisible(!notes.isEmpty());
}

void SingleRecordingView::setAudioOutput(AudioOutput& output) {
    if (listening_ != nullptr)
        return;
    listening_ = new ListeningBar(output, nullptr, this);
    static_cast<QVBoxLayout*>(plotsPane_->layout())->addWidget(listening_);
    placePlotSplitter();
    connect(spectrogram_, &SpectrogramView::visibleRangeChanged, this,
            &SingleRecordingView::updateListening);
    connect(listening_, &ListeningBar::playPositionChanged, spectrogram_,
            &SpectrogramView::setPlayPosition);
    updateListening();
}

void SingleRecordingView::updateListening() {
    if (listening_ == nullptr)
        return;
    if (!listeningHeader_) {
        listening_->setRecording(std::nullopt);
        return;
    }
    const audioHeader& header = *listeningHeader_;
    const std::int64_t factor = std::max<std::int64_t>(1, header.timeExpansion);
    ListeningBar::Recording recording;
    recording.location = item_->url;
    // Null for a long recording: the bar reads the part it plays from the file.
    recording.samples = samples_;
    recording.fileRateHz = static_cast<double>(header.samplerate);
    recording.timeExpansion = factor;
    recording.durationMs = static_cast<double>(header.sampleCount) * 1000.0 /
                           (static_cast<double>(header.samplerate) * static_cast<double>(factor));
    recording.header = header;
    listening_->setRecording(std::move(recording));
    listening_->setVisibleRange(spectrogram_->visibleStartMs(), spectrogram_->visibleEndMs());
    std::optional<std::pair<double, double>> call;
    std::optional<double> peakKHz;
    if (results_.callSelection() && calls_ && selectionNumber_ >= 0 &&
        static_cast<std::size_t>(selectionNumber_) < calls_->size()) {
        const auto index = static_cast<std::size_t>(selectionNumber_);
        const FloatMap& data = (*calls_)[index].callData;
        const auto start = data.find("Start");
        const auto size = data.find("Size");
        if (start != data.end() && size != data.end())
            call = std::pair<double, double>(start->second, start->second + size->second);
        // The peak of the call's frequency profile: where a heterodyne is tuned to hear it.
        if (rows_ && index < rows_->size()) {
            const auto peak = (*rows_)[index].find("FMod");
            if (peak != (*rows_)[index].end())
                peakKHz = peak->second;
        }
    }
    listening_->setSelectedCall(call, peakKHz);
}

void SingleRecordingView::startDetail() {
    if (!samples_ && tiles_) {
        startTiles();
        return;
    }
    if (!samples_)
        return;
    const std::optional<RangeToSharpen> range = rangeToSharpen();
    if (!range)
        return;
    const Spectrogram& overview = *spectrogram_->spectrogram();
    const double span = range->endMs - range->startMs;
    const double startMs = range->startMs;
    const double endMs = range->endMs;
    const int columns = range->columns;
    // Half the span again on each side, so that a little scrolling stays sharp.
    const double fromMs = std::max(0.0, startMs - span / 2.0);
    const double toMs = std::min(overview.durationMs, endMs + span / 2.0);
    const int run = ++detailRun_;
    auto* watcher = new QFutureWatcher<std::pair<std::shared_ptr<const Spectrogram>, QImage>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run, fromMs] {
        watcher->deleteLater();
        if (run != detailRun_)
            return;  // a newer range replaced this one
        auto [detail, image] = watcher->result();
        spectrogram_->setDetail(std::move(detail), fromMs, std::move(image));
    });
    watcher->setFuture(QtConcurrent::run(
        pool_, [samples = samples_, rate = overview.sampleRate, fftSize = overview.fftSize, fromMs,
                toMs, columns = 2 * columns, floor = spectrogram_->floorDb()] {
            const auto first = static_cast<std::size_t>(std::max(0.0, fromMs * rate / 1000.0));
            const auto last =
                std::min(samples->size(), static_cast<std::size_t>(toMs * rate / 1000.0) + 1);
            const std::span<const float> part(samples->data() + first,
                                              last > first ? last - first : 0);
            auto detail = std::make_shared<const Spectrogram>(
                computeSpectrogram(part, rate, fftSize, std::max(1, columns), fftSize / 8));
            QImage image = SpectrogramView::render(*detail, floor);
            return std::pair<std::shared_ptr<const Spectrogram>, QImage>(std::move(detail),
                                                                         std::move(image));
        }));
}

std::optional<SingleRecordingView::RangeToSharpen> SingleRecordingView::rangeToSharpen() const {
    if (!spectrogram_->spectrogram() || detailFineEnough())
        return std::nullopt;
    const Spectrogram& overview = *spectrogram_->spectrogram();
    const RangeToSharpen range{spectrogram_->visibleStartMs(), spectrogram_->visibleEndMs(),
                               spectrogram_->plotRect().width()};
    // Finer only where the overview has fewer frames than the plot has columns.
    const double frames = (range.endMs - range.startMs) * overview.sampleRate / 1000.0 /
                          static_cast<double>(overview.hop);
    if (frames >= range.columns)
        return std::nullopt;
    return range;
}

bool SingleRecordingView::detailFineEnough() const {
    if (!spectrogram_->showsDetail())
        return false;
    // A detail made for a wider range has too few frames once zoomed in further: one at least
    // every column, or the closest frames there are, is enough.
    const Spectrogram& detail = *spectrogram_->detail();
    const double samples = (spectrogram_->visibleEndMs() - spectrogram_->visibleStartMs()) *
                           detail.sampleRate / 1000.0;
    const double perColumn = samples / std::max(1, spectrogram_->plotRect().width());
    return static_cast<double>(detail.hop) <= std::max(perColumn, detail.fftSize / 8.0);
}

void SingleRecordingView::startTiles() {
    const std::optional<RangeToSharpen> range = rangeToSharpen();
    if (!range)
        return;
    const Spectrogram& overview = *spectrogram_->spectrogram();
    const double startMs = range->startMs;
    const double endMs = range->endMs;
    const double span = endMs - startMs;
    const int columns = range->columns;
    const double samplesPerMs = overview.sampleRate / 1000.0;
    if (!overviewLoudest_ && !overview.levelDb.empty())
        overviewLoudest_ = *std::max_element(overview.levelDb.begin(), overview.levelDb.end());
    // Half the span again on each side, so that a little scrolling stays sharp; the tiles of
    // the range scrolled away from stay in the cache for coming back.
    const auto from = static_cast<std::int64_t>(std::max(0.0, (startMs - span / 2.0) * samplesPerMs));
    const auto to = static_cast<std::int64_t>((endMs + span / 2.0) * samplesPerMs) + 1;
    const std::int64_t hop = tiles_->hopFor(span * samplesPerMs, columns);
    const int run = ++detailRun_;
    using Result = std::tuple<std::shared_ptr<const Spectrogram>, double, QImage>;
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        watcher->deleteLater();
        if (run != detailRun_)
            return;  // a newer range replaced this one
        auto [detail, fromMs, image] = watcher->result();
        if (detail)
            spectrogram_->setDetail(std::move(detail), fromMs, std::move(image));
    });
    watcher->setFuture(QtConcurrent::run(
        pool_, [tiles = tiles_, from, to, hop, floor = spectrogram_->floorDb(),
                loudest = overviewLoudest_.value_or(0.0f)] {
            auto [detail, first] = tiles->covering(from, to, hop);
            if (!detail)
                return Result(nullptr, 0.0, QImage());
            QImage image = SpectrogramView::render(*detail, floor, loudest);
            const double fromMs = static_cast<double>(first) * 1000.0 / tiles->sampleRate();
            return Result(std::move(detail), fromMs, std::move(image));
        }));
}

void SingleRecordingView::updateHeading() {
    heading_->setText(
        QStringLiteral("<b>%1</b><br>%2")
            .arg(QString::fromStdString(item_->url.filename().string()).toHtmlEscaped(),
                 originText_));
}

void SingleRecordingView::updateBusy() {
    const bool busy = loading_ || classifying_;
    busy_->setVisible(busy);
    busyLabel_->setVisible(busy);
    busyLabel_->setText(loading_ ? tr("Loading the recording and finding its calls…")
                                 : tr("Classifying…"));
}

double SingleRecordingView::hintOpacity() const {
    return hintOpacity_->opacity();
}

void SingleRecordingView::setPlotsHeight(int height) {
    plotsHeight_ = height;
    placePlotSplitter();
}

void SingleRecordingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePlotSplitter();
}

void SingleRecordingView::placePlotSplitter() {
    const int total = plotSplitter_->height() - plotSplitter_->handleWidth();
    if (total <= 0)
        return;
    int top = 0;
    if (plotsHeight_) {
        top = *plotsHeight_;
    } else {
        // No higher than the plots at full height, no lower than the plots' least height.
        const QWidget* listening = listening_;
        const int full = plotTabs_->tabBar()->sizeHint().height() + plotArea_->maximumHeight() +
                         (listening != nullptr
                              ? listening->sizeHint().height() + plotsPane_->layout()->spacing()
                              : 0);
        top = std::min(full, static_cast<int>(total * kPlotsShare));
    }
    top = std::clamp(top, plotsPane_->minimumSizeHint().height(), std::max(0, total - 1));
    plotSplitter_->setSizes({top, total - top});
}

bool SingleRecordingView::eventFilter(QObject* watched, QEvent* event) {
    // Only shows caused by the application count as coming into view; a window restored by
    // the window system does not start another classification.
    if (event->type() == QEvent::Show && !event->spontaneous()) {
        if (watched == tablesRow_) {
            startClassification();
        } else if (watched == hint_) {
            animateHint();
        }
    }
    // The list's own geometry changes once its column's layout has placed it.
    if (watched == genusList_ && (event->type() == QEvent::Resize ||
                                  event->type() == QEvent::Move || event->type() == QEvent::Show)) {
        placeHint();
    }
    return QWidget::eventFilter(watched, event);
}

void SingleRecordingView::placeHint() {
    const QSize size = hint_->sizeHint();
    const QRect list = genusList_->geometry();
    hint_->setGeometry(list.left(), list.bottom() - size.height() - 4, list.width(), size.height());
    hint_->raise();
}

void SingleRecordingView::animateHint() {
    hintAnimation_->stop();
    const double current = hintOpacity_->opacity();
    hintAnimation_->setStartValue(current);
    hintAnimation_->setEndValue(current == 1.0 ? 0.0 : 1.0);
    hintAnimation_->start();
}

namespace {

/// A generation's results and the diagnostic lines its thread wrote on the way (a model that
/// could not be initialised), for the notes button rather than standard output.
struct NotedIdentification {
    GenerationIdentification identification;
    std::vector<std::string> notes;
};

NotedIdentification runNoted(GenerationIdentifier& identifier) {
    NotedIdentification noted;
    const ThreadDiagnostics keep(noted.notes);
    noted.identification = identifier.run();
    return noted;
}

}  // namespace

void SingleRecordingView::keepNotes(const std::vector<std::string>& lines) {
    if (lines.empty())
        return;
    for (const std::string& line : lines) classificationNotes_ << QString::fromStdString(line);
    showNotes();
}

void SingleRecordingView::startClassification() {
    if (loading_) {
        classifyWhenLoaded_ = true;
        return;
    }
    const int run = ++runId_;
    results_.setCallSelection(std::nullopt);
    const std::optional<std::vector<ParameterRow>>& rows = rows_;
    if (!rows || rows->empty()) {
        classifying_ = false;
        updateBusy();
        emit classificationFinished();
        return;
    }
    classifying_ = true;
    updateBusy();
    if (!classificationNotes_.isEmpty()) {
        classificationNotes_.clear();
        showNotes();
    }
    keepThreadDiagnostics();
    // Both pipelines are made here, with the rows, the settings and the window's models as they
    // are now; each then runs on a worker thread, owned by its task until the result comes back
    // to this thread.
    const std::shared_ptr<const ModelSet> models = models_->models();
    auto classic = std::make_shared<GenerationIdentifier>(ModelGeneration::Classic, *rows,
                                                          settings_, models);
    auto modern = std::make_shared<GenerationIdentifier>(ModelGeneration::Generation2024, *rows,
                                                         settings_, models);

    auto* watcher = new QFutureWatcher<NotedIdentification>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run, modern] {
        watcher->deleteLater();
        if (run != runId_) {
            return;  // a newer run replaced this one
        }
        NotedIdentification noted = watcher->result();
        keepNotes(noted.notes);
        GenerationIdentification& identification = noted.identification;
        RecordingTables tables = shownTables(identification);
        std::vector<ResultItem> genus = tables.genus.items();
        speciesClassificationResults_ = tables.species.items();
        speciesOnlyClassificationResults_ = tables.speciesOnly.items();
        // The 2024 lists still hold the previous recording's rows until the 2024 run
        // delivers; they are emptied so that no line of another recording shows here.
        // The lists are rebuilt once, on the last change: a night's long recording has
        // hundreds of rows in each.
        deferRefresh_ = true;
        results_.setGenusClassificationResults2024(std::vector<ResultItem>{});
        results_.setSpeciesClassificationResults2024(std::vector<ResultItem>{});
        results_.setSpeciesOnlyClassificationResults2024(std::vector<ResultItem>{});
        deferRefresh_ = false;
        results_.setGenusClassificationResults(std::move(genus));
        summaryRows_ = identification.summary;
        fileResult_ =
            QString::fromStdString(summaryLine(identification.summary, localeDecimalSeparator()));
        fileResultLabel_->setText(fileResult_);
        QStringList tip;
        if (const QString rows = summaryRowsText(summaryRows_); !rows.isEmpty())
            tip << rows;
        if (const QString errors = modelErrorText(identification.modelErrors); !errors.isEmpty())
            tip << errors;
        fileResultLabel_->setToolTip(tip.join(QStringLiteral("\n\n")));
        runModern(run, modern);
    });
    watcher->setFuture(QtConcurrent::run([classic] { return runNoted(*classic); }));
}

void SingleRecordingView::runModern(int run, std::shared_ptr<GenerationIdentifier> modern) {
    auto* watcher = new QFutureWatcher<NotedIdentification>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        watcher->deleteLater();
        if (run != runId_) {
            return;
        }
        NotedIdentification noted = watcher->result();
        keepNotes(noted.notes);
        GenerationIdentification& identification = noted.identification;
        RecordingTables tables = shownTables(identification);
        deferRefresh_ = true;
        results_.setGenusClassificationResults2024(tables.genus.items());
        results_.setSpeciesClassificationResults2024(tables.species.items());
        deferRefresh_ = false;
        results_.setSpeciesOnlyClassificationResults2024(tables.speciesOnly.items());
        classifying_ = false;
        updateBusy();
        emit classificationFinished();
    });
    // The 2024 summary rows are not shown; only its tables are.
    watcher->setFuture(QtConcurrent::run([modern] { return runNoted(*modern); }));
}

void SingleRecordingView::callSelectionChanged() {
    const auto& genus = results_.genusClassificationResults();
    const std::optional<ResultItem>& picked = results_.callSelection();
    if (!genus) {
        selectionNumber_ = 0;
    } else if (picked) {
        for (std::size_t i = 0; i < genus->size(); ++i) {
            if ((*genus)[i] == *picked) {
                selectionNumber_ = static_cast<int>(i);
                break;
            }
        }
    }
    preview_->setSelectedCall(selectionNumber_);
    spectrogram_->setSelectedCall(selectionNumber_);
    updateListening();
    revealSelectedCall();
    refreshLists();
}

void SingleRecordingView::revealSelectedCall() {
    // A call picked far down the table lies beyond the visible part of a long plot: scroll it
    // into view, with a little of its neighbours.
    for (const CallPreviewDrawing::Strip& strip : preview_->preview()->drawing().strips()) {
        if (strip.index == selectionNumber_) {
            const QRectF& frame = strip.frame;
            plotArea_->ensureVisible(static_cast<int>(frame.center().x()), kPlotHeight / 2,
                                     static_cast<int>(frame.width() / 2.0) + kRevealMargin, 0);
            return;
        }
    }
}

void SingleRecordingView::refreshLists() {
    if (deferRefresh_)
        return;
    genusList_->setRows(results_.genusClassificationResults(),
                        results_.genusClassificationResults2024());
    speciesList_->setRows(speciesClassificationResults_,
                          results_.speciesClassificationResults2024());
    speciesOnlyList_->setRows(speciesOnlyClassificationResults_,
                              results_.speciesOnlyClassificationResults2024());
    // The Genus/Group selection shows the picked row.
    std::optional<int> pickedRow;
    const auto& genus = results_.genusClassificationResults();
    if (genus && results_.callSelection()) {
        for (std::size_t i = 0; i < genus->size(); ++i) {
            if ((*genus)[i] == *results_.callSelection()) {
                pickedRow = static_cast<int>(i);
                break;
            }
        }
    }
    genusList_->showSelectedRow(pickedRow);
}

}  // namespace noctivox
