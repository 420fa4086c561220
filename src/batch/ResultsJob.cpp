/*
 * Analyses recordings on worker threads and puts their table lines into the output files in index
 * order. finish formats a recording's lines through LineSink into deliver, which writes them at
 * once, holds them in memory, spills them to disk or drops them. write then adds what still waits
 * and ends the recording with its row; it needs finish done for that index and begin to have
 * succeeded. mutex_ guards the bookkeeping, while output_ is used without it by whichever thread
 * has the turn that writerAt_ marks.
 */
#include "batch/ResultsJob.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace noctivox {

/// Hands the lines of one recording, as they are made on its worker, to the job.
class ResultsJob::LineSink : public TableLineSink {
  public:
    LineSink(ResultsJob& job, std::size_t index, FinishedRecording& finished)
        : job_(job), index_(index), finished_(finished) {}

    void calls(std::string& lines) override {
        // Counted first, because deliver leaves the string empty.
        finished_.callsBytes += lines.size();
        job_.deliver(index_, BatchOutputFiles::Part::Calls, lines);
    }
    void parameters(std::string& lines) override {
        job_.deliver(index_, BatchOutputFiles::Part::ParameterRows, lines);
    }
    void extraValues(std::string& lines) override {
        job_.deliver(index_, BatchOutputFiles::Part::ExtraValues, lines);
    }

  private:
    ResultsJob& job_;
    std::size_t index_;
    FinishedRecording& finished_;
};

// The per-recording vectors get their full size here and never grow, so workers can fill their own
// slots side by side and deliver can keep a reference into pending_ while the lock is released.
ResultsJob::ResultsJob(const std::vector<BatchRecording>& recordings,
                       const SettingsStore& settings,
                       const ModelCheck& models,
                       std::filesystem::path outputFolder, const FolderVetting* vetting,
                       std::size_t heldLineBytes)
    : recordings_(recordings),
      settings_(settings),
      models_(models),
      outputFolder_(std::move(outputFolder)),
      vetting_(vetting),
      analyses_(recordings.size()),
      finished_(recordings.size()),
      heldLineBytes_(heldLineBytes),
      pending_(recordings.size()) {}

bool ResultsJob::read(std::size_t index) {
    analyses_[index] = readRecording(recordings_[index], settings_);
    return classificationDue(analyses_[index]);
}

void ResultsJob::classify(std::size_t index, bool modelsUsable) {
    if (modelsUsable) {
        classifyRecording(analyses_[index], settings_, models_.models());
    } else {
        analyses_[index].status = "the run was called off before the calls were classified";
        analyses_[index].failed = true;
        // Nothing will be written: lines that wait for the files need not wait any longer.
        {
            std::lock_guard lock(mutex_);
            outputState_ = OutputState::Closed;
        }
        outputDecided_.notify_all();
    }
}

void ResultsJob::finish(std::size_t index) {
    const BatchRecording& recording = recordings_[index];
    RecordingAnalysis& analysis = analyses_[index];
    if (vetting_ != nullptr)
        vetting_->apply(recording, analysis);
    FinishedRecording finished;
    try {
        finished.recordingsLine = recordingsLine(recording, analysis);
        finished.extraColumns = parameterExtraColumns(analysis);
        finished.parameterRows = analysis.rows.size();
        {
            std::lock_guard lock(mutex_);
            // Set before any line is made: deliver may have to begin this recording in the files
            // during makeCallsLines, and beginRecording takes both values.
            pending_[index].parameterRows = finished.parameterRows;
            pending_[index].extraColumns = finished.extraColumns;
        }
        LineSink sink(*this, index, finished);
        makeCallsLines(recording, analysis, sink);
        makeParameterLines(recording, analysis, finished.extraColumns, sink);
        finished.calls = analysis.rows.size();
        finished.failed = analysis.failed;
        finished.status = analysis.status;
        finished.diagnostics = analysis.diagnostics;
    } catch (const std::exception&) {
        // Formatting ran out of memory. Unless some of its lines are in the files already, the
        // recording still gets its status row, with a status short enough to need no memory of
        // its own; otherwise the empty row stops the run.
        bool begun = false;
        {
            std::lock_guard lock(mutex_);
            PendingLines& pending = pending_[index];
            begun = pending.begun;
            heldBytes_ -= pending.heldBytes;
            // The held lines are dropped and their bytes given back, but begun survives the reset,
            // since it tells whether lines of this recording may already be in the files.
            pending = PendingLines{};
            pending.begun = begun;
        }
        finished = FinishedRecording{};
        finished.failed = true;
        finished.status = "no memory";
        if (!begun) {
            try {
                RecordingAnalysis failed;
                failed.failed = true;
                failed.status = finished.status;
                finished.recordingsLine = recordingsLine(recording, failed);
            } catch (const std::exception&) {
                // Not even its status row: left empty, which stops the run.
                finished.recordingsLine.clear();
            }
        }
    }
    finished_[index] = std::move(finished);
    // Only what the writer needs waits for it.
    analyses_[index] = RecordingAnalysis{};
}

