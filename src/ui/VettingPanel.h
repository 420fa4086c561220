#pragma once

#include <QGroupBox>
#include <QIcon>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "identification/VettingFile.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;

namespace noctivox {

/// Beneath the recording's summary: the user's own word on the recording on show, or with
/// "Call N only" on the call picked in the tables. A searchable
/// choice of the hierarchy's labels (by label, scientific or English name), "Unsure", a note,
/// and the actions that write them to the folder's vetting file (VettingFile.h): "Accept
/// automatic result" (the classic models' best summary row), "Save" and "Clear".
///
/// Reads the vetting file when a folder is opened; a damaged one is refused with its reason
/// shown here, and the panel then stays off for that folder so that the file is never
/// overwritten. Every write reads the file again first (updateVettingFile), so rows written by
/// another window meanwhile are kept. Lives on the user-interface thread.
class VettingPanel : public QGroupBox {
    Q_OBJECT

  public:
    explicit VettingPanel(QWidget* parent = nullptr);

    /// The folder whose recordings are vetted (none: no folder open). Reads its vetting file;
    /// a refused one is told through `problem`. No recording is on show afterwards; without a
    /// folder the panel is hidden.
    void setFolder(const std::optional<std::filesystem::path>& folder);
    /// The recording on show, as the vetting file names it (its path relative to the folder),
    /// or none. Its automatic result is unknown until setAutomaticResult.
    void setRecording(const std::optional<std::string>& file);
    /// The classic models' result for the recording on show (a hierarchy label), once known;
    /// none while it is classified or when it has none.
    void setAutomaticResult(const std::optional<std::string>& label);
    /// The call picked in the tables (its number, from 1) and its finest classic label, or
    /// none. "Call N only" is offered while there is one; it is unticked for another call.
    void setCall(std::optional<std::size_t> number, const std::optional<std::string>& label);
    /// The call the panel shows and writes: the picked one with "Call N only" ticked, else none
    /// (the whole recording).
    std::optional<std::size_t> shownCall() const;

    /// The rows read from or last written to the folder's file.
    const std::vector<VettingEntry>& entries() const { return entries_; }
    /// The recording's own row, or nullptr.
    const VettingEntry* vetting(const std::string& file) const;
    /// Why the folder's vetting file was refused; empty when it was read (or there is none).
    const QString& fileProblem() const { return fileProblem_; }

    /// Writes the automatic result (with "Unsure" and the note as they are) as the row of the
    /// recording, or of the call (shownCall). False, nothing written, when there is no automatic
    /// result or the write failed.
    bool acceptAutomaticResult();
    /// Writes the chosen label, "Unsure" and the note as that row. False when the
    /// text names no label (nothing written) or the write failed.
    bool save();
    /// Takes that row out of the file.
    bool clear();

    /// The label the choice stands for: the picked entry, or a name typed that stands for a
    /// label, as typed ("Myotis brandtii"); empty for an empty choice; none when the text names
    /// nothing the hierarchy has.
    std::optional<std::string> chosenLabel() const;

    QComboBox* labelChoice() const { return labelChoice_; }
    QCheckBox* unsureBox() const { return unsure_; }
    /// "Call N only": shown while a call is picked.
    QCheckBox* callOnlyBox() const { return callOnly_; }
    QLineEdit* noteEdit() const { return note_; }
    QPushButton* acceptButton() const { return acceptButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* clearButton() const { return clearButton_; }
    /// Says whether the recording is vetted and when, or why the file was refused.
    QLabel* statusLabel() const { return status_; }
    /// Ctrl+Return and Ctrl+S: accept the automatic result, save the choice.
    QAction* acceptAction() const { return acceptAction_; }
    QAction* saveAction() const { return saveAction_; }

    /// The mark of a vetted recording in the folder tree: a check mark.
    static QIcon vettedIcon();
    /// A manual identification as a person reads it: "Myotis mystacinus/brandtii (bart)" for a
    /// label of the hierarchy, a scientific name as it is, "no identification" for none.
    static QString identificationText(const std::string& manualId);

  signals:
    /// The folder's rows changed (a row written or taken out): the tree marks follow.
    void vettingChanged();
    /// A write or the folder's file failed: the window shows `message`.
    void problem(const QString& message);

  private:
    /// The row of the recording or call on show with `manualId` and the panel's fields.
    VettingEntry entryFor(const std::string& manualId) const;
    bool write(const VettingEntry& entry);
    void showRecording();
    void updateActions();
    void filterLabels(const QString& text);

    std::optional<std::filesystem::path> folder_;
    std::optional<std::string> file_;
    std::optional<std::string> automatic_;
    std::optional<std::size_t> call_;
    std::optional<std::string> callAutomatic_;
    std::vector<VettingEntry> entries_;
    QString fileProblem_;

    QComboBox* labelChoice_ = nullptr;
    QSortFilterProxyModel* labelFilter_ = nullptr;
    QCheckBox* unsure_ = nullptr;
    QCheckBox* callOnly_ = nullptr;
    QLineEdit* note_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QLabel* status_ = nullptr;
    QAction* acceptAction_ = nullptr;
    QAction* saveAction_ = nullptr;
};

}  // namespace noctivox
