#pragma once

#include <QDialog>
#include <QString>

namespace quillmere {

// The open-source notices of the libraries the application is built with, read from its resources each
// time the dialog opens. Open it with open(); "Done" and Escape close it.
class ThirdPartyNoticesDialog final : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* noticesResource = ":/quillmere/ThirdPartyNotices.txt";
    static constexpr const char* fallbackText = "See ThirdPartyNotices.txt in the app's Resources folder.";

    explicit ThirdPartyNoticesDialog(QWidget* parent = nullptr);

    // The file's text when it is there and valid UTF-8, else the fallback sentence.
    static QString noticesText(const QString& path = QString::fromLatin1(noticesResource));
};

} // namespace quillmere
