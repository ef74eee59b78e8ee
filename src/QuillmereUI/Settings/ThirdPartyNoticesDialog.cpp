/*
 * Builds the fixed-size dialog that shows the open-source notices in a read-only text view. The
 * constructor fills the view through noticesText(), which reads the whole file in one go and puts
 * a fixed sentence in its place on failure, so the view has text in both cases.
 */
#include "QuillmereUI/Settings/ThirdPartyNoticesDialog.h"

#include "QuillmereUI/Settings/SettingsStyle.h"

#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

// Resources of a static library are registered by hand, once, outside any namespace.
static void registerSettingsResources() {
    Q_INIT_RESOURCE(SettingsResources);
}

namespace quillmere {

ThirdPartyNoticesDialog::ThirdPartyNoticesDialog(QWidget* parent) : QDialog(parent) {
    setFixedSize(650, 560);
    auto* layout = settings::sheetLayout(this, QStringLiteral("Third-Party Notices"),
                                         QStringLiteral("Open-source software used by Quillmere."));

    auto* text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("notices-text"));
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(noticesText());
    text->document()->setDocumentMargin(24);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(text, 1);
    layout->addWidget(settings::divider(this));

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(20, 20, 20, 20);
    buttons->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("notices-done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    layout->addLayout(buttons);
}

QString ThirdPartyNoticesDialog::noticesText(const QString& path) {
    // Registration comes before the open, because a ":/" path of a static library can be found
    // only once its resources are registered.
    registerSettingsResources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString::fromLatin1(fallbackText);
    }
    const QByteArray bytes = file.readAll();
    // Stateless makes a sequence cut off at the end of the bytes count as an error; a stateful
    // decoder would hold it back for further input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // readAll() hands back what it got even when reading failed midway, so the file's own error is
    // tested too.
    if (decoder.hasError() || file.error() != QFileDevice::NoError) {
        return QString::fromLatin1(fallbackText);
    }
    return text;
}

} // namespace quillmere
