/*
 * Turns the user's choice of range and listening mode into a sound buffer, hands it to the audio
 * output and reports where in the recording the sound has come to. A press goes through toggle(),
 * which freezes the present request and has a pool thread run makeBuffer(); the result comes back
 * to the widget's thread and showBuffer() starts it. While it sounds, a timer drives
 * followPlayPosition(). Changes to the inputs, the device or the playing state end in
 * updateControls(), which derives the button, tooltips and status line from the members. The press
 * counter run_ ties a finished buffer to the press that asked for it.
 */
#include "ui/ListeningBar.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include "ui/AudioOutput.h"

namespace noctivox {

namespace {

/// What the worker made: the buffer, or why there is none.
struct MadeBuffer {
    ListeningBuffer buffer;
    // Kept apart from an empty buffer, because showBuffer() words an unreadable file and a range
    // without sound differently.
    bool readFailed = false;
};

// Runs on a pool thread, so it works from its arguments alone and touches no widget or member of
// the bar.
MadeBuffer makeBuffer(const ListeningBar::Recording& recording, const ListeningRequest& request,
                      double deviceRateHz) {
    MadeBuffer made;
    if (recording.samples) {
        made.buffer = listeningBuffer(
            {*recording.samples, recording.fileRateHz, recording.timeExpansion, 0.0}, request,
            deviceRateHz);
        return made;
    }
    // A recording too long to keep in memory: only the part the request plays is read.
    const SampleRange range =
        listeningSampleRange(recording.fileRateHz, recording.timeExpansion, request);
    const std::optional<std::vector<float>> part = readChannelSamples(recording.location, recording.header, range);
    if (!part) {
        made.readFailed = true;
        return made;
    }
    ListeningSource source{*part, recording.fileRateHz, recording.timeExpansion, 0.0};
    // The part's first sample is not the recording's first, so the source carries its place in
    // real time. With range.first 96000 and a real rate of 384000 Hz the offset is 250 ms; left at
    // 0, the part would be taken for the start of the recording.
    source.offsetMs = static_cast<double>(range.first) * 1000.0 / source.realRateHz();
    made.buffer = listeningBuffer(source, request, deviceRateHz);
    return made;
}

/// A line that never widens the window: cut with "…" where it does not fit, the whole of it
/// in the tooltip then.
class ElidingLabel : public QLabel {
  public:
    using QLabel::QLabel;
    // The zero width lets the layout shrink the line below its text; the height still comes from
    // QLabel.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown());
    }
    bool event(QEvent* event) override {
        // A tooltip set on the label itself goes to QLabel and wins. Otherwise the full text pops
        // up only when shown() had to cut it, the same test that decides what is painted.
        if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
            auto* help = static_cast<QHelpEvent*>(event);
            if (shown() != text()) {
                QToolTip::showText(help->globalPos(), text(), this);
                return true;
            }
        }
        return QLabel::event(event);
    }

  private:
    QString shown() const {
        return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    }
};

}  // namespace

