#pragma once

#include <QWidget>
#include <filesystem>
#include <optional>

#include "identification/NightReport.h"

class QComboBox;
class QLabel;

namespace noctivox {

/// The night report of an analyze output in the window: a folder and one of its nights chosen
/// from two lists, and the chart `noctivox-cli report` draws for them, fitted to the view.
class NightReportView : public QWidget {
    Q_OBJECT

  public:
    explicit NightReportView(QWidget* parent = nullptr);

    /// Reads RESULTS/recordings.csv (the classic results); nothing on success, else the reason
    /// (the view then stays as it was).
    std::optional<QString> load(const std::filesystem::path& results);

    QComboBox* folderChoice() const { return folders_; }
    QComboBox* nightChoice() const { return nights_; }
    /// The night on show, or null when the report has none.
    const NightPasses* shownNight() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void folderChosen();

    NightReport report_;
    QComboBox* folders_ = nullptr;
    QComboBox* nights_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* canvas_ = nullptr;
};

}  // namespace noctivox
