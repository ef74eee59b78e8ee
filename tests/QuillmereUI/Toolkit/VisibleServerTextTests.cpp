#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::string_literals;

TEST(VisibleServerText, WritesOutWhatWouldActAndGivesBackTheOriginal) {
    struct Case {
        std::string original;
        const char16_t* shown;
    };
    const Case cases[] = {
        // Direction controls: the name reads as it is stored, not as "invoiceexe.pdf".
        {"invoice\u202Efdp.exe", u"invoice\\u{202E}fdp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", u"a\\u{202A}b\\u{202B}c\\u{202C}d\\u{202D}e"},
        {"\u2066x\u2067y\u2068z\u2069", u"\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
        {"l\u200Er\u200Fa\u061C", u"l\\u{200E}r\\u{200F}a\\u{061C}"},
        // Line breaks of every kind, tabs and the other C0 controls, DEL and C1.
        {"two\nlines", u"two\\u{000A}lines"},
        {"a\r\tb\x0B\x0C"s + '\0' + "\x1B[31m",
         u"a\\u{000D}\\u{0009}b\\u{000B}\\u{000C}\\u{0000}\\u{001B}[31m"},
        {"del\x7F", u"del\\u{007F}"},
        {"next\u0085line\u009B", u"next\\u{0085}line\\u{009B}"},
        {"p\u2028q\u2029", u"p\\u{2028}q\\u{2029}"},
        // Characters that show as nothing: a name that looks like another file's.
        {"zero\u200Bwidth.txt", u"zero\\u{200B}width.txt"},
        {"word\u2060joiner\uFEFFbom\u00ADsoft", u"word\\u{2060}joiner\\u{FEFF}bom\\u{00AD}soft"},
        {"\u180E\u3164\uFFA0.txt", u"\\u{180E}\\u{3164}\\u{FFA0}.txt"},
        {"flag\U0001F3F4\U000E0067\U000E007F", u"flag\U0001F3F4\\u{E0067}\\u{E007F}"},
        {"\u2065\U000E0001", u"\\u{2065}\\u{E0001}"},
        // Joiners where they join or part nothing: between Latin letters, at either end, between letters
        // that join anyway, between an emoji and a letter, after a virama before another script, and beside
        // a character that is written out.
        {"a\u200Db\u200Cc", u"a\\u{200D}b\\u{200C}c"},
        {"\u200Dx\u200C", u"\\u{200D}x\\u{200C}"},
        {"\u0628\u200D\u0628", u"\u0628\\u{200D}\u0628"},
        {"\u06CC\u200Cx", u"\u06CC\\u{200C}x"},
        {"\U0001F469\u200Dx \U0001F469\u200C\U0001F4BB",
         u"\U0001F469\\u{200D}x \U0001F469\\u{200C}\U0001F4BB"},
        {"\u0915\u094D\u200Dx", u"\u0915\u094D\\u{200D}x"},
        {"\U0001F469\U000E0041\u200D\U0001F4BB", u"\U0001F469\\u{E0041}\\u{200D}\U0001F4BB"},
        {"\u06CC\u00AD\u200C\u062E", u"\u06CC\\u{00AD}\\u{200C}\u062E"},
        // Look-alikes of a plain name: spaces at either end (every one of a run), spaces that are not
        // U+0020, the combining grapheme joiner, and variation selectors that select nothing: after a Latin
        // letter, a digit, punctuation or another selector, at the start, an ideographic selector after a
        // letter, a Mongolian one after a Latin letter.
        {"zerowidth.txt ", u"zerowidth.txt\\u{0020}"},
        {"  a b  ", u"\\u{0020}\\u{0020}a b\\u{0020}\\u{0020}"},
        {" ", u"\\u{0020}"},
        {"\u00A0lead trail\u3000", u"\\u{00A0}lead trail\\u{3000}"},
        {"no\u00A0break thin\u2009hair\u200Aem\u2003narrow\u202Fmath\u205Fogham\u1680",
         u"no\\u{00A0}break thin\\u{2009}hair\\u{200A}em\\u{2003}narrow\\u{202F}math\\u{205F}ogham"
         u"\\u{1680}"},
        {"\u2000\u2001\u2002\u2004\u2005\u2006\u2007\u2008", u"\\u{2000}\\u{2001}\\u{2002}\\u{2004}"
                                                             u"\\u{2005}\\u{2006}\\u{2007}\\u{2008}"},
        {"zero\u034Fwidth.txt", u"zero\\u{034F}width.txt"},
        {"zero\uFE0Fwidth.txt", u"zero\\u{FE0F}width.txt"},
        {"e\uFE00 1.\uFE0E \uFE0Fx \u2764\uFE0F\uFE0F",
         u"e\\u{FE00} 1.\\u{FE0E} \\u{FE0F}x \u2764\uFE0F\\u{FE0F}"},
        {"a\U000E0100 b\u180B", u"a\\u{E0100} b\\u{180B}"},
        // Bytes that are not UTF-8: each one, however the sequence broke.
        {"bad\xFF", u"bad\\x{FF}"},
        {"cut\xE2\x82", u"cut\\x{E2}\\x{82}"},
        {"\xC3(", u"\\x{C3}("},
        {"\xED\xA0\x80surrogate", u"\\x{ED}\\x{A0}\\x{80}surrogate"},
        {"\xC0\xAFoverlong", u"\\x{C0}\\x{AF}overlong"},
        // A backslash only where it would read as an escape.
        {"\\u{202E}", u"\\u{005C}u{202E}"},
        {"\\x{FF}", u"\\u{005C}x{FF}"},
        {"\\\u202E", u"\\\\u{202E}"},
        // What shows as itself stays: scripts of either direction, joined emoji, spaces, marks, backslashes.
        {"report.pdf", u"report.pdf"},
        {"C:\\temp\\a b", u"C:\\temp\\a b"},
        {"Überweisung – März.pdf", u"Überweisung – März.pdf"},
        {"\u05E9\u05DC\u05D5\u05DD.txt", u"\u05E9\u05DC\u05D5\u05DD.txt"},
        {"\u0645\u0644\u0641.pdf", u"\u0645\u0644\u0641.pdf"},
        {"family \U0001F468\u200D\U0001F469\u200D\U0001F467",
         u"family \U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"\U0001F469\u200D\U0001F4BB \U0001F469\U0001F3FD\u200D\U0001F4BB \u2764\uFE0F\u200D\U0001F525",
         u"\U0001F469\u200D\U0001F4BB \U0001F469\U0001F3FD\u200D\U0001F4BB \u2764\uFE0F\u200D\U0001F525"},
        // Joiners that a script needs: Persian parts letters that would join, Devanagari and Sinhala pick
        // conjunct forms after a virama.
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt",
         u"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt"},
        {"\u0628\u064E\u200C\u0628", u"\u0628\u064E\u200C\u0628"},
        {"\u0915\u094D\u200D\u0937 \u0915\u094D\u200C\u0937",
         u"\u0915\u094D\u200D\u0937 \u0915\u094D\u200C\u0937"},
        {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", u"\u0DC1\u0DCA\u200D\u0DBB\u0DD3"},
        {"e\u0301 x", u"e\u0301 x"},
        // Variation selectors that pick a form: an emoji's presentation, a keycap, an ideographic variant,
        // a mathematical symbol's variant, a Mongolian letter's form.
        {"\u2764\uFE0F \u263A\uFE0E #\uFE0F\u20E3 1\uFE0F",
         u"\u2764\uFE0F \u263A\uFE0E #\uFE0F\u20E3 1\uFE0F"},
        {"\u845B\U000E0100 \u8FBB\uFE00 \u2229\uFE00", u"\u845B\U000E0100 \u8FBB\uFE00 \u2229\uFE00"},
        {"\u1820\u180B", u"\u1820\u180B"},
        {"", u""},
    };
    for (const Case& c : cases) {
        const QString shown = visibleServerText(c.original);
        EXPECT_EQ(shown, QString::fromUtf16(c.shown)) << c.original;
        EXPECT_EQ(serverTextFromVisible(shown), c.original) << shown.toStdString();
    }
}

TEST(VisibleServerText, ReadsBackOnlyTheEscapesItWrites) {
    // An edited path keeps the escapes it was shown with and what the user typed as typed.
    EXPECT_EQ(serverTextFromVisible(QStringLiteral("/srv/in\\u{202E}box/new")), "/srv/in\u202Ebox/new");
    EXPECT_EQ(serverTextFromVisible(QStringLiteral("/srv/\\x{FF}")), "/srv/\xFF");
    for (const char16_t* typed :
         {u"\\u{0041}", u"\\u{202e}", u"\\u{202E", u"\\u{}", u"\\u{00202E}", u"\\u{41}", u"\\x{41}",
          u"\\x{0FF}", u"\\x{ff}", u"\\u{110000}", u"\\", u"\\u"}) {
        EXPECT_EQ(serverTextFromVisible(QString::fromUtf16(typed)), QString::fromUtf16(typed).toStdString())
            << QString::fromUtf16(typed).toStdString();
    }
    // The look-alikes come back wherever their escape stands in the edited text.
    EXPECT_EQ(serverTextFromVisible(QStringLiteral("a\\u{0020}b\\u{00A0}\\u{034F}\\u{FE0F}")),
              "a b\u00A0\u034F\uFE0F");
    // A control character typed or pasted as itself stays itself.
    EXPECT_EQ(serverTextFromVisible(QString::fromUtf8("a\u202Eb")), "a\u202Eb");
}

} // namespace
} // namespace quillmere
