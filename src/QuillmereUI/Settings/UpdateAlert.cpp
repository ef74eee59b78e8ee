/*
 * Shows an alert as a message box and suspends the calling coroutine until it closes, then yields
 * the index of the chosen button.
 */
#include "QuillmereUI/Settings/UpdateModel.h"
#include "QuillmereUI/Toolkit/AlertWidth.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace quillmere {

QCoro::Task<int> presentApplicationAlert(UpdateModel::Alert alert) {
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(alert.message);
    box->setText(alert.message);
    box->setInformativeText(alert.informativeText);
    sizeAlertToText(*box);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) {
        // A lone RejectRole button is also the one Escape chooses, so Escape on a two-button alert
        // gives 1.
        buttons.append(
            box->addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    if (!buttons.isEmpty()) {
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    }
    // Shared by the slot and this coroutine, so it lives until both are done with it.
    auto answer = std::make_shared<Continuation<int>>();
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answer](int) {
        answer->resume(static_cast<int>(buttons.indexOf(box->clickedButton())));
    });
    box->open();
    co_return co_await *answer;
}

} // namespace quillmere
