#pragma once

#include "QuillmereUI/Transfers/TransferRowContent.h"

#include <QString>
#include <optional>
#include <vector>

namespace quillmere {

// What a row's controls ask for.
enum class TransferRowAction {
    pause,
    resume,
    reveal,
    remove,
    openFolder,
    openConnection,
    restart,
    locateFolder
};

// One control of a row: what it asks for, the text that names it (an icon button's tool tip and accessible
// name, a push button's title), and the symbol an icon button shows (empty for a push button). The row's
// menu and what assistive tools read name the control by the same text.
struct TransferRowChoice {
    TransferRowAction action;
    QString title;
    QString symbol;

    friend bool operator==(const TransferRowChoice&, const TransferRowChoice&) = default;
};

// The control of `action` on the row of `content` (whose folder the folder button names).
TransferRowChoice transferRowChoice(TransferRowAction action, const TransferRowContent& content);
// What the state button of a row asks for; none where a spinner or nothing stands in its place.
std::optional<TransferRowAction> transferRowStateAction(TransferRowContent::StateButton button);
TransferRowAction transferRowNoteAction(TransferRowContent::NoteButton button);
// The controls the row of `content` shows, in the order its menu lists them: the state button, the folder
// button, the buttons that resolve a job that needs attention, and the remove button last.
std::vector<TransferRowChoice> transferRowChoices(const TransferRowContent& content);

} // namespace quillmere
