/*
 * Keeps the full text apart from the text on display and cuts afresh from it whenever the text or
 * the width changes, so lost characters return when the label widens.
 */
#include "QuillmereUI/ConnectionWindow/ElidedLabel.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace quillmere {

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(std::move(text));
}

void ElidedLabel::setFullText(QString text) {
    fullText_ = std::move(text);
    // sizeHint() measures the full text, so the layout must ask again after a change.
    updateGeometry();
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(fullText_), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, contentsRect().width()));
}

} // namespace quillmere
