/*
 * Builds the General settings page and keeps its changeable parts in step with the model. The
 * constructor lays out the sections once and connects the controls to the model and services.
 * Changes come back as model signals, which all lead to render(), and it re-reads the whole
 * keep-awake and sync state instead of tracking what changed. The widgets therefore hold no state
 * of their own that could drift from the model.
 */
#include "QuillmereUI/Settings/GeneralSettingsView.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/SettingsStyle.h"
#include "QuillmereUI/Settings/ThirdPartyNoticesDialog.h"
#include "QuillmereUI/Settings/UpdateSettingsSection.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Plain text is forced because a QLabel otherwise guesses the format and could read a value as
// markup.
QLabel* valueLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Taking the function by value keeps it in the coroutine's frame until the sync ends, even if the
// view that started it is gone by then.
QCoro::Task<> syncing(std::stop_token, std::function<QCoro::Task<>()> syncNow) {
    co_await syncNow();
}

} // namespace

// The view keeps a reference to the model, which therefore has to outlive it. The services are
// moved into a member and stay fixed for the view's life.
GeneralSettingsView::GeneralSettingsView(QuillmereModel& model, SettingsServices services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* downloads = settings::section(QStringLiteral("Downloads"), this);
    auto* downloadRows = settings::sectionLayout(downloads);
    keepAwake_ = new QCheckBox(platformWording(QStringLiteral("Keep Mac awake during downloads")), downloads);
    keepAwake_->setObjectName(QStringLiteral("general-keep-awake"));
    // Carries the user's click to the model; the way back is keepAwakeChanged, which calls
    // render().
    connect(keepAwake_, &QCheckBox::toggled, this, [this](bool on) { model_.setKeepAwake(on); });
    downloadRows->addWidget(keepAwake_);
    downloadRows->addLayout(settings::labelledRow(QStringLiteral("When a filename exists"),
                                                  valueLabel(QStringLiteral("Keep both files"), downloads)));
    downloadRows->addLayout(settings::labelledRow(QStringLiteral("When a connection drops"),
                                                  valueLabel(QStringLiteral("Keep retrying"), downloads)));
    settings::addFooter(
        downloads, platformWording(QStringLiteral(
                       "The display can sleep. Quillmere stays awake while downloading or waiting to retry. "
                       "Paused downloads allow your Mac to sleep.\n\nKeep both files applies to a finished "
                       "file already in the folder. Downloading an item again while its .partial is still in "
                       "the queue resumes that transfer instead of starting a second copy.")));
    layout->addWidget(downloads);

    // No footer: it would promise a sync between computers that this build does not have.
    auto* sync = settings::section(QStringLiteral("Connection Sync"), this);
    auto* syncRows = settings::sectionLayout(sync);
    auto* statusRow = new QHBoxLayout();
    statusRow->addWidget(new QLabel(platformWording(QStringLiteral("iCloud")), sync));
    statusRow->addStretch(1);
    syncIcon_ = new QLabel(sync);
    syncIcon_->setObjectName(QStringLiteral("general-sync-icon"));
    // Created empty, like the error text below; render() fills both at the end of the constructor.
    syncStatus_ = valueLabel(QString(), sync);
    syncStatus_->setObjectName(QStringLiteral("general-sync-status"));
    statusRow->addWidget(syncIcon_);
    statusRow->addWidget(syncStatus_);
    syncRows->addLayout(statusRow);
    syncError_ = settings::secondaryText(QString(), sync);
    syncError_->setObjectName(QStringLiteral("general-sync-error"));
    // Lets the user copy an error message out of the window.
    settings::makeSelectable(syncError_);
    syncRows->addWidget(syncError_);
    auto* syncNowRow = new QHBoxLayout();
    auto* syncNow = new QPushButton(QStringLiteral("Sync Now"), sync);
    syncNow->setObjectName(QStringLiteral("general-sync-now"));
    // In a dialog, Qt lets Enter press an auto-default button; this stops a sync from starting
    // that way.
    syncNow->setAutoDefault(false);
    // Without a sync service there is nothing to synchronise with.
    syncNow->setEnabled(model_.hasSyncService());
    // The click starts the sync and returns at once. Its progress shows only through the model's
    // status and error signals.
    connect(syncNow, &QPushButton::clicked, this, [this] { TaskHandle::start(syncing, services_.syncNow); });
    syncNowRow->addWidget(syncNow);
    syncNowRow->addStretch(1);
    syncRows->addLayout(syncNowRow);
    layout->addWidget(sync);

    // Update controls are optional; without them the page goes straight from sync to the About
    // section.
    if (services_.updates != nullptr) {
        layout->addWidget(new UpdateSettingsSection(*services_.updates, this));
    }

    auto* about = settings::section(QStringLiteral("About"), this);
    about->setObjectName(QStringLiteral("general-about"));
    auto* version = valueLabel(versionText(), about);
    version->setObjectName(QStringLiteral("general-version"));
    settings::makeSelectable(version);
    settings::sectionLayout(about)->addLayout(settings::labelledRow(QStringLiteral("Quillmere"), version));
    auto* noticesRow = new QHBoxLayout();
    auto* notices = new QPushButton(QStringLiteral("Third-Party Notices\u2026"), about);
    notices->setObjectName(QStringLiteral("general-notices"));
    notices->setAutoDefault(false);
    connect(notices, &QPushButton::clicked, this, &GeneralSettingsView::showNotices);
    noticesRow->addWidget(notices);
    noticesRow->addStretch(1);
    settings::sectionLayout(about)->addLayout(noticesRow);
    layout->addWidget(about);
    layout->addStretch(1);

    // All three signals share one slot, which is cheap enough to redo everything and leaves no
    // order between them to care about.
    connect(&model_, &QuillmereModel::keepAwakeChanged, this, &GeneralSettingsView::render);
    connect(&model_, &QuillmereModel::syncStatusChanged, this, &GeneralSettingsView::render);
    connect(&model_, &QuillmereModel::syncErrorChanged, this, &GeneralSettingsView::render);
    // The signals report only later changes, so the first state has to be drawn here, after all
    // the widgets that render() touches exist.
    render();
}

