#pragma once

#include <QIcon>

class QStyle;

/// The application's icons. Desktop themes are often absent (no session, offscreen), so the
/// icons come from the application's resources or are drawn here, and fall back to the style's
/// standard icons when a resource is missing.
namespace noctivox::icons {

/// A folder ("folder").
QIcon folder(const QStyle* style);
/// A recording ("waveform"): drawn bars of a waveform.
QIcon waveform();
/// A folder with a plus sign ("folder.badge.plus"): choose a folder.
QIcon addFolder(const QStyle* style);
/// An upward arrow ("arrow.up"), drawn in `colour`.
QIcon upArrow(const QColor& colour);
/// A rectangle with arrows pointing inward ("rectangle.compress.vertical") or outward
/// ("rectangle.expand.vertical"), drawn in grey.
QIcon verticalScale(bool compressed);

}  // namespace noctivox::icons
