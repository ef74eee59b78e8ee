#pragma once

#include <QGroupBox>

class QCheckBox;
class QLabel;

namespace quillmere {

class UpdateControls;

// The General tab's section on software updates: automatic checks, a check now, and why the updater could
// not start. It shows what `updates` holds and keeps nothing itself.
class UpdateSettingsSection final : public QGroupBox {
    Q_OBJECT

public:
    // `updates` must outlive the section.
    explicit UpdateSettingsSection(UpdateControls& updates, QWidget* parent = nullptr);

private:
    void render();

    UpdateControls& updates_;
    QCheckBox* automatic_ = nullptr;
    QLabel* startupError_ = nullptr;
};

} // namespace quillmere
