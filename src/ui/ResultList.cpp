/*
 * A list of classification results, one row per call, with the classic result on the first line
 * and the 2024 result in grey below it. Filling the list turns each result into ready-made texts
 * and colours stored under item roles; the delegate then measures and paints from those roles
 * alone, and the displayed row is read back from the same ones. A flag separates selection changes
 * made by code from the user's own, so that only the latter are signalled as picks.
 */
#include "ui/ResultList.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QStyledItemDelegate>
#include <cmath>

#include "identification/ScientificNames.h"
#include "ui/SystemColours.h"

namespace noctivox {

namespace {

// The 2024 roles are set only for a call that has a 2024 result. Painting, measuring and reading
// back all test kResult2024Role for validity to tell one-line from two-line rows.
enum Role {
    kNumberRole = Qt::UserRole + 1,
    kResultRole,
    kProbabilityRole,
    kColourRole,
    kResult2024Role,
    kProbability2024Role,
    kCodeRole,
    kCode2024Role,
};

/// The name a reader knows: the scientific name of a hierarchy label, the label itself where
/// there is none ("---", "Spec").
QString readableName(const std::string& label) {
    const std::string_view name = scientificName(label);
    return QString::fromStdString(name.empty() ? label : std::string(name));
}

/// "Myotis nattereri (nattereri) 0.982000"; the code only where it differs from the name.
QString describedResult(const std::string& label, double probability) {
    const QString name = readableName(label);
    const QString code = QString::fromStdString(label);
    return name == code
               ? QStringLiteral("%1 %2").arg(name, probabilityText(probability))
               : QStringLiteral("%1 (%2) %3").arg(name, code, probabilityText(probability));
}

// Serves both as the side margin of a row and as the gap between its three columns.
constexpr int kSpacing = 8;
constexpr int kVerticalPadding = 3;
constexpr int kLineGap = 1;

/// Paints the two lines of a row from the item's roles.
class ResultRowDelegate : public QStyledItemDelegate {
  public:
    ResultRowDelegate(ResultList::LineLayout layout, QObject* parent)
        : QStyledItemDelegate(parent), layout_(layout) {}

    // The style paints the background and the selection, then the texts go on top.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        // Emptied so that the style draws no text of its own under the two lines.
        background.text.clear();
        const QWidget* widget = option.widget;
        // An option may come without a widget; the application's style then stands in.
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QColor text =
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QFontMetrics metrics(option.font);
        const int lineHeight = metrics.height();
        const QRect area =
            option.rect.adjusted(kSpacing, kVerticalPadding, -kSpacing, -kVerticalPadding);

        const QString number = index.data(kNumberRole).toString();
        // A selected row uses the highlight text colour throughout, because the colours for
        // probabilities are meant for the normal background.
        const QColor probabilityColour = selected ? text : index.data(kColourRole).value<QColor>();
        drawLine(painter, metrics, QRect(area.left(), area.top(), area.width(), lineHeight), number,
                 true, index.data(kResultRole).toString(), index.data(kProbabilityRole).toString(),
                 text, probabilityColour);
        // The second line gets the number too, but only for its width: with the left-aligned
        // layout its result then starts right under the one above.
        if (index.data(kResult2024Role).isValid()) {
            const QColor grey = selected ? text : colours::grey();
            drawLine(
                painter, metrics,
                QRect(area.left(), area.top() + lineHeight + kLineGap, area.width(), lineHeight),
                number, false, index.data(kResult2024Role).toString(),
                index.data(kProbability2024Role).toString(), grey, grey);
        }
    }

    // Must agree with the layout in paint(): four spacings are two margins and two column gaps.
    // With a font height of 16, one line needs 16 + 6 = 22 and two need 32 + 1 + 6 = 39.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QFontMetrics metrics(option.font);
        const int lines = index.data(kResult2024Role).isValid() ? 2 : 1;
        const QString widest = index.data(kNumberRole).toString() +
                               index.data(kResultRole).toString() +
                               index.data(kProbabilityRole).toString();
        return {metrics.horizontalAdvance(widest) + 4 * kSpacing,
                lines * metrics.height() + (lines - 1) * kLineGap + 2 * kVerticalPadding};
    }