ListeningBar::ListeningBar(AudioOutput& output, QThreadPool* pool, QWidget* parent)
    : QWidget(parent),
      output_(output),
      pool_(pool != nullptr ? pool : QThreadPool::globalInstance()) {
    setObjectName(QStringLiteral("listening"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    column->addLayout(row);
    play_ = new QToolButton(this);
    play_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The window's shortcut: Space plays and stops wherever the focus is, except where it
    // types (a text field keeps its spaces). Not the button's own shortcut: its text, which
    // changes between Play and Stop, would replace it.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // The shortcut belongs to the bar and not to the button, so the button's enabled state has to
    // be checked here.
    connect(space, &QShortcut::activated, this, [this] {
        if (play_->isEnabled())
            toggle();
    });
    connect(play_, &QToolButton::clicked, this, &ListeningBar::toggle);
    row->addWidget(play_);

    scope_ = new QComboBox(this);
    // Short names: the row fits the narrowest content column (1024-point screens); the
    // tooltip says the rest.
    scope_->addItem(tr("Call"));
    scope_->addItem(tr("Visible"));
    scope_->addItem(tr("Recording"));
    // The index is cast to and from Scope, so the items above must stay in the order of the enum.
    // It is set before the signals are connected, so updateControls() does not run while widgets
    // are still missing.
    scope_->setCurrentIndex(static_cast<int>(Scope::VisibleRange));
    row->addWidget(scope_);

    mode_ = new QComboBox(this);
    // Index 1 means heterodyne in request(), updateControls() and describe(); a new mode or
    // another order must be carried into all three.
    mode_->addItem(tr("Slowed ×10"));
    mode_->addItem(tr("Heterodyne"));
    row->addWidget(mode_);

    heterodyne_ = new QDoubleSpinBox(this);
    heterodyne_->setRange(10.0, 250.0);
    // A heterodyne detector is tuned in whole kHz.
    heterodyne_->setDecimals(0);
    heterodyne_->setSingleStep(1.0);
    heterodyne_->setValue(40.0);
    heterodyne_->setSuffix(tr(" kHz"));
    heterodyne_->setAccelerated(true);
    row->addWidget(heterodyne_);
    row->addStretch(1);

    // Beneath the controls, not beside them: on a narrow screen the controls fill the row.
    status_ = new ElidingLabel(this);
    status_->setObjectName(QStringLiteral("listeningStatus"));
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette grey = status_->palette();
    grey.setColor(QPalette::WindowText, grey.color(QPalette::Disabled, QPalette::WindowText));
    status_->setPalette(grey);
    column->addWidget(status_);

    positionTimer_ = new QTimer(this);
    positionTimer_->setInterval(30);
    connect(positionTimer_, &QTimer::timeout, this, &ListeningBar::followPlayPosition);

    connect(scope_, &QComboBox::currentIndexChanged, this, &ListeningBar::updateControls);
    connect(mode_, &QComboBox::currentIndexChanged, this, &ListeningBar::updateControls);
    connect(heterodyne_, &QDoubleSpinBox::valueChanged, this, &ListeningBar::updateControls);
    connect(&output_, &AudioOutput::availabilityChanged, this, &ListeningBar::updateControls);
    // Ownership is given up before the two calls, since both read it: followPlayPosition() then
    // withdraws the position and updateControls() writes the idle text.
    connect(&output_, &AudioOutput::playingChanged, this, [this](bool playing) {
        if (!playing && ownsPlayback_) {
            // The sound has ended: the line says again what a press would play.
            ownsPlayback_ = false;
            idle_ = true;
        }
        followPlayPosition();
        updateControls();
    });
    updateControls();
}

ListeningBar::~ListeningBar() {
    // The output outlives the bar, so its signals are cut first: stopping it below must not call
    // back into a bar being destroyed.
    disconnect(&output_, nullptr, this, nullptr);
    ++run_;
    if (ownsPlayback_)
        output_.stop();
}

void ListeningBar::setRecording(std::optional<Recording> recording) {
    recording_ = std::move(recording);
    if (recording_) {
        // The oscillator goes no higher than the recording's real-time Nyquist frequency.
        const double nyquistKHz =
            recording_->fileRateHz *
            static_cast<double>(std::max<std::int64_t>(1, recording_->timeExpansion)) / 2000.0;
        // A file rate of 38400 Hz with time expansion 10 gives 192 kHz as the maximum. The outer
        // max keeps the limit from falling under the spin box's minimum: 16000 Hz unexpanded gives
        // 8, so the maximum becomes 10.
        heterodyne_->setMaximum(std::max(heterodyne_->minimum(), std::min(250.0, nyquistKHz)));
    }
    updateControls();
}

void ListeningBar::setSelectedCall(std::optional<std::pair<double, double>> rangeMs,
                                   std::optional<double> peakKHz) {
    // Compared before callMs_ is overwritten. Passing the same range again is not a new pick and
    // leaves the frequency the user has turned to.
    const bool another = rangeMs != callMs_;
    callMs_ = rangeMs;
    if (another && rangeMs && peakKHz && std::isfinite(*peakKHz))
        heterodyne_->setValue(std::round(*peakKHz));  // the spin box keeps it in its range
    updateControls();
}

void ListeningBar::setVisibleRange(double startMs, double endMs) {
    visibleStartMs_ = startMs;
    visibleEndMs_ = endMs;
    updateControls();
}

std::optional<ListeningRequest> ListeningBar::request() const {
    if (!recording_)
        return std::nullopt;
    ListeningRequest request;
    request.mode =
        mode_->currentIndex() == 1 ? ListeningMode::Heterodyne : ListeningMode::TimeExpansion;
    request.heterodyneKHz = heterodyne_->value();
    switch (static_cast<Scope>(scope_->currentIndex())) {
        case Scope::SelectedCall:
            if (!callMs_)
                return std::nullopt;
            // A call from 100 to 105 ms is played from 80 to 125 ms. The margin is cut at the
            // recording's ends, so a call starting at 5 ms plays from 0.
            request.startMs = std::max(0.0, callMs_->first - kCallMarginMs);
            request.endMs = std::min(recording_->durationMs, callMs_->second + kCallMarginMs);
            break;
        case Scope::VisibleRange:
            request.startMs = visibleStartMs_;
            request.endMs = visibleEndMs_;
            break;
        case Scope::Recording:
            request.startMs = 0.0;
            request.endMs = recording_->durationMs;
            break;
    }
    // Written as a negation so that a NaN bound is turned away along with an empty or reversed
    // range.
    if (!(request.endMs > request.startMs))
        return std::nullopt;
    return request;
}

bool ListeningBar::isPlaying() const {
    // Preparing counts as playing, so a second press during the work cancels it instead of
    // starting another.
    return preparing_ || (ownsPlayback_ && output_.isPlaying());
}

void ListeningBar::toggle() {
    if (isPlaying()) {
        ++run_;  // a buffer still being made is dropped
        preparing_ = false;
        if (ownsPlayback_)
            output_.stop();
        ownsPlayback_ = false;
        idle_ = true;
        followPlayPosition();
        updateControls();
        return;
    }
    const std::optional<ListeningRequest> wanted = request();
    const std::optional<double> rate = output_.deviceRateHz();
    if (!wanted || !rate)
        return;
    // The copy goes into the finished handler; any later press or cancel moves run_ on, and the
    // two no longer match.
    const int run = ++run_;
    preparing_ = true;
    // With idle_ off, updateControls() leaves the message of this press in the status line.
    idle_ = false;
    status_->setText(tr("Preparing…"));
    updateControls();
    auto* watcher = new QFutureWatcher<MadeBuffer>(this);
    // Connected before setFuture(), so that a quickly finished future cannot be missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        // Comes before the check so that watchers of dropped runs are freed too, and is deferred
        // because the watcher is still emitting.
        watcher->deleteLater();
        if (run != run_)
            return;
        preparing_ = false;
        const MadeBuffer made = watcher->result();
        showBuffer(made.buffer, made.readFailed);
    });
    // The worker gets copies, so the bar may take another recording or range meanwhile. Copying
    // the recording shares its samples through the pointer, which also keeps them alive until the
    // worker is done.
    watcher->setFuture(
        QtConcurrent::run(pool_, [recording = *recording_, request = *wanted, rate = *rate] {
            return makeBuffer(recording, request, rate);
        }));
}

