#pragma once

#include <QButtonGroup>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <vector>

namespace noctivox {

/// A row of mutually exclusive segments (one always chosen), drawn as joined buttons.
class SegmentedControl : public QWidget {
    Q_OBJECT

  public:
    explicit SegmentedControl(const QStringList& segments, QWidget* parent = nullptr);

    /// The chosen segment, counting from 0.
    int currentIndex() const;
    /// Chooses a segment without emitting `currentIndexChanged`; an index out of range is ignored.
    void setCurrentIndex(int index);
    /// The segment's button (for tests and accessibility).
    QToolButton* segment(int index) const;
    int count() const { return static_cast<int>(buttons_.size()); }

  signals:
    /// The user chose another segment.
    void currentIndexChanged(int index);

  private:
    QButtonGroup group_;
    std::vector<QToolButton*> buttons_;
};

}  // namespace noctivox
