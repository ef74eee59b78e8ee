/*
 * Shows and edits what happens when the last download finishes: a notification, a sound, or both.
 * Handlers pass the user's choices to the model, whose change signals call render() to fill the
 * widgets again. The system's permission for notifications is not watched; it is asked for again
 * when the page is shown and when the application becomes active. The list of sounds is likewise
 * read again at each showing, and choices_ must match the combo box item for item.
 */
#include "QuillmereUI/Settings/NotificationSettingsView.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/SettingsStyle.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

namespace quillmere {

namespace {

// Takes the function by value so that it lives in this coroutine's frame until the awaited task is
// done; a reference could dangle once the caller returns. The stop token is not passed on, so the
// refresh itself doesn't see a cancellation through it.
QCoro::Task<> refreshing(std::stop_token, std::function<QCoro::Task<>()> refresh) {
    co_await refresh();
}

} // namespace

// available_ is filled from services_, not from the parameter, which has been moved from by then.
// This needs services_ to be declared before available_ in the class, as members are initialised
// in that order.
NotificationSettingsView::NotificationSettingsView(QuillmereModel& model, SettingsServices services,
                                                   QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)),
      available_(services_.availableSounds()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* box = settings::section(QStringLiteral("When the Last Download Finishes"), this);
    auto* rows = settings::sectionLayout(box);

    notify_ = new QCheckBox(QStringLiteral("Show a notification"), box);
    notify_->setObjectName(QStringLiteral("notifications-notify"));
    connect(notify_, &QCheckBox::toggled, this, [this](bool on) { model_.setNotifyWhenFinished(on); });
    rows->addWidget(notify_);

    deniedRow_ = new QWidget(box);
    deniedRow_->setObjectName(QStringLiteral("notifications-denied"));
    auto* denied = new QHBoxLayout(deniedRow_);
    denied->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(deniedRow_);
    icon->setPixmap(
        settings::themeIcon("notifications-disabled", QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    auto* warning = settings::secondaryText(
        platformWording(QStringLiteral("Notifications from Quillmere are turned off in System Settings.")),
        deniedRow_, false);
    auto* open =
        settings::smallButton(platformWording(QStringLiteral("Open System Settings\u2026")), deniedRow_);
    open->setObjectName(QStringLiteral("notifications-open-settings"));
    connect(open, &QPushButton::clicked, this, &NotificationSettingsView::openSystemSettings);
    denied->addWidget(icon, 0, Qt::AlignTop);
    denied->addWidget(warning, 1);
    denied->addWidget(open, 0, Qt::AlignTop);
    rows->addWidget(deniedRow_);

    play_ = new QCheckBox(QStringLiteral("Play a sound"), box);
    play_->setObjectName(QStringLiteral("notifications-play"));
    connect(play_, &QCheckBox::toggled, this, [this](bool on) { model_.setPlaySoundWhenFinished(on); });
    rows->addWidget(play_);

    soundRow_ = new QWidget(box);
    auto* soundLayout = new QHBoxLayout(soundRow_);
    soundLayout->setContentsMargins(0, 0, 0, 0);
    sound_ = new QComboBox(soundRow_);
    sound_->setObjectName(QStringLiteral("notifications-sound"));
    sound_->setMinimumContentsLength(16);
    // The index refers to choices_ as last built by render(). The range check also covers -1,
    // which a combo box uses for no selection.
    connect(sound_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < choices_.size()) {
            model_.setFinishSound(choices_[static_cast<std::size_t>(index)]);
        }
    });
    auto* playNow = settings::smallButton(QStringLiteral("Play"), soundRow_);
    playNow->setObjectName(QStringLiteral("notifications-play-sound"));
    connect(playNow, &QPushButton::clicked, this, [this] {
        // Plays the sound held by the model, which is also the one render() selects. Nothing
        // happens when the model has no alerts object.
        if (const auto& alerts = model_.alerts()) {
            alerts->play(model_.finishSound());
        }
    });
    soundLayout->addWidget(new QLabel(QStringLiteral("Sound"), soundRow_));
    soundLayout->addStretch(1);
    soundLayout->addWidget(sound_);
    soundLayout->addWidget(playNow);
    rows->addWidget(soundRow_);

    settings::addFooter(
        box,
        platformWording(QStringLiteral(
            "Quillmere tells you once when everything in the queue has finished, not after each file. A "
            "download that stops and needs your attention is included. Downloads you pause or remove are not "
            "announced.\n\nClick the notification to show the downloads in Finder.")));
    layout->addWidget(box);
    layout->addStretch(1);

    for (const auto signal :
         {&QuillmereModel::notifyWhenFinishedChanged, &QuillmereModel::playSoundWhenFinishedChanged,
          &QuillmereModel::finishSoundChanged, &QuillmereModel::notificationStatusChanged}) {
        connect(&model_, signal, this, &NotificationSettingsView::render);
    }
    // Covers the user who leaves to change the permission in the system's settings and comes back:
    // the page stayed visible, so showEvent() may not run, but the application becomes active
    // again. A hidden page skips the query, as showEvent() makes it later.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && isVisible()) {
            TaskHandle::start(refreshing, services_.refreshNotificationStatus);
        }
    });
    render();
}

