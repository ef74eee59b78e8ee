/*
 * Draws named symbols from lines and shapes and hands them out as cached pixmaps, direct painting
 * or icons. Painting and icons both end in transferSymbolPixmap(), which looks in Qt's pixmap
 * cache and, on a miss, scales a painter to the grid and lets paintOnGrid() choose the shapes by
 * name. The icon engine adds the choice of colour from the application's palette. QPixmap and
 * QPixmapCache tie this to the GUI thread.
 */
#include "QuillmereUI/Transfers/TransferSymbols.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <cmath>

namespace quillmere {

namespace {

// Shapes are laid out on a 24 by 24 grid and scaled to the area.
constexpr double grid = 24;

// The round cap also gives a single drawn point its shape: a dot as wide as the pen.
QPen strokePen(const QColor& color, double width = 2) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Both forms reach from 2 to 22 on the grid: the outline runs from 3 to 21, and half of its pen of
// 2 lies outside. The outlined form leaves its pen set, which the clock's hands then use.
void circle(QPainter& painter, const QColor& color, bool filled) {
    if (filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(2, 2, 20, 20));
    } else {
        painter.setPen(strokePen(color));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(3, 3, 18, 18));
    }
}

// The head's two strokes start 4.5 above the tip and 4.5 to either side of the middle, so the head
// keeps its size whatever the shaft's length.
void downArrow(QPainter& painter, const QColor& color, double top, double bottom) {
    painter.setPen(strokePen(color, 2.2));
    painter.drawLine(QPointF(12, top), QPointF(12, bottom));
    painter.drawPolyline(
        QPolygonF({QPointF(7.5, bottom - 4.5), QPointF(12, bottom), QPointF(16.5, bottom - 4.5)}));
}

// `inset` is the distance from the grid's edges: 8.5 gives strokes from 8.5 to 15.5, which stay
// inside a circle.
void cross(QPainter& painter, const QColor& color, double inset) {
    painter.setPen(strokePen(color, 2.2));
    painter.drawLine(QPointF(inset, inset), QPointF(grid - inset, grid - inset));
    painter.drawLine(QPointF(grid - inset, inset), QPointF(inset, grid - inset));
}

// The bars stand 1.5 to each side of the middle, a gap of 3. A width of 2.2 puts them at 8.3 to
// 10.5 and 13.5 to 15.7.
void bars(QPainter& painter, const QColor& color, double top, double bottom, double width) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(12 - 1.5 - width, top, width, bottom - top), 1, 1);
    painter.drawRoundedRect(QRectF(12 + 1.5, top, width, bottom - top), 1, 1);
}

// Runs clockwise from the upper left, with the tab along the top and curves for the rounded
// corners. Closing the path draws the left edge, which an outlined folder needs.
QPainterPath folderShape() {
    QPainterPath path;
    path.moveTo(2.5, 6.5);
    path.quadTo(2.5, 4.5, 4.5, 4.5);
    path.lineTo(9, 4.5);
    path.lineTo(11, 6.5);
    path.lineTo(19.5, 6.5);
    path.quadTo(21.5, 6.5, 21.5, 8.5);
    path.lineTo(21.5, 18);
    path.quadTo(21.5, 20, 19.5, 20);
    path.lineTo(4.5, 20);
    path.quadTo(2.5, 20, 2.5, 18);
    path.closeSubpath();
    return path;
}

