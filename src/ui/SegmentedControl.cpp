/*
 * Builds a row of checkable tool buttons that act as one choice. The constructor gives each button
 * its position as id in an exclusive button group and stores it at the same index in `buttons_`,
 * so id and index name the same segment. The group keeps the chosen state and reports clicks
 * through the signal.
 */
#include "ui/SegmentedControl.h"

#include <QHBoxLayout>

namespace noctivox {

SegmentedControl::SegmentedControl(const QStringList& segments, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_.setExclusive(true);
    for (int i = 0; i < segments.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setText(segments[i]);
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // A lone segment is both first and last, so it gets all four rounded corners and keeps its
        // left border.
        const bool first = i == 0;
        const bool last = i == segments.size() - 1;
        // Joined segments: only the outer corners are rounded, neighbours share one border.
        button->setStyleSheet(
            QStringLiteral("QToolButton { border: 1px solid palette(mid); padding: 3px 12px;"
                           " background: palette(button); %1 %2 %3 }"
                           "QToolButton:checked { background: palette(highlight);"
                           " color: palette(highlighted-text); }")
                .arg(first ? QStringLiteral("border-top-left-radius: 5px;"
                                            " border-bottom-left-radius: 5px;")
                           : QString(),
                     last ? QStringLiteral("border-top-right-radius: 5px;"
                                           " border-bottom-right-radius: 5px;")
                          : QString(),
                     first ? QString() : QStringLiteral("border-left: none;")));
        group_.addButton(button, i);
        row->addWidget(button);
        // The widget owns the buttons as its children; `buttons_` only points at them.
        buttons_.push_back(button);
    }
    // The first segment starts chosen. With an empty list nothing is checked, and checkedId() then
    // gives -1.
    if (!buttons_.empty()) {
        buttons_.front()->setChecked(true);
    }
    // idClicked fires for clicks but not for setChecked, which keeps setCurrentIndex silent.
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::currentIndexChanged);
}

int SegmentedControl::currentIndex() const {
    return group_.checkedId();
}

void SegmentedControl::setCurrentIndex(int index) {
    if (index < 0 || index >= count()) {
        return;
    }
    buttons_[static_cast<std::size_t>(index)]->setChecked(true);
}

QToolButton* SegmentedControl::segment(int index) const {
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    return buttons_[static_cast<std::size_t>(index)];
}

}  // namespace noctivox
