/*
 * Holds the live widgets of one row above what the delegate paints. The constructor makes every
 * control once and connects the clickable ones to the one triggered signal; show() then fills,
 * places, shows or hides them for the row's content, and ends by cutting the widget's mask to the
 * controls in use. The state button changes its meaning with the row, so its click sends whatever
 * action showStateButton stored last. Selection is handled apart, through the palettes of the
 * folder button and the detail.
 */
#include "QuillmereUI/Transfers/TransferRowEditor.h"

#include "QuillmereUI/Transfers/TransferSymbols.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QTextDocument>
#include <QToolButton>

namespace quillmere {

namespace {

using NoteButton = TransferRowContent::NoteButton;
using StateButton = TransferRowContent::StateButton;

struct NoteButtonName {
    NoteButton button;
    const char* objectName;
};

// The order here is the order on screen from left to right. The constructor adds one button per
// entry to noteButtons_, and showNote pairs the two by index, so neither may be reordered alone.
constexpr NoteButtonName noteButtonNames[] = {
    {NoteButton::openConnection, "transfer-open-connection"},
    {NoteButton::restart, "transfer-restart"},
    {NoteButton::locateFolder, "transfer-locate-folder"},
};

// Anything but pause or resume counts as reveal, the third thing the state button can do.
const char* stateButtonName(TransferRowAction action) {
    switch (action) {
    case TransferRowAction::pause:
        return "transfer-pause";
    case TransferRowAction::resume:
        return "transfer-resume";
    default:
        return "transfer-reveal";
    }
}

// A button with only an icon has no text for a screen reader, so the tip doubles as its accessible
// name.
void setTip(QWidget* widget, const QString& text) {
    widget->setToolTip(text);
    widget->setAccessibleName(text);
}

} // namespace

TransferRowEditor::TransferRowEditor(QWidget* parent)
    : QWidget(parent), stateButton_(iconButton(QStringLiteral("pause.fill"))),
      removeButton_(iconButton(transferRowChoice(TransferRowAction::remove, {}).symbol)),
      spinner_(new QProgressBar(this)), folderButton_(new QToolButton(this)), detail_(new QLabel(this)) {
    setFocusPolicy(Qt::NoFocus);
    // stateAction_ is read at the click, so one connection serves pause, resume and reveal.
    connect(stateButton_, &QToolButton::clicked, this, [this] { Q_EMIT triggered(stateAction_); });
    removeButton_->setObjectName(QStringLiteral("transfer-remove"));
    setTip(removeButton_, transferRowChoice(TransferRowAction::remove, {}).title);
    connect(removeButton_, &QToolButton::clicked, this,
            [this] { Q_EMIT triggered(TransferRowAction::remove); });
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setObjectName(QStringLiteral("transfer-busy"));
    folderButton_->setObjectName(QStringLiteral("transfer-folder"));
    folderButton_->setAutoRaise(true);
    folderButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    folderButton_->setIcon(transferSymbolIcon(transferRowChoice(TransferRowAction::openFolder, {}).symbol));
    folderButton_->setFocusPolicy(Qt::NoFocus);
    connect(folderButton_, &QToolButton::clicked, this,
            [this] { Q_EMIT triggered(TransferRowAction::openFolder); });
    detail_->setObjectName(QStringLiteral("transfer-detail"));
    // Server and file texts are shown as they are, never as markup.
    detail_->setTextFormat(Qt::PlainText);
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSelected(false);
    for (const NoteButtonName& name : noteButtonNames) {
        const TransferRowAction action = transferRowNoteAction(name.button);
        auto* button = new QPushButton(transferRowChoice(action, {}).title, this);
        button->setObjectName(QString::fromLatin1(name.objectName));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, action] { Q_EMIT triggered(action); });
        noteButtons_.push_back(button);
    }
}

void TransferRowEditor::setSelected(bool selected) {
    // selected_ starts as false, so the constructor's call with false would look like no change;
    // the brush test lets it through until the label's palette has been set once.
    if (selected == selected_ && detail_->palette().isBrushSet(QPalette::Active, QPalette::WindowText)) {
        return;
    }
    selected_ = selected;
    const QPalette base = palette();
    // Borderless buttons draw their text in the window's text colour, selectable labels in the text colour.
    // A pointer over the folder button raises it on a panel of the button colour: on a selected row that
    // panel takes the selection's colour, a shade darker, so that the selection's text stays readable on it
    // (the usual light button colour under the selection's white text cannot be read). Each colour group
    // has its own, as the row follows its window in and out of focus.
    QPalette folder = folderButton_->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor groupText =
            base.color(group, selected ? QPalette::HighlightedText : QPalette::WindowText);
        folder.setColor(group, QPalette::ButtonText, groupText);
        folder.setColor(group, QPalette::WindowText, groupText);
        folder.setColor(group, QPalette::Text, groupText);
        // An unselected row gets the base colour back explicitly, as the palette being edited may
        // still hold the selection's shade. darker(125) divides the brightness by 1.25, so 250
        // becomes 200.
        folder.setColor(group, QPalette::Button,
                        selected ? base.color(group, QPalette::Highlight).darker(125)
                                 : base.color(group, QPalette::Button));
    }
    folderButton_->setPalette(folder);
    QColor text = base.color(selected ? QPalette::HighlightedText : QPalette::WindowText);
    // Unselected, this matches the 62 percent of the secondary text the delegate paints around it.
    text.setAlphaF(selected ? 0.9f : 0.62f);
    QPalette detail = detail_->palette();
    detail.setColor(QPalette::WindowText, text);
    detail.setColor(QPalette::Text, text);
    detail_->setPalette(detail);
}

