/*
 * Opens the connection editor and the certificate sheet on a window and builds the callbacks
 * through which they act on the model. Both callbacks hold the model through a QPointer, so one
 * that outlives the model sees null instead of a stale address. They differ in what they then do:
 * saving throws through its task, while confirming returns quietly. Each dialog is connected to
 * its own deletion before it is opened.
 */
#include "QuillmereUI/Trust/TrustSheets.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"

#include <QPointer>

namespace quillmere {

namespace {

// A free coroutine with parameters taken by value: its frame owns the guard, profile and
// credentials across the suspension, however soon the ProfileSaver that called it is destroyed.
QCoro::Task<> saveThroughModel(QPointer<QuillmereModel> model, ConnectionProfile profile,
                               std::optional<ConnectionCredential> credential,
                               std::optional<UUID> retiredCredentialID) {
    if (!model) {
        throw StartupDataError();
    }
    co_await model->saveProfile(std::move(profile), std::move(credential), std::move(retiredCredentialID));
}

} // namespace

ProfileSaver modelProfileSaver(QuillmereModel& model) {
    return [guarded = QPointer<QuillmereModel>(&model)](ConnectionProfile profile,
                                                        std::optional<ConnectionCredential> credential,
                                                        std::optional<UUID> retiredCredentialID) {
        return saveThroughModel(guarded, std::move(profile), std::move(credential),
                                std::move(retiredCredentialID));
    };
}

std::function<void()> modelCertificateConfirmation(QuillmereModel& model,
                                                   CertificateApprovalRequest request) {
    return [guarded = QPointer<QuillmereModel>(&model), request = std::move(request)] {
        if (!guarded) {
            return;
        }
        // The coroutine lambda captures nothing and receives the guard and the request as
        // parameters, because captures would belong to a temporary closure and be gone after the
        // first suspension.
        TaskHandle::start(
            [](std::stop_token, QPointer<QuillmereModel> model,
               CertificateApprovalRequest request) -> QCoro::Task<> {
                if (model) {
                    co_await model->confirmCertificate(std::move(request));
                }
            },
            guarded, request);
    };
}

ConnectionEditorDialog* openConnectionEditor(QuillmereModel& model, std::optional<ConnectionProfile> existing,
                                             QWidget* window) {
    auto* editor = new ConnectionEditorDialog(model, std::move(existing), modelProfileSaver(model), window);
    // deleteLater leaves the dialog alive while the other receivers of finished still run. The
    // returned pointer dangles once that deletion has happened.
    QObject::connect(editor, &QDialog::finished, editor, &QObject::deleteLater);
    editor->open();
    return editor;
}

CertificateApprovalView* openCertificateSheet(QuillmereModel& model, CertificateApprovalRequest request,
                                              QWidget* window) {
    // Built first, from a copy, because the next statement moves `request` into the sheet.
    std::function<void()> confirm = modelCertificateConfirmation(model, request);
    auto* sheet = new CertificateApprovalView(std::move(request), model.certificateApprovals(),
                                              std::move(confirm), window);
    // Its close button is refused, so it goes when it ends, not when it closes.
    QObject::connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->open();
    return sheet;
}

} // namespace quillmere
