/*
 * Turns the buttons that a row's content calls for into the actions they ask for, and those
 * actions into titled choices. transferRowChoices walks the content in menu order, maps state and
 * note buttons through the two small switches, and passes each resulting action to
 * transferRowChoice for its wording and symbol. Nothing is kept between calls, so the result
 * depends on the content given and the translations installed.
 */
#include "QuillmereUI/Transfers/TransferRowAction.h"

#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QCoreApplication>

namespace quillmere {

namespace {

// The context matches the one TransferRowContent.cpp uses; under another context the lookup would
// miss the translations and return the source text.
QString tr(const char* text) {
    return QCoreApplication::translate("TransferRow", text);
}

} // namespace

TransferRowChoice transferRowChoice(TransferRowAction action, const TransferRowContent& content) {
    switch (action) {
    case TransferRowAction::pause:
        return {action, tr("Pause download"), QStringLiteral("pause.fill")};
    case TransferRowAction::resume:
        return {action, tr("Resume download"), QStringLiteral("play.fill")};
    case TransferRowAction::reveal:
        // The wording is adapted after translation, so platformWording receives the translated
        // title.
        return {action, platformWording(tr("Show in Finder")), QStringLiteral("magnifyingglass")};
    case TransferRowAction::remove:
        return {action, tr("Remove transfer"), QStringLiteral("xmark")};
    case TransferRowAction::openFolder:
        // Takes the full path, not folderText, which may be shortened to start with "~".
        return {action, tr("Open download folder: %1").arg(content.folderPath), QStringLiteral("folder")};
    case TransferRowAction::openConnection:
        return {action, tr("Open Connection"), {}};
    case TransferRowAction::restart:
        return {action, tr("Restart\u2026"), {}};
    case TransferRowAction::locateFolder:
        return {action, tr("Locate Folder\u2026"), {}};
    }
    return {action, {}, {}};
}

std::optional<TransferRowAction> transferRowStateAction(TransferRowContent::StateButton button) {
    using StateButton = TransferRowContent::StateButton;
    switch (button) {
    case StateButton::pause:
        return TransferRowAction::pause;
    case StateButton::resume:
        return TransferRowAction::resume;
    case StateButton::reveal:
        return TransferRowAction::reveal;
    // A pausing or removing job shows the spinner, so it offers no state action until that ends.
    case StateButton::spinner:
    case StateButton::none:
        break;
    }
    return std::nullopt;
}

TransferRowAction transferRowNoteAction(TransferRowContent::NoteButton button) {
    using NoteButton = TransferRowContent::NoteButton;
    switch (button) {
    case NoteButton::openConnection:
        return TransferRowAction::openConnection;
    case NoteButton::restart:
        return TransferRowAction::restart;
    // Shares the final return, so any value other than the two above also gives locateFolder.
    case NoteButton::locateFolder:
        break;
    }
    return TransferRowAction::locateFolder;
}

std::vector<TransferRowChoice> transferRowChoices(const TransferRowContent& content) {
    std::vector<TransferRowChoice> choices;
    if (const auto state = transferRowStateAction(content.stateButton)) {
        choices.push_back(transferRowChoice(*state, content));
    }
    choices.push_back(transferRowChoice(TransferRowAction::openFolder, content));
    // Keeps the content's order: a retryable job with its destination unavailable lists resume,
    // openFolder, openConnection, restart, locateFolder, remove.
    for (const TransferRowContent::NoteButton button : content.noteButtons) {
        choices.push_back(transferRowChoice(transferRowNoteAction(button), content));
    }
    // The one that discards something comes last, apart from the rest.
    choices.push_back(transferRowChoice(TransferRowAction::remove, content));
    return choices;
}

} // namespace quillmere