// Leaves `text` empty whichever way the piece goes. The choice is made anew after a wait on
// outputDecided_, since by then the writer may have reached this recording or the output may be
// closed.
void ResultsJob::deliver(std::size_t index, BatchOutputFiles::Part part, std::string& text) {
    std::unique_lock lock(mutex_);
    PendingLines& pending = pending_[index];
    for (;;) {
        if (outputState_ == OutputState::Closed || pending.lost) {
            text.clear();  // nothing of it will be written
            return;
        }
        if (outputState_ == OutputState::Open && writerAt_ == index) {
            // The writer waits for this recording, and the files are this thread's until it
            // is finished: what it set aside goes first, then the new piece.
            const bool begin = !pending.begun;
            // Set before anything is written, so that an exception from the writes below still
            // makes finish treat the recording as begun.
            pending.begun = true;
            PendingLines earlier;
            earlier.pieces = std::move(pending.pieces);
            pending.pieces.clear();
            heldBytes_ -= pending.heldBytes;
            pending.heldBytes = 0;
            earlier.begun = !begin;
            if (begin) {
                earlier.parameterRows = pending.parameterRows;
                earlier.extraColumns = pending.extraColumns;
            }
            lock.unlock();
            if (writePieces(earlier))
                output_->writeLines(part, text);
            text.clear();
            return;
        }
        // The limit is shared by all recordings. At 16777216 bytes with 16000000 held, a piece of
        // 700000 still fits (16700000), and a further 100000 goes to disk.
        if (heldBytes_ + text.size() <= heldLineBytes_) {
            // Both counters go up before push_back, which may throw: finish then subtracts the
            // same amount from heldBytes_ that was added here.
            heldBytes_ += text.size();
            pending.heldBytes += text.size();
            pending.pieces.push_back(Piece{part, std::move(text), std::nullopt});
            text.clear();
            return;
        }
        // Beyond what may wait in memory: set aside on disk, in the output folder, once there
        // is one.
        if (outputState_ == OutputState::Undecided) {
            outputDecided_.wait(lock, [&] { return outputState_ != OutputState::Undecided; });
            continue;
        }
        break;
    }
    // One spill file serves all recordings and is opened at the first need; a failure is
    // remembered, so later pieces do not try again.
    if (!spill_ && !spillError_) {
        std::string error;
        spill_ = output_->openSpillFile(error);
        if (!spill_)
            spillError_ = error;
    }
    if (!spill_) {
        pending.lost = *spillError_;
    } else {
        SpillFile* spill = spill_.get();
        lock.unlock();
        // Only this worker adds to this recording's pieces: the lock is not needed meanwhile.
        std::string error;
        const std::optional<SpillFile::Range> range = spill->append(text, error);
        lock.lock();
        if (range) {
            // Spilled pieces share the vector with those in memory, which keeps the lines in the
            // order they were made.
            pending.pieces.push_back(Piece{part, std::string(), range});
        } else {
            pending.lost = fmt::format("{}: cannot set lines aside ({})",
                                       outputFolder_.string(), error);
        }
    }
    text.clear();
    // With a gap in its lines the recording cannot be written, so what it held is freed for the
    // others; writePieces reports the reason when its turn comes.
    if (pending.lost) {
        heldBytes_ -= pending.heldBytes;
        pending.heldBytes = 0;
        pending.pieces.clear();
    }
}

bool ResultsJob::writePieces(PendingLines& pending) {
    if (pending.lost) {
        output_->fail(std::move(*pending.lost));
        return false;
    }
    if (!pending.begun && !output_->beginRecording(pending.parameterRows, pending.extraColumns))
        return false;
    pending.begun = true;
    for (Piece& piece : pending.pieces) {
        bool ok = true;
        if (piece.spilled) {
            std::string error;
            ok = spill_->take(*piece.spilled, [&](std::string_view text) {
                return output_->writeLines(piece.part, text);
            }, error);
            // An empty error means that writeLines said no rather than the spill file, so there is
            // no read failure to report.
            if (!ok && !error.empty())
                output_->fail(fmt::format("{}: cannot read back the lines set aside ({})",
                                          outputFolder_.string(), error));
        } else {
            ok = output_->writeLines(piece.part, piece.text);
        }
        if (!ok)
            return false;
        std::string().swap(piece.text);  // its room goes now, not with the last piece
    }
    return true;
}

bool ResultsJob::begin() {
    std::string error;
    std::unique_ptr<BatchOutputFiles> output = BatchOutputFiles::open(outputFolder_, error);
    {
        // Files and state change under one lock, so a worker that sees Open also finds output_
        // set. Waiting workers are woken on failure too, and then drop their lines.
        std::lock_guard lock(mutex_);
        output_ = std::move(output);
        outputState_ = output_ ? OutputState::Open : OutputState::Closed;
    }
    outputDecided_.notify_all();
    if (!output_) {
        openError_ = error;
        return false;
    }
    return true;
}

bool ResultsJob::write(std::size_t index, std::size_t& calls) {
    const FinishedRecording result = std::move(finished_[index]);
    finished_[index] = FinishedRecording{};
    report(index, result);
    if (result.failed)
        ++failedCount_;
    calls = result.calls;
    callCount_ += result.calls;
    PendingLines pending;
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_[index]);
        pending_[index] = PendingLines{};
        heldBytes_ -= pending.heldBytes;
    }
    bool ok = false;
    // An empty row is how finish signals that memory ran out. ok stays false, which closes the
    // output, and writeFailed_ is left alone so that the two causes can be told apart.
    if (result.recordingsLine.empty()) {
        outOfMemory_ = recordings_[index].displayName();
    } else {
        ok = writePieces(pending) && output_->endRecording(result.recordingsLine);
        writeFailed_ = !ok;
    }
    {
        std::lock_guard lock(mutex_);
        // Moves on only after endRecording, so the next recording's worker cannot write between
        // this one's lines and its row. With index 4 done, recording 5's next piece goes straight
        // to the files, behind what it had set aside.
        writerAt_ = index + 1;
        // A run that stops writes nothing more.
        if (!ok)
            outputState_ = OutputState::Closed;
    }
    if (!ok)
        return false;
    // The turn has already passed on: the next recording's worker may be writing to output_ while
    // an override of this runs.
    written(index, result);
    return true;
}

void ResultsJob::report(std::size_t, const FinishedRecording&) {}

void ResultsJob::written(std::size_t, const FinishedRecording&) {}

}  // namespace noctivox
