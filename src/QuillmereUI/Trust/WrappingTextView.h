#pragma once

#include <QString>
#include <QTextEdit>

namespace quillmere {

// Read-only text that the user can select and copy, shown as plain text and wrapped at word boundaries or,
// for a long run without spaces (a fingerprint, a certificate subject), anywhere. A label cannot wrap such a
// run. With a line limit, text that needs more lines is cut in the middle, keeping its beginning and its end.
// The view is exactly as tall as its lines and never scrolls.
class WrappingTextView final : public QTextEdit {
    Q_OBJECT

public:
    // `maximumLines` 0: as many lines as the text needs.
    explicit WrappingTextView(QString text, int maximumLines = 0, QWidget* parent = nullptr);

    const QString& fullText() const { return fullText_; }
    void setFullText(QString text);
    // What is on screen: the full text, or its middle-cut form at the current width.
    QString shownText() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int textWidth(int widgetWidth) const;
    // The full text when it fits within the line limit at `textWidth`, else the longest middle cut that does.
    QString fittingText(int textWidth) const;
    int lineCount(const QString& text, int textWidth) const;
    int textHeight(const QString& text, int textWidth) const;

    QString fullText_;
    int maximumLines_;
    int laidOutWidth_ = -1;
};

} // namespace quillmere
