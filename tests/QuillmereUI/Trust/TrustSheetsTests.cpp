/*
 * Drives the connection editor with typed keys and a click on Save, then checks what reached the
 * model's connection store and keyring. Loading and saving both take time: the test finishes
 * loaded() before it types, and waits for the dialog to be deleted before it reads the stores.
 */
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"
#include "QuillmereUI/Trust/TrustSheets.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::waitUntil;

// The editor as the connection window opens it stores through the application model: the profile in the
// connection store and the password in the keyring, never one without the other.
TEST(TrustSheets, TheEditorSavesThroughTheModelAndGoesWhenSaved) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    QWidget window;
    window.resize(700, 900);
    window.show();

    // No profile is passed, so the store must hold exactly one afterwards.
    QPointer<ConnectionEditorDialog> editor = openConnectionEditor(model, std::nullopt, &window);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    testing::runToEnd(editor->editor().loaded());
    const auto type = [&](const char* field, const QString& text) {
        auto* edit = editor->findChild<QLineEdit*>(QString::fromLatin1(field));
        // ASSERT_NE leaves only this lambda; the test is marked failed but goes on to the next
        // field.
        ASSERT_NE(edit, nullptr) << field;
        QTest::keyClicks(edit, text);
    };
    type("connection-editor-name", "Archive");
    type("connection-editor-host", "files.example.com");
    type("connection-editor-username", "ann");
    type("connection-editor-password", "s3cret");
    editor->findChild<QPushButton*>("connection-editor-save")->click();

    ASSERT_TRUE(waitUntil([&] { return !editor; })) << "a saved editor closes and is deleted";
    const auto profiles = model.connections()->viewState().profiles;
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles.front().host, "files.example.com");
    // Looking the password up by the saved profile's credentialID also proves that the two records
    // are linked.
    EXPECT_EQ(model.credentials()->read(profiles.front().credentialID),
              ConnectionCredential::password("s3cret"));
}

} // namespace
} // namespace quillmere
