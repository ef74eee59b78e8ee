/*
 * Maps symbol names to icons, taking the desktop theme's icon where there is one and a bundled SVG
 * otherwise. Both symbolIcon overloads look the name up in one table; an unknown name gives a null
 * icon. Untinted theme icons are returned as they are, while the others go through
 * TintedIconEngine, which recolours the shape when it is asked for pixels and keeps the result in
 * Qt's global pixmap cache. Icons therefore follow a palette change without being made again.
 */
#include "QuillmereUI/Toolkit/SymbolIcons.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <array>
#include <optional>
#include <utility>

// A resource compiled into a static library is registered only when something names it.
static void registerSymbolResources() {
    // The macro declares a function where it is used, so it has to stand outside any namespace;
    // inside one the linker would not find the resource.
    Q_INIT_RESOURCE(QuillmereSymbols);
}

namespace quillmere {

namespace {

struct SymbolName {
    std::string_view symbol;
    std::string_view freedesktop;
};

// The size has to match the entries: one too many does not compile, and one too few leaves an
// empty entry at the end that an empty name would match. Several symbols may share a theme icon,
// but each symbol should appear once, since find() stops at the first match.
constexpr std::array<SymbolName, 47> symbolNames{{
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down", "go-down"},
    {"arrow.up", "go-up"},
    {"arrow.down.circle", "folder-download"},
    {"arrow.down.circle.fill", "folder-download"},
    {"arrow.down.to.line", "document-save"},
    {"arrow.triangle.2.circlepath", "system-software-update"},
    {"arrow.up.arrow.down", "view-sort-ascending"},
    {"bell.badge", "preferences-system-notifications"},
    {"bell.slash", "notifications-disabled"},
    {"checkmark.circle", "emblem-default"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"checkmark.shield", "security-high"},
    {"chevron.left", "go-previous"},
    {"clock", "appointment-soon"},
    {"doc", "text-x-generic"},
    {"doc.text.magnifyingglass", "utilities-log-viewer"},
    {"envelope", "mail-message"},
    {"exclamationmark.circle.fill", "dialog-error"},
    {"exclamationmark.icloud", "network-error"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"externaldrive.connected.to.line.below", "network-server"},
    {"folder", "folder"},
    {"folder.fill", "folder"},
    {"gear", "preferences-system"},
    {"icloud", "emblem-synchronizing"},
    {"info.circle", "dialog-information"},
    {"link", "emblem-symbolic-link"},
    {"lock.shield", "security-medium"},
    {"magnifyingglass", "system-search"},
    {"paperplane", "mail-send"},
    {"pause", "media-playback-pause"},
    {"pause.circle", "media-playback-pause"},
    {"pause.fill", "media-playback-pause"},
    {"person.circle", "avatar-default"},
    {"person.crop.circle", "avatar-default"},
    {"person.crop.circle.badge.exclamationmark", "dialog-password"},
    {"play", "media-playback-start"},
    {"play.fill", "media-playback-start"},
    {"plus", "list-add"},
    {"plus.rectangle.on.rectangle", "window-new"},
    {"server.rack", "network-server"},
    {"slider.horizontal.3", "document-properties"},
    {"square.and.arrow.up", "document-send"},
    {"trash", "user-trash"},
    {"wifi.exclamationmark", "network-error"},
    {"xmark.circle", "process-stop"},
}};

// Compares whole names, case included. The result points into the constant table and stays valid
// for the life of the program; null means an unknown symbol.
const SymbolName* find(std::string_view symbol) {
    for (const auto& name : symbolNames) {
        if (name.symbol == symbol) {
            return &name;
        }
    }
    return nullptr;
}

// Besides locating the file, this path is the cache name of a bundled shape, so it has to be
// different for each symbol.
QString bundledPath(std::string_view symbol) {
    return QStringLiteral(":/quillmere/symbols/") +
           QString::fromUtf8(symbol.data(), qsizetype(symbol.size())) + QStringLiteral(".svg");
}

// Paints another icon's shape in one colour: a fixed tint, or the palette's text colour of the moment.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(QIcon source, QString cacheName, std::optional<QColor> tint)
        : source_(std::move(source)), cacheName_(std::move(cacheName)), tint_(std::move(tint)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // The shape is requested at the density of the device being painted on, which keeps it
        // sharp on a high-density screen. A painter without a device counts as density 1.
        const qreal scale = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // The colour is settled first because it is part of the cache key. After a palette change
        // the key differs and a new pixmap is made, so old entries need no clearing; they simply
        // stop being asked for. The mode enters the key through its colour.
        const QColor color = colour(mode);
        const QString key = QStringLiteral("quillmere-symbol:%1:%2x%3@%4:%5")
                                .arg(cacheName_)
                                .arg(size.width())
                                .arg(size.height())
                                .arg(scale)
                                .arg(color.name(QColor::HexArgb));
        QPixmap cached;
        if (QPixmapCache::find(key, &cached)) {
            return cached;
        }
        // Normal is requested whatever the mode: the colour already expresses disabled or
        // selected, and the source's own effect for that mode would come on top of it.
        QPixmap shape = source_.pixmap(size, scale, QIcon::Normal, state);
        // A painter cannot work on a null pixmap. It is not cached either, so the next request
        // tries again.
        if (shape.isNull()) {
            return shape;
        }
        {
            QPainter painter(&shape);
            // SourceIn takes the colour from the fill and multiplies its opacity by that of the
            // shape, so soft edges stay soft and transparent areas stay empty. The painter ends
            // with this block, before the pixmap is shared with the cache.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRect(QPoint(0, 0), shape.size()), color);
        }
        QPixmapCache::insert(key, shape);
        return shape;
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return source_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return source_.availableSizes(mode, state);
    }
    bool isNull() override { return source_.isNull(); }
    QString key() const override { return QStringLiteral("quillmere-tinted"); }
    // QIcon clones its engine when a shared icon is about to be changed. The copy keeps the cache
    // name, so both find the same cached pixmaps.
    QIconEngine* clone() const override { return new TintedIconEngine(source_, cacheName_, tint_); }

private:
    QColor colour(QIcon::Mode mode) const {
        // Read on each call rather than stored, so that an existing icon follows a switch between
        // light and dark colours.
        const QPalette palette = QGuiApplication::palette();
        // On a selected row's highlight a tint would vanish; selected icons follow the highlighted text.
        if (mode == QIcon::Selected) {
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        }
        if (tint_) {
            QColor color = *tint_;
            if (mode == QIcon::Disabled) {
                // Scales the tint's own opacity instead of replacing it: an opaque tint drops to
                // 0.4, one at 0.5 to 0.2.
                color.setAlphaF(color.alphaF() * 0.4f);
            }
            return color;
        }
        return palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                             QPalette::WindowText);
    }