void ListeningBar::showBuffer(const ListeningBuffer& buffer, bool readFailed) {
    if (readFailed) {
        status_->setText(tr("The recording could not be read for listening."));
        updateControls();
        return;
    }
    if (buffer.samples.empty()) {
        status_->setText(tr("Nothing to play in this range."));
        updateControls();
        return;
    }
    const double seconds = buffer.durationSeconds();
    playStartMs_ = buffer.startMs;
    playEndMs_ = buffer.endMs;
    playSeconds_ = seconds;
    // Set, like the range above, before play(), so that a playingChanged signal arriving during
    // the call already finds this bar as the owner.
    ownsPlayback_ = true;
    output_.play(buffer.samples);
    positionTimer_->start();
    QString text =
        tr("%1: %2 s").arg(describe(buffer.startMs, buffer.endMs)).arg(seconds, 0, 'f', 1);
    if (buffer.shortened)
        text += tr(" (shortened to a minute of sound)");
    status_->setText(text);
    emit started(seconds);
    updateControls();
}

void ListeningBar::followPlayPosition() {
    const std::optional<double> heard =
        ownsPlayback_ && output_.isPlaying() ? output_.playedSeconds() : std::nullopt;
    if (!ownsPlayback_ || !output_.isPlaying()) {
        positionTimer_->stop();
        // The absent position is sent once per playback, however often this runs while nothing
        // plays.
        if (positionShown_) {
            positionShown_ = false;
            emit playPositionChanged(std::nullopt);
        }
        return;
    }
    if (!heard || !(playSeconds_ > 0.0))
        return;
    // The sound runs evenly through the range, whether slowed or heterodyned.
    const double fraction = std::clamp(*heard / playSeconds_, 0.0, 1.0);
    positionShown_ = true;
    // For 100 to 300 ms slowed tenfold, playSeconds_ is 2.0; after 0.5 s heard the fraction is
    // 0.25 and the position 150 ms.
    emit playPositionChanged(playStartMs_ + fraction * (playEndMs_ - playStartMs_));
}

