#pragma once

#include <utility>

namespace quillmere {

// Models signal only real changes: a view that re-reads on every signal would redraw for nothing, and an
// equal value assigned again must not look like news.
//
//     if (assignIfChanged(profiles_, std::move(profiles))) {
//         Q_EMIT profilesChanged();
//     }
template <typename T, typename U>
bool assignIfChanged(T& field, U&& value) {
    if (field == value) {
        return false;
    }
    field = std::forward<U>(value);
    return true;
}

} // namespace quillmere
