#pragma once

#include <QLabel>
#include <QString>

namespace quillmere {

// One line of plain text that, when it does not fit, gives up characters in its middle ("sftp.exa…le.com"),
// so that both ends of a long host name stay readable. Its width never grows to fit the text.
class ElidedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QString text = {}, QWidget* parent = nullptr);

    const QString& fullText() const { return fullText_; }
    void setFullText(QString text);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
};

} // namespace quillmere
