#include "QuillmereCore/DurableFile.h"
#include "QuillmereCredentials/CredentialItemRecord.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Contents = CredentialItemRecord::Contents;

// What a folder's record names outlives the process that wrote it: the next start reads it back.
TEST(CredentialItemRecord, NamesWhatTheFolderStoredAcrossStartsAndForgetsWhatWent) {
    testing::TemporaryDirectory folder("quillmere-credential-items-");
    const UUID kept = UUID::random();
    const UUID removed = UUID::random();
    const UUID owed = UUID::random();
    const UUID storedBeforeTheRecord = UUID::random();
    {
        CredentialItemRecord record(folder.path());
        EXPECT_EQ(record.contents(), Contents());
        for (const UUID& id : {kept, removed, owed}) {
            record.noteStored(id);
        }
        record.noteRemoved(removed);
        record.noteRemovalOwed(owed);
        record.noteRemovalOwed(storedBeforeTheRecord);
    }
    CredentialItemRecord again(folder.path());
    EXPECT_EQ(again.contents(),
              (Contents{{kept, owed, storedBeforeTheRecord}, {owed, storedBeforeTheRecord}}));
    again.noteRemoved(owed);
    EXPECT_EQ(CredentialItemRecord(folder.path()).contents(),
              (Contents{{kept, storedBeforeTheRecord}, {storedBeforeTheRecord}}));
}

// A record that cannot be read names nothing, so that nothing is taken on its word; the next change writes
// it anew.
TEST(CredentialItemRecord, AnUnreadableRecordNamesNothing) {
    testing::TemporaryDirectory folder("quillmere-credential-items-");
    writeFileAtomically(folder.path() / CredentialItemRecord::fileName, R"({"version":1,"stored":["x"]})");
    CredentialItemRecord record(folder.path());
    EXPECT_EQ(record.contents(), Contents());
    const UUID id = UUID::random();
    record.noteStored(id);
    EXPECT_EQ(CredentialItemRecord(folder.path()).contents(), (Contents{{id}, {}}));
}

} // namespace
} // namespace quillmere
