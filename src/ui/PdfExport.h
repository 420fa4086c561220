#pragma once

#include <QPainter>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>

namespace noctivox {

class SingleCallDrawing;

/// Writes a PDF file of exactly one page of `pageSize` points (media box 0 0 w h, no margins),
/// painted by `paint` in points with the origin at the page's top left.
///
/// The file is written through a temporary file that replaces `path` only when everything was
/// written, so a failed write leaves no partial file and an existing file untouched. Returns
/// nothing on success, otherwise the reason (for the user). Needs a QGuiApplication (fonts).
std::optional<QString> writePdfPage(const QString& path, QSizeF pageSize,
                                    const std::function<void(QPainter&)>& paint);

/// Writes a PDF file of `pageCount` pages of `pageSize` points, page k painted by
/// `paint(painter, k)`, in the same way as writePdfPage.
std::optional<QString> writePdfPages(const QString& path, QSizeF pageSize, int pageCount,
                                     const std::function<void(QPainter&, int)>& paint);

/// The single call drawing as a one-page PDF of `size` points (300 x 300 in the detail sheet):
/// the same `render` that paints the screen.
std::optional<QString> writeSingleCallPdf(const SingleCallDrawing& drawing, QSizeF size,
                                          const QString& path);

}  // namespace noctivox
