/*
 * Holds the result lists and the picked row, and signals after the new value is in place, so a
 * connected slot that reads back sees it. Replacing a list signals even when the content is equal.
 */
#include "ui/RecordingResults.h"

namespace noctivox {

void RecordingResults::setGenusClassificationResults(Rows rows) {
    genus_ = std::move(rows);
    emit resultsChanged();
}

void RecordingResults::setGenusClassificationResults2024(Rows rows) {
    genus2024_ = std::move(rows);
    emit resultsChanged();
}

void RecordingResults::setSpeciesClassificationResults2024(Rows rows) {
    species2024_ = std::move(rows);
    emit resultsChanged();
}

void RecordingResults::setSpeciesOnlyClassificationResults2024(Rows rows) {
    speciesOnly2024_ = std::move(rows);
    emit resultsChanged();
}

void RecordingResults::setCallSelection(std::optional<ResultItem> row) {
    // Two empty selections also count as equal, so clearing twice signals once.
    if (row == callSelection_) {
        return;
    }
    callSelection_ = std::move(row);
    emit callSelectionChanged();
}

}  // namespace noctivox
