#include "QuillmereUI/Toolkit/AlertWidth.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <algorithm>
#include <vector>

namespace quillmere {

namespace {

// Average characters in a full line of an alert's text: the measure of a comfortable line of a book, in which
// a sentence or two reads as a short paragraph.
constexpr int lineCharacters = 66;

// The labels in which a message box shows its main and its informative text.
constexpr const char* textLabels[] = {"qt_msgbox_label", "qt_msgbox_informativelabel"};

} // namespace

void sizeAlertToText(QMessageBox& alert) {
    int needed = 0;
    std::vector<QLabel*> labels;
    for (const char* name : textLabels) {
        auto* label = alert.findChild<QLabel*>(QLatin1String(name));
        if (label == nullptr) {
            continue;
        }
        labels.push_back(label);
        const QFontMetrics metrics(label->font());
        const int measure = metrics.averageCharWidth() * lineCharacters;
        for (const QString& paragraph : label->text().split(QLatin1Char('\n'))) {
            needed = std::max(needed, std::min(measure, metrics.horizontalAdvance(paragraph)));
        }
    }
    // Both texts share one column: the box is as wide as the wider of them needs.
    for (QLabel* label : labels) {
        label->setMinimumWidth(needed);
    }
}

} // namespace quillmere
