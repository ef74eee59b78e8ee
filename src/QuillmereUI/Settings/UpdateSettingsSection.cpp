/*
 * Builds the settings group for software updates and keeps it in step with the UpdateControls it
 * was given. User input goes straight to that object; its change signals lead back to render(),
 * which reads both values afresh and writes them into the widgets. No value is cached here, so the
 * display follows changes made elsewhere too.
 */
#include "QuillmereUI/Settings/UpdateSettingsSection.h"

#include "QuillmereBackend/BackendConfiguration.h"
#include "QuillmereUI/Settings/SettingsStyle.h"
#include "QuillmereUI/Settings/UpdateControls.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The maker's web domain: the host of the service the application talks to.
QString makerDomain() {
    return QUrl(QString::fromStdString(BackendConfiguration::standard().baseURL())).host();
}

} // namespace

UpdateSettingsSection::UpdateSettingsSection(UpdateControls& updates, QWidget* parent)
    : QGroupBox(QStringLiteral("Software Update"), parent), updates_(updates) {
    setObjectName(QStringLiteral("general-updates"));
    auto* rows = new QVBoxLayout(this);
    rows->setSpacing(8);
    automatic_ = new QCheckBox(QStringLiteral("Check for updates automatically"), this);
    automatic_->setObjectName(QStringLiteral("updates-automatic"));
    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) { updates_.setAutomaticallyChecks(on); });
    rows->addWidget(automatic_);

    auto* checkRow = new QHBoxLayout();
    auto* check = new QPushButton(QStringLiteral("Check for Updates\u2026"), this);
    check->setObjectName(QStringLiteral("updates-check"));
    // Inside a dialog a push button is auto-default, and Enter could then start a check by
    // accident.
    check->setAutoDefault(false);
    connect(check, &QPushButton::clicked, this, [this] { updates_.checkForUpdates(); });
    checkRow->addWidget(check);
    checkRow->addStretch(1);
    rows->addLayout(checkRow);

    startupError_ = settings::secondaryText(QString(), this);
    startupError_->setObjectName(QStringLiteral("updates-error"));
    settings::makeSelectable(startupError_);
    rows->addWidget(startupError_);
    settings::addFooter(
        this, QStringLiteral("Quillmere looks for a newer version on %1. An update is installed only "
                             "when you choose to install it, and downloads in the queue resume "
                             "afterwards.")
                  .arg(makerDomain()));

    connect(&updates_, &UpdateControls::automaticallyChecksChanged, this, &UpdateSettingsSection::render);
    connect(&updates_, &UpdateControls::startupErrorChanged, this, &UpdateSettingsSection::render);
    // The first fill comes last, since render() uses both the checkbox and the error label, and no
    // signal announces values set before the connections.
    render();
}

void UpdateSettingsSection::render() {
    {
        // setChecked() emits toggled, which would send the value just read back to
        // setAutomaticallyChecks(). The inner scope lifts the block as soon as the box is set.
        const QSignalBlocker blocker(automatic_);
        automatic_->setChecked(updates_.automaticallyChecks());
    }
    const auto error = updates_.startupError();
    // Without an error the label is hidden and emptied, so it leaves no gap in the layout and no
    // old text.
    startupError_->setVisible(error.has_value());
    startupError_->setText(QString::fromStdString(error.value_or("")));
}

} // namespace quillmere
