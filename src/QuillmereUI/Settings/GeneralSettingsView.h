#pragma once

#include "QuillmereUI/Settings/SettingsServices.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace quillmere {

class QuillmereModel;

// The General tab: keep-awake and the fixed download rules, the connection sync state with Sync Now, the
// software-update section when there are update controls, the version and the open-source notices.
class GeneralSettingsView final : public QWidget {
    Q_OBJECT

public:
    // `services` as filled by SettingsServices::withDefaults(model).
    GeneralSettingsView(QuillmereModel& model, SettingsServices services, QWidget* parent = nullptr);

    // "Version " and the application's version, "1.0" when it has none.
    static QString versionText();

private:
    void render();
    void showNotices();

    QuillmereModel& model_;
    const SettingsServices services_;
    QCheckBox* keepAwake_ = nullptr;
    QLabel* syncIcon_ = nullptr;
    QLabel* syncStatus_ = nullptr;
    QLabel* syncError_ = nullptr;
};

} // namespace quillmere