    QIcon source_;
    QString cacheName_;
    std::optional<QColor> tint_;
};

// The theme's icon of the symbol when the theme has one, else none.
QIcon themeIcon(const SymbolName& name) {
    const QString themeName = QString::fromUtf8(name.freedesktop.data(), qsizetype(name.freedesktop.size()));
    // Asked first so that a missing icon gives a null one, which is what both symbolIcon overloads
    // test for before they turn to the bundled shape.
    return QIcon::hasThemeIcon(themeName) ? QIcon::fromTheme(themeName) : QIcon();
}

QIcon bundledIcon(const SymbolName& name) {
    // A local static runs its initialiser once, even with several threads calling, and does so
    // before the first bundled path is opened below.
    static const bool registered = [] {
        registerSymbolResources();
        return true;
    }();
    (void)registered;
    return QIcon(bundledPath(name.symbol));
}

} // namespace

QIcon symbolIcon(std::string_view symbolName) {
    const SymbolName* name = find(symbolName);
    if (name == nullptr) {
        return {};
    }
    if (QIcon theme = themeIcon(*name); !theme.isNull()) {
        return theme;
    }
    // No tint means the palette's text colour, so a bundled shape stays readable on light and dark
    // backgrounds.
    return QIcon(new TintedIconEngine(bundledIcon(*name), bundledPath(name->symbol), std::nullopt));
}

QIcon symbolIcon(std::string_view symbolName, const QColor& tint) {
    const SymbolName* name = find(symbolName);
    if (name == nullptr) {
        return {};
    }
    QIcon theme = themeIcon(*name);
    const bool fromTheme = !theme.isNull();
    // The prefix keeps theme shapes apart from bundled ones in the cache. The name has to be read
    // here, before the icon is moved into the engine below.
    QString cacheName = fromTheme ? QStringLiteral("theme:") + theme.name() : bundledPath(name->symbol);
    return QIcon(
        new TintedIconEngine(fromTheme ? std::move(theme) : bundledIcon(*name), std::move(cacheName), tint));
}

// Gives the table's name without asking whether the current theme has such an icon; an unknown
// symbol gives a null string.
QString freedesktopIconName(std::string_view symbolName) {
    const SymbolName* name = find(symbolName);
    return name == nullptr ? QString()
                           : QString::fromUtf8(name->freedesktop.data(), qsizetype(name->freedesktop.size()));
}

// In table order. The views refer to string literals, so they remain valid after the vector is
// gone.
std::vector<std::string_view> knownSymbolNames() {
    std::vector<std::string_view> names;
    names.reserve(symbolNames.size());
    for (const auto& name : symbolNames) {
        names.push_back(name.symbol);
    }
    return names;
}

} // namespace quillmere
