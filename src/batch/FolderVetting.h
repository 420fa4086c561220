#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "batch/BatchAnalysis.h"
#include "identification/VettingFile.h"

namespace noctivox {

/// The rows of a folder's vetting file by the recording they name, for the result tables.
class FolderVetting {
  public:
    explicit FolderVetting(std::vector<VettingEntry> entries) : entries_(std::move(entries)) {
        for (const VettingEntry& entry : entries_) byFile_[entry.file].push_back(&entry);
    }
    FolderVetting(const FolderVetting&) = delete;
    FolderVetting& operator=(const FolderVetting&) = delete;

    /// Gives `analysis` the rows of `recording` (named as the vetting file names it: its path
    /// relative to the folder). Safe from several threads at once.
    void apply(const BatchRecording& recording, RecordingAnalysis& analysis) const {
        if (recording.file.empty())
            return;
        const auto found = byFile_.find(recording.displayName());
        if (found == byFile_.end())
            return;
        for (const VettingEntry* entry : found->second) {
            if (entry->call)
                analysis.callManualIds[*entry->call] = entry->manualId;
            else
                analysis.vetting = *entry;
        }
    }

    const std::vector<VettingEntry>& entries() const { return entries_; }

  private:
    std::vector<VettingEntry> entries_;
    std::unordered_map<std::string, std::vector<const VettingEntry*>> byFile_;
};

}  // namespace noctivox
