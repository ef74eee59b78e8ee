#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace quillmere {

// The symbols of the transfer list, drawn as vector shapes in any colour and size, so they look the same on
// every desktop, with or without an icon theme. Names are the symbol names the rows and buttons use
// ("arrow.down.circle.fill", "pause.fill", "folder", ...); an unknown name draws nothing. Filled symbols draw
// their inner mark in `cut`, the colour beneath them. Each is drawn once per colour and size and then copied.
void paintTransferSymbol(QPainter& painter, const QRectF& area, const QString& symbol, const QColor& color,
                         const QColor& cut = Qt::white);

// The symbol drawn into a square of `side` logical pixels at the device pixel ratio `ratio`; drawn once per
// name, colours and size, then taken from Qt's pixmap cache.
QPixmap transferSymbolPixmap(const QString& symbol, const QColor& color, const QColor& cut, double side,
                             double ratio);

// The symbol as an icon in the widget's text colour (faded when disabled).
QIcon transferSymbolIcon(const QString& symbol);

} // namespace quillmere
