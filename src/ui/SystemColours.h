#pragma once

#include <QColor>

/// The named system colours the drawings and tables use, as fixed light-appearance values so that
/// the screen, the PDF and the tests agree on them.
namespace noctivox::colours {

inline QColor systemPurple() {
    return QColor(175, 82, 222);
}
inline QColor systemMint() {
    return QColor(0, 199, 190);
}
inline QColor systemRed() {
    return QColor(255, 59, 48);
}
inline QColor systemTeal() {
    return QColor(48, 176, 199);
}
/// Secondary text: the second (2024) line of a table row.
inline QColor grey() {
    return QColor(142, 142, 147);
}
/// Probabilities too low to count.
inline QColor lightGrey() {
    return QColor(199, 199, 204);
}
/// The call numbers of the preview plot: neutral 50 % grey, fully opaque.
inline QColor neutralGrey50() {
    return QColor::fromRgbF(0.5, 0.5, 0.5, 1.0);
}

}  // namespace noctivox::colours
