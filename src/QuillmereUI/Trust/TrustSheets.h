#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "QuillmereUI/Trust/ConnectionEditorModel.h"

#include <functional>
#include <optional>

class QWidget;

namespace quillmere {

class CertificateApprovalView;
class ConnectionEditorDialog;
class QuillmereModel;

// The application model's profile saving, as the connection editor stores a profile.
ProfileSaver modelProfileSaver(QuillmereModel& model);

// What "Trust and Connect" does for `request`: the model stores the approval and answers the waiting
// connections (a failure shows under the sheet). Does nothing once the model is gone.
std::function<void()> modelCertificateConfirmation(QuillmereModel& model, CertificateApprovalRequest request);

// The connection editor for a new connection (`existing` empty) or a saved one, storing through the model,
// window-modal on `window` (opened with open()) and deleted when it ends.
ConnectionEditorDialog* openConnectionEditor(QuillmereModel& model, std::optional<ConnectionProfile> existing,
                                             QWidget* window);

// The certificate sheet for `request` (the first of the model's questions), confirming through the model,
// window-modal on `window` (opened with open()) and deleted when it ends.
CertificateApprovalView* openCertificateSheet(QuillmereModel& model, CertificateApprovalRequest request,
                                              QWidget* window);

} // namespace quillmere
