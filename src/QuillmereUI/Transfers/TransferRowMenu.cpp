#include "QuillmereUI/Transfers/TransferRowMenu.h"

#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferSymbols.h"

#include <QAction>
#include <QFontMetrics>
#include <QKeyEvent>
#include <algorithm>
#include <utility>

namespace quillmere {

TransferRowMenu::TransferRowMenu(const TransferListModel& model, QWidget* parent)
    : QMenu(parent), model_(model) {
    setObjectName(QStringLiteral("transfer-row-menu"));
    setToolTipsVisible(true);
    connect(&model_, &TransferListModel::published, this, &TransferRowMenu::follow);
}

void TransferRowMenu::popupRow(int row, const QPoint& position) {
    const TransferJob& job = model_.job(row);
    job_ = job.id;
    fill(job.id, transferRowChoices(model_.content(row)));
    popup(position);
}

void TransferRowMenu::follow() {
    if (!isVisible() || !job_) {
        return;
    }
    const std::optional<int> row = model_.row(*job_);
    if (!row) {
        close();
        return;
    }
    std::vector<TransferRowChoice> choices = transferRowChoices(model_.content(*row));
    // Most publications change a row's progress, not what it offers: the item under the keyboard stays.
    if (choices != shown_) {
        fill(*job_, choices);
    }
}

void TransferRowMenu::fill(const UUID& jobID, const std::vector<TransferRowChoice>& choices) {
    // The font and margins it is drawn with, before anything is measured by them.
    ensurePolished();
    clear();
    std::pair<QAction*, TransferRowChoice> folder{nullptr, {}};
    remove_ = nullptr;
    shown_ = choices;
    for (const TransferRowChoice& choice : choices) {
        if (choice.action == TransferRowAction::remove && !actions().isEmpty()) {
            addSeparator();
        }
        QAction* item = addAction(menuText(shownTitle(choice, folderTitleWidth())));
        item->setToolTip(choice.title);
        if (!choice.symbol.isEmpty()) {
            item->setIcon(transferSymbolIcon(choice.symbol));
        }
        if (choice.action == TransferRowAction::remove) {
            // Shown beside the item as the list's key for it. Qt runs no shortcut of a menu that no menu bar
            // holds: the key is taken here while the menu is open, and by the list while it is not.
            item->setShortcut(QKeySequence(Qt::Key_Delete));
            item->setShortcutContext(Qt::WidgetShortcut);
            item->setShortcutVisibleInContextMenu(true);
            remove_ = item;
        }
        connect(item, &QAction::triggered, this,
                [this, jobID, action = choice.action] { Q_EMIT chosen(jobID, action); });
        if (choice.action == TransferRowAction::openFolder) {
            folder = {item, choice};
        }
    }
    if (folder.first != nullptr) {
        fitInList(*folder.first, folder.second);
    }
}

int TransferRowMenu::folderTitleWidth() const {
    return QFontMetrics(font()).averageCharWidth() * folderTitleCharacters;
}

void TransferRowMenu::fitInList(QAction& folder, const TransferRowChoice& choice) {
    const QWidget* list = parentWidget();
    if (list == nullptr) {
        return;
    }
    // What the menu adds to an item's text (margins, icon, the shortcut column) is the style's, in the font
    // the menu is drawn in: measured on the menu itself, and the folder's title shortened by what is left.
    int width = folderTitleWidth();
    for (int attempt = 0; attempt < maximumFitAttempts; ++attempt) {
        const int excess = sizeHint().width() - (list->width() - 1);
        if (excess <= 0 || width <= 0) {
            return;
        }
        // At least a character's width: a shortening by less may leave the same text.
        width -= std::max(excess, QFontMetrics(font()).averageCharWidth());
        folder.setText(menuText(shownTitle(choice, width)));
    }
}

void TransferRowMenu::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (event->key() == Qt::Key_Delete && plain && remove_ != nullptr) {
        QAction* remove = remove_;
        close();
        remove->trigger();
        event->accept();
        return;
    }
    QMenu::keyPressEvent(event);
}

QString TransferRowMenu::shownTitle(const TransferRowChoice& choice, int folderWidth) const {
    if (choice.action != TransferRowAction::openFolder) {
        return choice.title;
    }
    return QFontMetrics(font()).elidedText(choice.title, Qt::ElideMiddle, std::max(folderWidth, 0));
}

QString TransferRowMenu::menuText(QString title) {
    // A folder named "R&D" keeps its ampersand rather than making a mnemonic of it.
    return title.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace quillmere
