#include "ui/PdfExport.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

#include "ui/SingleCallDrawing.h"

namespace noctivox {

std::optional<QString> writePdfPage(const QString& path, QSizeF pageSize,
                                    const std::function<void(QPainter&)>& paint) {
    return writePdfPages(path, pageSize, 1, [&](QPainter& painter, int) { paint(painter); });
}

std::optional<QString> writePdfPages(const QString& path, QSizeF pageSize, int pageCount,
                                     const std::function<void(QPainter&, int)>& paint) {
    // Text layout needs the font database, which only exists with a GUI application object.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return QCoreApplication::translate("PdfExport",
                                           "PDF export needs a graphical application object.");
    }
    if (!(pageSize.width() > 0.0) || !(pageSize.height() > 0.0)) {
        return QCoreApplication::translate("PdfExport", "The drawing has no size.");
    }
    const QString displayName = QFileInfo(path).fileName();
    // Only a new name or a regular file is written: a link's target, a device or a named pipe
    // would be reached or replaced unseen (the link itself is looked at, not followed).
    {
        std::error_code ec;
        const std::filesystem::file_status status =
            std::filesystem::symlink_status(std::filesystem::path(path.toStdString()), ec);
        if (!ec && std::filesystem::is_symlink(status)) {
            return QCoreApplication::translate(
                       "PdfExport", "The file “%1” couldn’t be saved: it is a symbolic link.")
                .arg(displayName);
        }
        if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            return QCoreApplication::translate("PdfExport",
                                               "The file “%1” couldn’t be saved: it is not a file.")
                .arg(displayName);
        }
    }
    // The PDF is made in memory and written in one piece: the PDF writer does not look at what
    // its device's writes return, and a file write that is cut short (a full disk, a file size
    // limit) reports no error of its own, so a truncated PDF would be committed as if whole.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // 72 dpi makes one painter unit one point; the default 1200 dpi would scale the drawing.
        writer.setResolution(72);
        writer.setCreator(QStringLiteral("Noctivox"));
        const QPageLayout layout(
            QPageSize(pageSize, QPageSize::Point, QString(), QPageSize::ExactMatch),
            QPageLayout::Portrait, QMarginsF(0.0, 0.0, 0.0, 0.0), QPageLayout::Point);
        if (!writer.setPageLayout(layout)) {
            return QCoreApplication::translate("PdfExport", "The page size %1 x %2 is not usable.")
                .arg(pageSize.width())
                .arg(pageSize.height());
        }
        QPainter painter;
        if (!painter.begin(&writer)) {
            return QCoreApplication::translate("PdfExport",
                                               "The PDF drawing context could not be created.");
        }
        for (int page = 0; page < pageCount; ++page) {
            if (page > 0 && !writer.newPage()) {
                return QCoreApplication::translate("PdfExport",
                                                   "The PDF could not be given another page.");
            }
            painter.save();
            paint(painter, page);
            painter.restore();
        }
        if (!painter.end()) {
            return QCoreApplication::translate("PdfExport", "The PDF could not be completed.");
        }
    }
    buffer.close();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return QCoreApplication::translate("PdfExport", "The file “%1” couldn’t be saved: %2")
            .arg(displayName, file.errorString());
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return QCoreApplication::translate("PdfExport",
                                           "The file “%1” couldn’t be saved: not all of it could "
                                           "be written (is the disk full?)")
            .arg(displayName);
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
