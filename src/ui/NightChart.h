#pragma once

#include <QPainter>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

#include "identification/NightReport.h"

namespace noctivox {

/// The page of one night's chart in points: A4 landscape, readable in print.
inline constexpr double kNightChartWidth = 842.0;
inline constexpr double kNightChartHeight = 595.0;

/// Paints the chart of one folder's night into a `size` area from the painter's origin: the
/// passes per hour, noon to noon, as bars stacked by kind of bat, with a title, the axes and a
/// legend naming each kind (scientific name and label) with its total. White background, so
/// that it prints as it shows.
void paintNightChart(QPainter& painter, QSizeF size, const NightPasses& night);

/// The nights as a PDF, one page each (kNightChartWidth × kNightChartHeight points), through a
/// temporary file (see writePdfPages). Nothing on success, else the reason.
std::optional<QString> writeNightChartPdf(const QString& path,
                                          const std::vector<const NightPasses*>& nights);

/// One night as a PNG of twice the page's size in pixels, through a temporary file.
std::optional<QString> writeNightChartPng(const QString& path, const NightPasses& night);

}  // namespace noctivox
