#include "QuillmereUI/Toolkit/SymbolIcons.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

// How many pixels of the image are drawn, and whether every drawn one has the colour's hue.
struct Ink {
    int drawn = 0;
    int offColour = 0;
};

Ink inkOf(const QImage& image, const QColor& colour) {
    Ink ink;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor pixel = argb.pixelColor(x, y);
            if (pixel.alpha() < 128) {
                continue;
            }
            ++ink.drawn;
            if (std::abs(pixel.red() - colour.red()) > 8 || std::abs(pixel.green() - colour.green()) > 8 ||
                std::abs(pixel.blue() - colour.blue()) > 8) {
                ++ink.offColour;
            }
        }
    }
    return ink;
}

TEST(SymbolIcons, EverySymbolHasAThemeNameAndADrawnFallback) {
    const auto names = knownSymbolNames();
    ASSERT_FALSE(names.empty());
    for (const auto symbol : names) {
        const QString name = QString::fromUtf8(symbol.data(), qsizetype(symbol.size()));
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(freedesktopIconName(symbol).isEmpty());
        const QIcon icon = symbolIcon(symbol);
        ASSERT_FALSE(icon.isNull());
        // The bundled drawing itself, whatever the theme offers: it must load and draw something at the
        // sizes the windows use, from a toolbar button to an empty-folder view.
        const QString bundled = QStringLiteral(":/quillmere/symbols/") + name + QStringLiteral(".svg");
        ASSERT_TRUE(QFile::exists(bundled));
        for (const int size : {16, 22, 48}) {
            const QImage drawing = QIcon(bundled).pixmap(size, size).toImage();
            ASSERT_FALSE(drawing.isNull()) << "size " << size;
            EXPECT_GT(inkOf(drawing, Qt::black).drawn, size / 2) << "size " << size;
            EXPECT_GT(inkOf(icon.pixmap(size, size).toImage(), Qt::black).drawn, size / 2) << "size " << size;
        }
    }
}

TEST(SymbolIcons, ATintedSymbolIsDrawnInItsTint) {
    const QColor blue(0, 122, 255);
    const QImage image = symbolIcon("folder.fill", blue).pixmap(32, 32).toImage();
    const Ink ink = inkOf(image, blue);
    EXPECT_GT(ink.drawn, 200);
    EXPECT_EQ(ink.offColour, 0);
}

TEST(SymbolIcons, AnUnknownSymbolGivesNoIcon) {
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
    EXPECT_TRUE(symbolIcon("no.such.symbol", Qt::red).isNull());
    EXPECT_TRUE(freedesktopIconName("no.such.symbol").isEmpty());
}

} // namespace
} // namespace quillmere
