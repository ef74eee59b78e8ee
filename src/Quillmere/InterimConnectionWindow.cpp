/*
 * Builds a plain placeholder window: icon, application name and one message in a centred column.
 * The constructor does all the work and reads the model only once, so a startup error that appears
 * later is not shown.
 */
#include "Quillmere/InterimConnectionWindow.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Shell/ApplicationIcon.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

InterimConnectionWindow::InterimConnectionWindow(QuillmereModel& model, const UUID& id) {
    // The id in the object name tells apart windows that share the same title.
    setObjectName(QStringLiteral("connection-window-") + QString::fromStdString(id.uuidString()));
    setWindowTitle(QStringLiteral("Quillmere"));
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->addStretch();
    auto* icon = new QLabel(content);
    icon->setPixmap(applicationIcon().pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = new QLabel(QStringLiteral("Quillmere"), content);
    // Scales the label's own font, so the title follows the desktop's setting: 10 points become
    // 16.
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* text = new QLabel(content);
    // Plain text keeps Qt from reading markup characters in an error message as rich text.
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setText(model.startupError() ? QString::fromStdString(*model.startupError())
                                       : tr("This build does not include the connection window yet."));
    layout->addWidget(text);
    layout->addStretch();
    setCentralWidget(content);
}

} // namespace quillmere