  private:
    /// Number (visible or only as a placeholder), result and probability with the stack
    /// spacing between them, centred or from the left edge.
    void drawLine(QPainter* painter, const QFontMetrics& metrics, const QRect& line,
                  const QString& number, bool numberVisible, const QString& result,
                  const QString& probability, const QColor& colour,
                  const QColor& probabilityColour) const {
        const int numberWidth = metrics.horizontalAdvance(number);
        const int resultWidth = metrics.horizontalAdvance(result);
        const int probabilityWidth = metrics.horizontalAdvance(probability);
        const int total = numberWidth + kSpacing + resultWidth + kSpacing + probabilityWidth;
        int x = line.left();
        if (layout_ == ResultList::LineLayout::Centred) {
            // A line of 150 in a width of 200 starts 25 further right. One that is too wide starts
            // at the left edge instead of being pushed out on that side.
            x += std::max(0, (line.width() - total) / 2);
        }
        painter->save();
        painter->setPen(colour);
        if (numberVisible) {
            painter->drawText(QRect(x, line.top(), numberWidth, line.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, number);
        }
        // Advances even when the number is not painted, which is what makes it a placeholder.
        x += numberWidth + kSpacing;
        painter->drawText(QRect(x, line.top(), resultWidth, line.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, result);
        x += resultWidth + kSpacing;
        painter->setPen(probabilityColour);
        painter->drawText(QRect(x, line.top(), probabilityWidth, line.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, probability);
        painter->restore();
    }

    ResultList::LineLayout layout_;
};

}  // namespace

// Each limit belongs to the band above it, except 0.5, which is still light grey: 0.65 is grey,
// 0.7 black and 0.9 teal.
QColor probabilityColour(double probability) {
    // Written as a negation so that a NaN also ends up light grey.
    if (!(probability > 0.5)) {
        return colours::lightGrey();
    }
    if (probability < 0.7) {
        return colours::grey();
    }
    if (probability < 0.9) {
        return QColor(Qt::black);
    }
    return colours::systemTeal();
}

// Gives six decimals, so 0.982 reads "0.982000". The colour is chosen from the unrounded value:
// 0.8999999 reads "0.900000" but is black.
QString probabilityText(double probability) {
    return QString::asprintf("%lf", probability);
}

ResultList::ResultList(LineLayout layout, bool selectable, QWidget* parent) : QListView(parent) {
    // Has to come before the connection below, since setting a model gives the view a new
    // selection model.
    setModel(&model_);
    setItemDelegate(new ResultRowDelegate(layout, this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(selectable ? QAbstractItemView::SingleSelection
                                : QAbstractItemView::NoSelection);
    setFocusPolicy(selectable ? Qt::StrongFocus : Qt::NoFocus);
    // Rows with and without a 2024 line differ in height, so one size cannot stand for all.
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Changes made by setRows() and showSelectedRow() are not picks. Reporting them could send
        // a receiver that sets the selection in turn round in a circle.
        if (updatingSelection_) {
            return;
        }
        // A change that leaves nothing selected emits nothing.
        if (const std::optional<int> row = selectedRow()) {
            emit rowPicked(*row);
        }
    });
}

// Rows appear only when both lists are there; if either is missing the list is emptied. The
// classic list sets the number of rows: a shorter 2024 list leaves one-line rows at the end, and
// surplus 2024 results are ignored.
void ResultList::setRows(const std::optional<std::vector<ResultItem>>& classic,
                         const std::optional<std::vector<ResultItem>>& modern) {
    // Read before the clearing, which drops the selection. It is kept by position, not by content.
    const std::optional<int> selected = selectedRow();
    updatingSelection_ = true;
    model_.clear();
    if (classic && modern) {
        for (std::size_t n = 0; n < classic->size(); ++n) {
            const ResultItem& row = (*classic)[n];
            auto* item = new QStandardItem();
            item->setEditable(false);
            // Calls are numbered from 1 for the reader, while rows and the rowPicked signal count
            // from 0.
            item->setData(QString::number(n + 1), kNumberRole);
            item->setData(readableName(row.result), kResultRole);
            item->setData(QString::fromStdString(row.result), kCodeRole);
            item->setData(probabilityText(row.probability), kProbabilityRole);
            item->setData(probabilityColour(row.probability), kColourRole);
            QStringList described;
            described << tr("Call %1").arg(n + 1)
                      << tr("classic models: %1").arg(describedResult(row.result, row.probability));
            if (n < modern->size()) {
                const ResultItem& second = (*modern)[n];
                item->setData(readableName(second.result), kResult2024Role);
                item->setData(QString::fromStdString(second.result), kCode2024Role);
                item->setData(probabilityText(second.probability), kProbability2024Role);
                described << tr("2024 models (grey line): %1")
                                 .arg(describedResult(second.result, second.probability));
            }
            // The delegate paints the texts itself, so the row's content is also given as one
            // sentence for screen readers and, line by line, as the tooltip.
            item->setData(described.join(QStringLiteral(", ")), Qt::AccessibleTextRole);
            item->setData(described.join(QLatin1Char('\n')), Qt::ToolTipRole);
            // The model takes ownership of the item.
            model_.appendRow(item);
        }
    }
    updatingSelection_ = false;
    // A selected row 4 is restored when the new list has five or more rows; with fewer the
    // selection is cleared.
    showSelectedRow(selected && *selected < model_.rowCount() ? selected : std::nullopt);
}

// Reads the roles that the delegate paints from. The 2024 fields keep their defaults when the row
// has no second line.
ResultList::DisplayedRow ResultList::displayedRow(int row) const {
    const QModelIndex index = model_.index(row, 0);
    DisplayedRow shown;
    shown.number = index.data(kNumberRole).toString();
    shown.result = index.data(kResultRole).toString();
    shown.code = index.data(kCodeRole).toString();
    shown.probability = index.data(kProbabilityRole).toString();
    shown.probabilityColour = index.data(kColourRole).value<QColor>();
    if (index.data(kResult2024Role).isValid()) {
        shown.result2024 = index.data(kResult2024Role).toString();
        shown.code2024 = index.data(kCode2024Role).toString();
        shown.probability2024 = index.data(kProbability2024Role).toString();
    }
    return shown;
}

// Selects a row without emitting rowPicked. No row, a negative one or one past the end clears the
// selection.
void ResultList::showSelectedRow(std::optional<int> row) {
    updatingSelection_ = true;
    if (row && *row >= 0 && *row < model_.rowCount()) {
        const QModelIndex index = model_.index(*row, 0);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        selectionModel()->clearSelection();
    }
    // Set to false rather than to its former value, so a caller that holds the flag itself must
    // call this last, as setRows() does.
    updatingSelection_ = false;
}

std::optional<int> ResultList::selectedRow() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        return std::nullopt;
    }
    // At most one row can be selected in either selection mode, so the first index is the only
    // one.
    return selected.front().row();
}

}  // namespace noctivox