NotificationSettingsView::~NotificationSettingsView() {
    // Reaches the refresh started by showEvent(); those started on activation are not kept in
    // refresh_.
    refresh_.cancel();
}

std::optional<NotificationSettingsView::Command>
NotificationSettingsView::notificationSettingsCommand(const QString& currentDesktop) {
    // The variable holds a list separated by colons, and the first known entry decides.
    // "ubuntu:GNOME" splits into two entries; the first matches nothing and the second gives
    // gnome-control-center with the argument notifications. Entries are compared whole and without
    // regard to case, so "GNOME-Classic" alone gives no command, and neither does an empty string.
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (desktop.compare(QStringLiteral("GNOME"), Qt::CaseInsensitive) == 0) {
            return Command{QStringLiteral("gnome-control-center"), {QStringLiteral("notifications")}};
        }
        if (desktop.compare(QStringLiteral("KDE"), Qt::CaseInsensitive) == 0) {
            return Command{QStringLiteral("systemsettings"), {QStringLiteral("kcm_notifications")}};
        }
    }
    return std::nullopt;
}

// Keeps a chosen sound selectable even when it is no longer among the available ones. With 3
// available sounds and a chosen one that is missing, the result has 4 entries with the chosen one
// at index 3; otherwise the list comes back unchanged.
std::vector<AlertSound> NotificationSettingsView::soundChoices(std::vector<AlertSound> available,
                                                               const AlertSound& chosen) {
    if (std::find(available.begin(), available.end(), chosen) == available.end()) {
        available.push_back(chosen);
    }
    return available;
}

void NotificationSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Sounds may have been added or removed while the page was hidden. Rendering before the
    // refresh shows the new list and the last known permission at once, without waiting for the
    // system's answer.
    available_ = services_.availableSounds();
    render();
    // Ends an earlier refresh before its handle is replaced, so that refresh_ stands for the
    // latest showing.
    refresh_.cancel();
    refresh_ = TaskHandle::start(refreshing, services_.refreshNotificationStatus);
}

void NotificationSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    refresh_.cancel();
}

void NotificationSettingsView::render() {
    {
        // Keeps setChecked() from emitting toggled, which would write the model's own values back
        // to it.
        const QSignalBlocker notifyBlocker(notify_);
        const QSignalBlocker playBlocker(play_);
        notify_->setChecked(model_.notifyWhenFinished());
        play_->setChecked(model_.playSoundWhenFinished());
    }
    // The warning matters just to a user who wants notifications, so a denied permission stays
    // unmentioned while the switch is off.
    deniedRow_->setVisible(model_.notifyWhenFinished() &&
                           model_.notificationStatus() == NotificationAuthorization::denied);
    soundRow_->setEnabled(model_.playSoundWhenFinished());

    // Rebuilt together with the items below, in the same order, because the combo box handler
    // turns an index straight into an entry of choices_.
    choices_ = soundChoices(available_, model_.finishSound());
    // Lives to the end of the function, so clearing, refilling and selecting send no signals for
    // the passing states in between.
    const QSignalBlocker soundBlocker(sound_);
    sound_->clear();
    for (const AlertSound& choice : choices_) {
        sound_->addItem(QString::fromStdString(choice.name));
    }
    // The search finds an entry because soundChoices() has added the chosen sound if it was
    // missing. A sound in second place gives index 1.
    sound_->setCurrentIndex(static_cast<int>(
        std::find(choices_.begin(), choices_.end(), model_.finishSound()) - choices_.begin()));
}

void NotificationSettingsView::openSystemSettings() {
    // On a desktop that isn't recognised, or with the variable unset, the button does nothing.
    if (const auto command = notificationSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"))) {
        services_.startProgram(command->program, command->arguments);
    }
}

} // namespace quillmere