QString GeneralSettingsView::versionText() {
    const QString version = QCoreApplication::applicationVersion();
    return QStringLiteral("Version ") + (version.isEmpty() ? QStringLiteral("1.0") : version);
}

void GeneralSettingsView::render() {
    {
        // setChecked() emits toggled when the state changes, which would send the value just read
        // from the model back to it. The inner scope ends the blocking right after this call.
        const QSignalBlocker blocker(keepAwake_);
        keepAwake_->setChecked(model_.keepAwake());
    }
    // Whether an error is present decides the icon, the property and the visibility of the error
    // text together, so they cannot disagree.
    const auto& error = model_.syncError();
    // The status is one of the store's own fixed texts, in the wording that is true here.
    syncStatus_->setText(platformWording(QString::fromStdString(model_.syncStatus())));
    syncIcon_->setPixmap(
        error ? settings::themeIcon("dialog-warning", QStyle::SP_MessageBoxWarning).pixmap(16, 16)
              : settings::themeIcon("emblem-synchronizing", QStyle::SP_BrowserReload).pixmap(16, 16));
    // States the choice as a boolean, since a pixmap does not tell which icon it came from.
    syncIcon_->setProperty("syncError", error.has_value());
    syncError_->setVisible(error.has_value());
    // With no error the hidden label is emptied too, so an old message does not linger in it.
    syncError_->setText(QString::fromStdString(error.value_or("")));
}

void GeneralSettingsView::showNotices() {
    auto* dialog = new ThirdPartyNoticesDialog(window());
    // No pointer to the dialog is kept, so it has to delete itself when closed. open() returns at
    // once and makes it modal to this window only.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

} // namespace quillmere
