#pragma once

#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QString>
#include <cstddef>

namespace quillmere {

// The one-line texts of a list's rows, elided to their width and laid out once: a publication repaints every
// row on screen, and most of them show the same texts as before. Keyed by text, font, width and elision;
// forgets everything when it holds `capacity` lines. Main thread.
class TransferLineCache {
public:
    static constexpr std::size_t capacity = 256;

    // `text` elided to `width` in `font`, as plain text, laid out in a paragraph of the list's `direction`.
    // The direction is the list's and not the text's own: a right-to-left name followed by ".txt" reads as
    // in the remote table ("<name>.txt") and not with its extension first. `font` is one of the list's own
    // few fonts, which outlive the cache: the lines are kept by its address.
    const QStaticText& line(const QString& text, const QFont& font, int width, Qt::TextElideMode elide,
                            Qt::LayoutDirection direction);

private:
    struct Key {
        QString text;
        const QFont* font;
        int width;
        Qt::TextElideMode elide;
        Qt::LayoutDirection direction;
        friend bool operator==(const Key&, const Key&) = default;
        friend size_t qHash(const Key& key, size_t seed = 0) {
            return qHashMulti(seed, key.text, quintptr(key.font), key.width, static_cast<int>(key.elide),
                              static_cast<int>(key.direction));
        }
    };

    QHash<Key, QStaticText> lines_;
};

} // namespace quillmere
