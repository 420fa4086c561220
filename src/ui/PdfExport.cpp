/*
 * Paints one page into a PDF through a temporary file and reports failure as text for the user
 * instead of throwing. The order matters: the checks come before the file is opened, the painter
 * must finish and the writer must be gone before the commit, and only the commit replaces the
 * target.
 */
#include "ui/PdfExport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>

#include "ui/SingleCallDrawing.h"

namespace noctivox {

std::optional<QString> writePdfPage(const QString& path, QSizeF pageSize,
                                    const std::function<void(QPainter&)>& paint) {
    // Text layout needs the font database, which only exists with a GUI application object.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return QCoreApplication::translate("PdfExport",
                                           "PDF export needs a graphical application object.");
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (!(pageSize.width() > 0.0) || !(pageSize.height() > 0.0)) {
        return QCoreApplication::translate("PdfExport", "The drawing has no size.");
    }
    const QString displayName = QFileInfo(path).fileName();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        // Passing both arguments in one call keeps a "%2" inside the file name from being replaced
        // by the error text.
        return QCoreApplication::translate("PdfExport", "The file “%1” couldn’t be saved: %2")
            .arg(displayName, file.errorString());
    }
    {
        // The enclosing block destroys the painter and then the writer before the file is
        // committed, so neither can still write to it.
        QPdfWriter writer(&file);
        // 72 dpi makes one painter unit one point; the default 1200 dpi would scale the drawing.
        writer.setResolution(72);
        writer.setCreator(QStringLiteral("Noctivox"));
        // ExactMatch keeps the requested size instead of snapping to a similar standard paper
        // size.
        const QPageLayout layout(
            QPageSize(pageSize, QPageSize::Point, QString(), QPageSize::ExactMatch),
            QPageLayout::Portrait, QMarginsF(0.0, 0.0, 0.0, 0.0), QPageLayout::Point);
        if (!writer.setPageLayout(layout)) {
            file.cancelWriting();
            return QCoreApplication::translate("PdfExport", "The page size %1 x %2 is not usable.")
                .arg(pageSize.width())
                .arg(pageSize.height());
        }
        QPainter painter;
        if (!painter.begin(&writer)) {
            file.cancelWriting();
            return QCoreApplication::translate("PdfExport",
                                               "The PDF drawing context could not be created.");
        }
        paint(painter);
        // Ending explicitly exposes a failure that the destructor would swallow.
        if (!painter.end()) {
            file.cancelWriting();
            return QCoreApplication::translate("PdfExport", "The PDF could not be completed.");
        }
    }
    if (!file.commit()) {
        return QCoreApplication::translate("PdfExport", "The file “%1” couldn’t be saved: %2")
            .arg(displayName, file.errorString());
    }
    return std::nullopt;
}

std::optional<QString> writeSingleCallPdf(const SingleCallDrawing& drawing, QSizeF size,
                                          const QString& path) {
    // Capturing by reference is fine because the painting function runs before this call returns.
    return writePdfPage(path, size, [&](QPainter& painter) { drawing.render(painter, size); });
}

}  // namespace noctivox
