#pragma once

#include <QColor>
#include <QListView>
#include <QStandardItemModel>
#include <QString>
#include <optional>
#include <vector>

#include "identification/FileResults.h"

namespace noctivox {

/// Colour of a first-line probability: light grey up to 0.5, grey below 0.7, black below 0.9,
/// teal from 0.9 on (a value that is not a number counts as light grey).
QColor probabilityColour(double probability);

/// A probability as the tables print it: six decimals ("%lf").
QString probabilityText(double probability);

/// One of the recording view's three result lists. Row n shows the row number n + 1, the
/// classic result and its coloured probability, and, in grey beneath, the 2024 result and
/// probability of call n when the 2024 list has an entry n (an invisible copy of the row number
/// keeps the columns aligned). Results are shown by their scientific names; the models' codes
/// and which line is which generation are in the row's tooltip.
class ResultList : public QListView {
    Q_OBJECT

  public:
    /// Genus/Group lines are centred; Genus/Species and Species lines are pushed to the left.
    enum class LineLayout { Centred, Leading };

    /// What a person reads in one row.
    struct DisplayedRow {
        QString number;
        /// The scientific name (the code where there is none, as for "---").
        QString result;
        /// The models' label.
        QString code;
        QString probability;
        QColor probabilityColour;
        std::optional<QString> result2024;
        std::optional<QString> code2024;
        std::optional<QString> probability2024;
    };

    ResultList(LineLayout layout, bool selectable, QWidget* parent = nullptr);

    /// Shows one row per classic entry; the list is empty unless both lists are present.
    void setRows(const std::optional<std::vector<ResultItem>>& classic,
                 const std::optional<std::vector<ResultItem>>& modern);
    int rowCount() const { return model_.rowCount(); }
    DisplayedRow displayedRow(int row) const;

    /// Shows row `row` as selected (none clears the selection) without emitting `rowPicked`.
    void showSelectedRow(std::optional<int> row);
    /// The row shown as selected.
    std::optional<int> selectedRow() const;

  signals:
    /// The user picked row `row` (a selectable list only).
    void rowPicked(int row);

  private:
    QStandardItemModel model_;
    bool updatingSelection_ = false;
};

}  // namespace noctivox
