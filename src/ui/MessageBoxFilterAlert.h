#pragma once

#include "audio/FilterAlert.h"

class QWidget;

namespace noctivox {

/// The filter alert of the desktop application: a modal message box with the message, the
/// informative text and one button. On the user-interface thread loading continues once it is
/// dismissed; told from a worker thread, the box is shown on the user-interface thread and the
/// worker goes on at once. The parent (if any) must live on the user-interface thread.
class MessageBoxFilterAlert : public FilterAlert {
  public:
    /// `parent` is the window the box is modal to (may be null).
    explicit MessageBoxFilterAlert(QWidget* parent = nullptr) : parent_(parent) {}

    void setParent(QWidget* parent) { parent_ = parent; }
    void show(std::string_view message, std::string_view informative) override;

  private:
    QWidget* parent_;
};

}  // namespace noctivox
