#pragma once

#include <QFont>
#include <QFontDatabase>
#include <gtest/gtest.h>

namespace quillmere::testing {

// Whether `font` asks for the system's fixed-pitch font, as a view that shows a fingerprint or an identifier
// does. What fontconfig resolves the request to belongs to the machine: a desktop's monospace may be a font
// that Qt does not report as fixed-pitch, so this checks the request, not the resolved face.
inline ::testing::AssertionResult asksForTheSystemFixedFont(const QFont& font) {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.family() == fixed.family() && font.styleHint() == fixed.styleHint() &&
        font.fixedPitch() == fixed.fixedPitch()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the font asks for \"" << font.family().toStdString() << "\" (style hint " << font.styleHint()
           << "), the system's fixed font is \"" << fixed.family().toStdString() << "\" (style hint "
           << fixed.styleHint() << ")";
}

} // namespace quillmere::testing
