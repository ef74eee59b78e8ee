/*
 * Looks a line up by its key and, on a miss, elides it, lays it out and keeps it.
 */
#include "QuillmereUI/Transfers/TransferLineCache.h"

#include <QFontMetrics>
#include <QTextOption>

namespace quillmere {

const QStaticText& TransferLineCache::line(const QString& text, const QFont& font, int width,
                                           Qt::TextElideMode elide, Qt::LayoutDirection direction) {
    Key key{text, &font, width, elide, direction};
    if (const auto found = lines_.constFind(key); found != lines_.constEnd()) {
        return *found;
    }
    // The returned reference holds only until the next miss: this clearing, or the insertion
    // below, may free or move the lines.
    if (static_cast<std::size_t>(lines_.size()) >= capacity) {
        lines_.clear();
    }
    const QString shown = elide == Qt::ElideNone ? text : QFontMetrics(font).elidedText(text, elide, width);
    QStaticText laidOut(shown);
    laidOut.setTextFormat(Qt::PlainText);
    QTextOption option;
    option.setTextDirection(direction);
    laidOut.setTextOption(option);
    // Does the layout now, so that the first painting need not.
    laidOut.prepare(QTransform(), font);
    return *lines_.insert(std::move(key), std::move(laidOut));
}

} // namespace quillmere
