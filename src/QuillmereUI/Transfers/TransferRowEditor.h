#pragma once

#include "QuillmereUI/Transfers/TransferRowAction.h"
#include "QuillmereUI/Transfers/TransferRowContent.h"
#include "QuillmereUI/Transfers/TransferRowLayout.h"

#include <QWidget>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillmere {

// The controls of one row on screen: its state and remove buttons, the busy indicator, the folder button,
// the selectable detail and the buttons that resolve a job that needs attention. The rest of the row is
// painted beneath it; only the controls take clicks, so a click elsewhere selects or drags the row.
class TransferRowEditor final : public QWidget {
    Q_OBJECT

public:
    explicit TransferRowEditor(QWidget* parent = nullptr);

    // Shows the row's controls where `layout` (in this widget's coordinates) puts them.
    void show(const TransferRowContent& content, const TransferRowLayout& layout,
              const TransferRowFonts& fonts);
    // A selected row's texts take the selection's text colour.
    void setSelected(bool selected);
    // The row's height comes from the delegate.
    QSize sizeHint() const override { return {0, 0}; }

Q_SIGNALS:
    void triggered(quillmere::TransferRowAction action);

private:
    void showStateButton(const TransferRowContent& content, const TransferRowLayout& layout);
    void showFolder(const TransferRowContent& content, const TransferRowLayout& layout,
                    const TransferRowFonts& fonts);
    void showNote(const TransferRowContent& content, const TransferRowLayout& layout,
                  const TransferRowFonts& fonts);
    QToolButton* iconButton(const QString& symbol);
    void updateMask();

    QToolButton* stateButton_;
    TransferRowAction stateAction_ = TransferRowAction::pause;
    QToolButton* removeButton_;
    QProgressBar* spinner_;
    QToolButton* folderButton_;
    QLabel* detail_;
    bool selected_ = false;
    std::vector<QPushButton*> noteButtons_;
};

} // namespace quillmere