// Pen and brush carry over from one drawing step to the next, so a branch sets what its shapes
// need before drawing them. The helpers change them too: after circle() or bars() the painter is
// not as it was.
void paintOnGrid(QPainter& painter, const QString& symbol, const QColor& color, const QColor& cut) {
    if (symbol == QLatin1String("arrow.down.circle.fill")) {
        circle(painter, color, true);
        downArrow(painter, cut, 6.5, 17);
    } else if (symbol == QLatin1String("arrow.down.circle")) {
        circle(painter, color, false);
        downArrow(painter, color, 7, 16.5);
    } else if (symbol == QLatin1String("clock")) {
        circle(painter, color, false);
        painter.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
    } else if (symbol == QLatin1String("arrow.clockwise")) {
        painter.setPen(strokePen(color));
        painter.setBrush(Qt::NoBrush);
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. This one
        // starts at 60 degrees and sweeps 300, leaving the upper right open; the triangle sits at
        // the starting end and points clockwise.
        painter.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 300 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({QPointF(13, 1.8), QPointF(19.5, 5.2), QPointF(13.5, 9.5)}));
    } else if (symbol == QLatin1String("pause.circle")) {
        circle(painter, color, false);
        bars(painter, color, 8, 16, 2.2);
    } else if (symbol == QLatin1String("xmark.circle")) {
        circle(painter, color, false);
        cross(painter, color, 8.5);
    } else if (symbol == QLatin1String("exclamationmark.circle.fill")) {
        circle(painter, color, true);
        painter.setPen(strokePen(cut, 2.4));
        painter.drawLine(QPointF(12, 6.5), QPointF(12, 13.5));
        painter.drawPoint(QPointF(12, 17.2));
    } else if (symbol == QLatin1String("checkmark.circle.fill")) {
        circle(painter, color, true);
        painter.setPen(strokePen(cut, 2.2));
        painter.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
    } else if (symbol == QLatin1String("folder.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(folderShape());
    } else if (symbol == QLatin1String("folder")) {
        painter.setPen(strokePen(color, 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(folderShape());
    } else if (symbol == QLatin1String("doc")) {
        painter.setPen(strokePen(color, 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolygon(QPolygonF({QPointF(5.5, 2.5), QPointF(14, 2.5), QPointF(18.5, 7),
                                       QPointF(18.5, 21.5), QPointF(5.5, 21.5)}));
        // The folded corner, drawn inside the slanted edge of the page.
        painter.drawPolyline(QPolygonF({QPointF(14, 2.5), QPointF(14, 7), QPointF(18.5, 7)}));
    } else if (symbol == QLatin1String("pause") || symbol == QLatin1String("pause.fill")) {
        // Both names give the same filled bars, as both names for play below give the same
        // triangle.
        bars(painter, color, 5, 19, 3.5);
    } else if (symbol == QLatin1String("play") || symbol == QLatin1String("play.fill")) {
        // Stroked in the fill's own colour, which rounds the triangle's corners and widens it by
        // half the pen.
        painter.setPen(strokePen(color, 1.5));
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({QPointF(7, 4.5), QPointF(19, 12), QPointF(7, 19.5)}));
    } else if (symbol == QLatin1String("arrow.up")) {
        painter.setPen(strokePen(color, 2.2));
        painter.drawLine(QPointF(12, 19.5), QPointF(12, 4.5));
        painter.drawPolyline(QPolygonF({QPointF(6, 10.5), QPointF(12, 4.5), QPointF(18, 10.5)}));
    } else if (symbol == QLatin1String("arrow.down")) {
        painter.setPen(strokePen(color, 2.2));
        painter.drawLine(QPointF(12, 4.5), QPointF(12, 19.5));
        painter.drawPolyline(QPolygonF({QPointF(6, 13.5), QPointF(12, 19.5), QPointF(18, 13.5)}));
    } else if (symbol == QLatin1String("magnifyingglass")) {
        painter.setPen(strokePen(color, 2.2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(4, 4, 11.5, 11.5));
        // The handle begins about 6 from the lens's centre, whose radius is 5.75, so the two
        // strokes overlap without a gap.
        painter.drawLine(QPointF(14, 14), QPointF(20, 20));
    } else if (symbol == QLatin1String("xmark")) {
        cross(painter, color, 6.5);
    }
}

// Keeps the symbol's name rather than a picture, so size, scale and colour are settled at each
// request and a changed palette shows at the next drawing.
class SymbolIconEngine final : public QIconEngine {
public:
    explicit SymbolIconEngine(QString symbol) : symbol_(std::move(symbol)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        paintTransferSymbol(*painter, rect, symbol_, color(mode));
    }

    static QColor color(QIcon::Mode mode) {
        const QPalette palette = QApplication::palette();
        if (mode == QIcon::Selected) {
            return palette.color(QPalette::HighlightedText);
        }
        return palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                             QPalette::ButtonText);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // A square request is exactly what the cache holds. The white passed here is also the
        // default cut that paint() uses, so both find the same entry.
        if (size.width() == size.height()) {
            return transferSymbolPixmap(symbol_, color(mode), Qt::white, size.width(), scale);
        }
        QPixmap pixmap(size * scale);
        // Set before the painter is opened, so that it works in logical pixels and `size` can be
        // used unscaled. paint() then centres the symbol in the longer direction.
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // The caller owns the copy; QIcon asks for one when it has to detach from a shared icon.
    QIconEngine* clone() const override { return new SymbolIconEngine(symbol_); }
    QString key() const override { return QStringLiteral("quillmere-symbol"); }

private:
    QString symbol_;
};

} // namespace

QPixmap transferSymbolPixmap(const QString& symbol, const QColor& color, const QColor& cut, double side,
                             double ratio) {
    // Everything that changes the picture is in the key, alpha included. Side and ratio are
    // separate: 16 at ratio 2 and 32 at ratio 1 both have 32 pixels, but differ in logical size.
    const QString key = QStringLiteral("quillmere-symbol:%1:%2:%3:%4:%5")
                            .arg(symbol)
                            .arg(color.rgba(), 0, 16)
                            .arg(cut.rgba(), 0, 16)
                            .arg(side)
                            .arg(ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) {
        return pixmap;
    }
    // Rounded up, so a fractional size is not cut: 15 at 1.25 is 18.75 and gets 19 pixels. The
    // minimum of 1 avoids a null pixmap, which could not be painted on.
    const int pixels = std::max(1, static_cast<int>(std::ceil(side * ratio)));
    pixmap = QPixmap(pixels, pixels);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is shared with the cache and the
        // caller.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The device pixel ratio is already applied by the painter, so only the grid is scaled
        // here: a side of 12 halves it.
        painter.scale(side / grid, side / grid);
        paintOnGrid(painter, symbol, color, cut);
    }
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

void paintTransferSymbol(QPainter& painter, const QRectF& area, const QString& symbol, const QColor& color,
                         const QColor& cut) {
    // The largest square that fits, centred below: an area of 30 by 20 gets a side of 20, starting
    // 5 from its left.
    const double side = std::min(area.width(), area.height());
    if (side <= 0) {
        return;
    }
    // Drawn at the target's own ratio, so the pixmap is not stretched on a high density screen.
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawPixmap(QPointF(area.center().x() - side / 2, area.center().y() - side / 2),
                       transferSymbolPixmap(symbol, color, cut, side, ratio));
}

QIcon transferSymbolIcon(const QString& symbol) {
    // QIcon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(symbol));
}

} // namespace quillmere