// Runs while the constructor is still initialising members, so it may use the QWidget base but no
// other member.
QToolButton* TransferRowEditor::iconButton(const QString& symbol) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setIcon(transferSymbolIcon(symbol));
    button->setIconSize(QSize(14, 14));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The mask comes last because it is read from the children's final geometry and visibility. This
// overload hides QWidget::show() for callers that use this class and does not itself make the
// widget visible.
void TransferRowEditor::show(const TransferRowContent& content, const TransferRowLayout& layout,
                             const TransferRowFonts& fonts) {
    removeButton_->setGeometry(layout.removeButton);
    showStateButton(content, layout);
    showFolder(content, layout, fonts);
    showNote(content, layout, fonts);
    updateMask();
}

void TransferRowEditor::showStateButton(const TransferRowContent& content, const TransferRowLayout& layout) {
    const std::optional<TransferRowAction> action = transferRowStateAction(content.stateButton);
    stateButton_->setVisible(action.has_value());
    if (action) {
        const TransferRowChoice choice = transferRowChoice(*action, content);
        stateAction_ = *action;
        stateButton_->setObjectName(QString::fromLatin1(stateButtonName(*action)));
        stateButton_->setIcon(transferSymbolIcon(choice.symbol));
        setTip(stateButton_, choice.title);
        stateButton_->setGeometry(layout.stateButton);
    }
    const bool busy = content.stateButton == StateButton::spinner;
    spinner_->setVisible(busy);
    if (busy) {
        const QRect area = layout.stateButton;
        // The spinner takes the button's place as a bar 6 high around its middle: for a top of 10
        // and a height of 20 the centre is 19 and the bar starts at 16.
        spinner_->setGeometry(QRect(area.left(), area.center().y() - 3, area.width(), 6));
    }
}

void TransferRowEditor::showFolder(const TransferRowContent& content, const TransferRowLayout& layout,
                                   const TransferRowFonts& fonts) {
    folderButton_->setFont(fonts.caption);
    const QFontMetrics metrics(fonts.caption);
    const int decoration = 16 + 14; // icon, its gap and the button's margins
    // With a folder area 200 wide the text may take 170. A path 100 wide gives a button of 130, so
    // the rest of the area is left to the row's clicks; a path too long is elided in the middle.
    // An area under 30 gives no room rather than a negative one.
    const int room = std::max(0, layout.folder.width() - decoration);
    const QString text = metrics.elidedText(content.folderText, Qt::ElideMiddle, room);
    folderButton_->setText(text);
    folderButton_->setIconSize(QSize(12, 12));
    const int width = std::min(layout.folder.width(), metrics.horizontalAdvance(text) + decoration);
    folderButton_->setGeometry(QRect(layout.folder.topLeft(), QSize(width, layout.folder.height())));
    setTip(folderButton_, transferRowChoice(TransferRowAction::openFolder, content).title);
    // The path is the user's data: a folder named "<b>x</b>" stays text in the tool tip.
    folderButton_->setToolTip(Qt::convertFromPlainText(folderButton_->toolTip(), Qt::WhiteSpaceNormal));
}

void TransferRowEditor::showNote(const TransferRowContent& content, const TransferRowLayout& layout,
                                 const TransferRowFonts& fonts) {
    const bool selectable = !content.detail.isEmpty() && content.detailSelectable;
    detail_->setVisible(selectable);
    if (selectable) {
        detail_->setFont(fonts.callout);
        detail_->setText(content.detail);
        detail_->setGeometry(layout.detail);
    }
    // x moves on only for the buttons shown, so hidden ones leave no gap: a first button 80 wide
    // at 40 puts the next at 120 plus the spacing.
    int x = layout.noteButtons.left();
    for (std::size_t index = 0; index < std::size(noteButtonNames); ++index) {
        QPushButton* button = noteButtons_[index];
        const bool shown = std::find(content.noteButtons.begin(), content.noteButtons.end(),
                                     noteButtonNames[index].button) != content.noteButtons.end();
        button->setVisible(shown);
        if (shown) {
            const int width = button->sizeHint().width();
            button->setGeometry(QRect(x, layout.noteButtons.top(), width, layout.noteButtons.height()));
            x += width + TransferRowLayout::spacing;
        }
    }
}

void TransferRowEditor::updateMask() {
    QRegion controls;
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // isHidden() asks about the child alone; isVisible() would also be false while the editor
        // itself is not on screen yet, and its controls would be left out of the mask.
        if (!child->isHidden()) {
            controls += child->geometry();
        }
    }
    // An empty mask would mean no mask at all: keep one pixel so the row stays clickable elsewhere.
    setMask(controls.isEmpty() ? QRegion(0, 0, 1, 1) : controls);
}

} // namespace quillmere
