/*
 * Sets up a queue pane on screen whose outside effects are recorded instead of carried out. A test
 * fills the queue, calls one of the open methods, then acts on rows by job name and reads the
 * recorders: the actions, the file manager and the opened windows. Later edits to the queue need
 * another publish to reach the pane.
 */
#pragma once

#include "QuillmereUI/Toolkit/FileManagerReveal.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "TransferTestQueue.h"
#include "support/ui/RunTask.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

// A pane of jobs in every state; the rows' controls are real widgets on the rows on screen.
struct RowFixture {
    // Member order matters: the actions are built from the queue, and the pane, built on the
    // published model, must be destroyed before it.
    PublishedModel published;
    TestQueue queue;
    std::shared_ptr<RecordingTransferActions> actions = std::make_shared<RecordingTransferActions>(queue);
    std::unique_ptr<QueuePane> pane;
    std::vector<UUID> openedWindows;

    struct RecordingFileManager final : FileManagerReveal {
        // The base class wants a bus connection, but both calls are overridden to record, so the
        // name need not belong to an open one.
        RecordingFileManager() : FileManagerReveal(QDBusConnection(QStringLiteral("none"))) {}
        QCoro::Task<bool> showItems(QStringList items) override {
            shown.push_back(items.join(' ').toStdString());
            co_return true;
        }
        QCoro::Task<> openFolder(QString folder) override {
            opened.push_back(folder.toStdString());
            co_return;
        }
        std::vector<std::string> shown;
        std::vector<std::string> opened;
    };
    std::shared_ptr<RecordingFileManager> fileManager = std::make_shared<RecordingFileManager>();

    void open(std::optional<UUID> instance, QSize size = {520, 900}) {
        published.publish(queue);
        // The callback holds this fixture's address, so the fixture must stay where it is once
        // opened.
        QueuePane::Services services{actions, fileManager, [this](const UUID& id) {
                                         openedWindows.push_back(id);
                                     }};
        pane = std::make_unique<QueuePane>(published.model, instance, std::move(services));
        pane->resize(size);
        pane->show();
        runPosted();
    }
    // `count` queued jobs "J0", "J1" … of one connection "A", listed in a pane that shows a few of them.
    void openWithQueuedJobs(int count) {
        const UUID a = queue.instance("A");
        for (int index = 0; index < count; ++index) {
            queue.job("J" + std::to_string(index), a);
        }
        open(a, {520, 500});
    }
    TransferRowEditor* editor(const std::string& name) const {
        // The name must belong to a listed job, as the row is dereferenced unchecked. A null
        // result means the row has no controls.
        return pane->listView().editor(*pane->listModel().row(queue.id(name)));
    }
    void click(const std::string& name, const char* control) const {
        TransferRowEditor* row = editor(name);
        // A failed assertion leaves only this method; the calling test goes on.
        ASSERT_NE(row, nullptr) << name << " has no controls";
        auto* button = row->findChild<QAbstractButton*>(QString::fromLatin1(control));
        ASSERT_TRUE(button != nullptr && button->isVisible()) << name << " shows no " << control;
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

} // namespace quillmere::testing
