#include "ui/Icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <initializer_list>

namespace noctivox::icons {

namespace {

/// The resource icon made of the given sizes, or the style's icon when none is present.
QIcon resourceIcon(std::initializer_list<const char*> paths, const QStyle* style,
                   QStyle::StandardPixmap fallback) {
    QIcon icon;
    for (const char* path : paths) {
        const QString name = QString::fromLatin1(path);
        if (QFile::exists(name)) {
            icon.addFile(name);
        }
    }
    if (icon.isNull() && style != nullptr) {
        icon = style->standardIcon(fallback);
    }
    return icon;
}

/// Draws an icon at a few sizes from a painting function over a 16 x 16 design grid.
template <typename Paint>
QIcon drawnIcon(Paint paint) {
    QIcon icon;
    for (int side : {16, 18, 24, 32, 36, 48}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.scale(side / 16.0, side / 16.0);
        paint(painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon folder(const QStyle* style) {
    return resourceIcon({":/icons/folder-16.png", ":/icons/folder-32.png"}, style,
                        QStyle::SP_DirIcon);
}

QIcon addFolder(const QStyle* style) {
    return resourceIcon({":/icons/folder-new-24.png", ":/icons/folder-new-48.png"}, style,
                        QStyle::SP_FileDialogNewFolder);
}

QIcon upArrow(const QColor& colour) {
    return drawnIcon([colour](QPainter& painter) {
        // A shaft with an open chevron head, in the colour of the text beside it.
        QPen pen(colour);
        pen.setWidthF(1.6);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawLine(QPointF(8.0, 2.5), QPointF(8.0, 14.0));
        QPainterPath head;
        head.moveTo(3.5, 7.0);
        head.lineTo(8.0, 2.5);
        head.lineTo(12.5, 7.0);
        painter.drawPath(head);
    });
}

QIcon waveform() {
    return drawnIcon([](QPainter& painter) {
        // Bar heights of a short burst, symmetric about the middle line.
        const double heights[] = {3, 7, 12, 8, 14, 6, 10, 4};
        QPen pen(QColor(40, 100, 200));
        pen.setWidthF(1.3);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        for (int i = 0; i < 8; ++i) {
            const double x = 1.5 + i * 1.85;
            painter.drawLine(QPointF(x, 8.0 - heights[i] / 2.0),
                             QPointF(x, 8.0 + heights[i] / 2.0));
        }
    });
}

QIcon verticalScale(bool compressed) {
    return drawnIcon([compressed](QPainter& painter) {
        QPen pen(QColor(128, 128, 128));
        pen.setWidthF(1.2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The rectangle stands for the drawing, the arrows for its vertical scale.
        painter.drawRoundedRect(QRectF(2.0, 5.5, 12.0, 5.0), 1.2, 1.2);
        auto arrow = [&](double tipY, double direction) {
            painter.drawLine(QPointF(8.0, tipY), QPointF(8.0, tipY - 3.0 * direction));
            painter.drawLine(QPointF(8.0, tipY), QPointF(6.2, tipY - 1.8 * direction));
            painter.drawLine(QPointF(8.0, tipY), QPointF(9.8, tipY - 1.8 * direction));
        };
        if (compressed) {
            arrow(4.0, 1.0);    // pointing down onto the top edge
            arrow(12.0, -1.0);  // pointing up onto the bottom edge
        } else {
            arrow(0.8, -1.0);  // pointing up away from the top edge
            arrow(15.2, 1.0);  // pointing down away from the bottom edge
        }
    });
}

}  // namespace noctivox::icons