void ListeningBar::updateControls() {
    const bool busy = isPlaying();
    play_->setIcon(style()->standardIcon(busy ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    play_->setText(busy ? tr("Stop") : tr("Play"));
    const std::optional<double> rate = output_.deviceRateHz();
    if (!rate) {
        const QString reason = output_.unavailableReason();
        for (QWidget* control :
             std::initializer_list<QWidget*>{play_, scope_, mode_, heterodyne_}) {
            control->setEnabled(false);
            control->setToolTip(reason);
        }
        setToolTip(reason);
        status_->setText(reason);
        // Remembered so that the reason is removed from the status line once a device is back,
        // even when no idle text replaces it.
        unavailableShown_ = true;
        return;
    }
    setToolTip(QString());
    scope_->setEnabled(true);
    scope_->setToolTip(tr("What to play: the selected call (with %1 ms either side), the "
                          "spectrogram's visible range or the whole recording")
                           .arg(kCallMarginMs, 0, 'f', 0));
    mode_->setEnabled(true);
    mode_->setToolTip(
        tr("Slowed ×10: ten times slower, every frequency a tenth. Heterodyne: in real time, "
           "each call heard at its distance from the chosen frequency."));
    heterodyne_->setEnabled(mode_->currentIndex() == 1);
    heterodyne_->setToolTip(
        tr("The heterodyne's frequency, in real-time kHz: tuned to the "
           "peak frequency (FMod) of each call picked, yours to change"));
    // Asked first, so that Stop stays usable when the recording or the range goes away during
    // playback.
    if (busy) {
        play_->setEnabled(true);
        play_->setToolTip(tr("Stop (Space)"));
    } else if (!recording_) {
        play_->setEnabled(false);
        play_->setToolTip(tr("The recording's samples are not loaded"));
    } else if (!request()) {
        play_->setEnabled(false);
        play_->setToolTip(static_cast<Scope>(scope_->currentIndex()) == Scope::SelectedCall
                              ? tr("No call is selected")
                              : tr("The range is empty"));
    } else {
        play_->setEnabled(true);
        play_->setToolTip(tr("Play (Space)"));
    }
    if (idle_ && !busy)
        status_->setText(idleText());
    else if (unavailableShown_)
        status_->clear();
    unavailableShown_ = false;
}

QString ListeningBar::describe(double startMs, double endMs) const {
    const QString how = mode_->currentIndex() == 1
                            ? tr("heterodyne at %1 kHz").arg(heterodyne_->value(), 0, 'f', 0)
                            : tr("slowed tenfold");
    return tr("%1 to %2 ms, %3").arg(startMs, 0, 'f', 0).arg(endMs, 0, 'f', 0).arg(how);
}

// Built from request(), so the margins are included: a selected call from 100 to 105 ms reads as
// 80 to 125 ms. An absent request gives an empty text, which clears the line.
QString ListeningBar::idleText() const {
    const std::optional<ListeningRequest> wanted = request();
    if (!wanted)
        return QString();
    return tr("Space plays %1").arg(describe(wanted->startMs, wanted->endMs));
}

}  // namespace noctivox
