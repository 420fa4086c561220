#pragma once

#include <QObject>
#include <optional>
#include <vector>

#include "identification/FileResults.h"

namespace noctivox {

/// The classification result lists of the recording on show and the picked Genus/Group row.
/// Owned by the main window; the recording view fills the lists, the detail column reads them.
/// Lives on the user-interface thread; every change is signalled.
class RecordingResults : public QObject {
    Q_OBJECT

  public:
    /// One row per call, or none before a classification delivered.
    using Rows = std::optional<std::vector<ResultItem>>;

    using QObject::QObject;

    const Rows& genusClassificationResults() const { return genus_; }
    const Rows& genusClassificationResults2024() const { return genus2024_; }
    const Rows& speciesClassificationResults2024() const { return species2024_; }
    const Rows& speciesOnlyClassificationResults2024() const { return speciesOnly2024_; }
    const std::optional<ResultItem>& callSelection() const { return callSelection_; }

    void setGenusClassificationResults(Rows rows);
    void setGenusClassificationResults2024(Rows rows);
    void setSpeciesClassificationResults2024(Rows rows);
    void setSpeciesOnlyClassificationResults2024(Rows rows);
    /// Emits `callSelectionChanged` only when the row differs from the current one.
    void setCallSelection(std::optional<ResultItem> row);

  signals:
    void callSelectionChanged();
    /// One of the four lists was replaced.
    void resultsChanged();

  private:
    Rows genus_;
    Rows genus2024_;
    Rows species2024_;
    Rows speciesOnly2024_;
    std::optional<ResultItem> callSelection_;
};

}  // namespace noctivox
