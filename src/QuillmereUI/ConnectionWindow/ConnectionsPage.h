#pragma once

// clang-format off
// moc misreads <array> and <compare> (from ConnectionProfile.h) when no other standard header came first.
#include <QWidget>
#include "QuillmereUI/ConnectionWindow/EditorRequest.h"
// clang-format on
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/UUID.h"

#include <QString>
#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

class QuillmereModel;

// What a connection window shows while it has no connection: a welcome when no connection is saved, else the
// saved connections as rows on a card, each with Edit…, a delete button and Connect; below either, the sync
// status with Sync Now. The page keeps no state of its own but whether a Connect of its runs: it reads the
// model's profiles and sync status, and asks the window, through its signals, for the editor or the deletion
// confirmation. Main thread.
class ConnectionsPage final : public QWidget {
    Q_OBJECT

public:
    // `windowID` says the window's identifier when Connect is pressed: restoration may change it.
    ConnectionsPage(QuillmereModel& model, std::function<UUID()> windowID, QWidget* parent = nullptr);

    // The protocol's short name, the user and the host, and the port only when it is not the protocol's
    // default: "SFTP · deploy@fileserver:2222".
    static QString subtitle(const ConnectionProfile& profile);

    bool showsWelcome() const;
    // While true, Connect buttons do nothing: the window is being connected already.
    bool isConnecting() const { return connecting_; }

Q_SIGNALS:
    // "New Connection…" and "Edit…".
    void editorRequested(const quillmere::EditorRequest& request);
    // The trash button: the window asks before anything is deleted.
    void deleteRequested(const quillmere::ConnectionProfile& profile);

private:
    QWidget* makeWelcome();
    QWidget* makeList();
    QWidget* makeSyncBar();
    QWidget* makeRow(const ConnectionProfile& profile, QWidget* card);
    QPushButton* makeNewConnectionButton(QWidget* parent);
    void showProfiles();
    void showSyncStatus();
    void connectTo(const ConnectionProfile& profile);
    void syncNow();

    QuillmereModel& model_;
    const std::function<UUID()> windowID_;
    bool connecting_ = false;

    QStackedWidget* main_ = nullptr;
    QWidget* welcome_ = nullptr;
    QWidget* list_ = nullptr;
    QWidget* card_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* syncStatus_ = nullptr;
    QLabel* syncWarning_ = nullptr;
};

} // namespace quillmere
