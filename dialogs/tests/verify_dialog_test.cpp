// "Verify…": the code both sides see, and the marking that the contacts list then shows.
#include "dialogs/verify_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "dialogs/tests/dialog_fixture.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"

namespace {

// Two 64-character ids; the second contact's name, "ANN " with a trailing space, is shown trimmed
// in the state line.
const std::string kAnn(64, 'a');
const std::string kOtherAnn(64, 'b');

class VerifyDialogTest : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        contact_keys_load();
        // Both contacts must be stored (a non-negative result) before any test runs.
        ASSERT_GE(peer_upsert(kAnn.c_str(), "Ann", "10.0.0.1", true), 0);
        ASSERT_GE(peer_upsert(kOtherAnn.c_str(), "ANN ", "10.0.0.2", true), 0);
    }
    void TearDown() override {
        // The dialog still open at the end of a test is deleted here, before the fixture resets
        // the shared state it reads.
        delete verify_dialog();
        DialogTest::TearDown();
    }
};

}  // namespace

TEST_F(VerifyDialogTest, ShowsTheCodeAndMarks) {
    // No owner is passed, so the dialog gets no refreshed signal and the test calls refresh itself
    // below.
    show_verify_dialog(nullptr, kOtherAnn.c_str());
    VerifyDialog* dialog = verify_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), "OrlixVerify");
    char code[kKeyCodeCap];
    ASSERT_TRUE(contact_key_code(g_app.own_id, kOtherAnn.c_str(), code, sizeof code));
    EXPECT_EQ(dialog->codeLabel()->text(), QString::fromLatin1(code));
    EXPECT_EQ(dialog->stateLabel()->text(),
              QString::fromUtf8("New key \u2014 not the ANN you talked to before"));
    EXPECT_FALSE(dialog->markButton()->isHidden());
    EXPECT_TRUE(dialog->removeButton()->isHidden());

    dialog->markButton()->click();
    EXPECT_EQ(contact_key_state(kOtherAnn.c_str()).notice, KeyNotice::kVerified);
    EXPECT_EQ(dialog->stateLabel()->text(), "Verified");
    EXPECT_TRUE(dialog->markButton()->isHidden());
    EXPECT_FALSE(dialog->removeButton()->isHidden());
    dialog->removeButton()->click();
    EXPECT_EQ(contact_key_state(kOtherAnn.c_str()).notice, KeyNotice::kNewKey);
    // Waits for the background write of the contact keys, so the file checked next no longer holds
    // a verified flag.
    ASSERT_TRUE(workers_wait_idle(20000));
    EXPECT_EQ(read_file_bytes(dir.file(kContactKeysFile)).find("\"verified\":true"),
              std::string::npos);

    // A second "Verify…" replaces the first; the plain contact says it is not verified.
    show_verify_dialog(nullptr, kAnn.c_str());
    EXPECT_NE(verify_dialog(), dialog);
    EXPECT_EQ(verify_dialog()->stateLabel()->text(), "Not verified");
    // The contact removed meanwhile: nothing to mark.
    ASSERT_TRUE(peer_delete(kAnn.c_str(), SaveMode::kNow));
    // Called by hand because, with no main window as owner, nothing else refreshes the dialog
    // after the removal.
    verify_dialog()->refresh();
    EXPECT_TRUE(verify_dialog()->markButton()->isHidden());
    EXPECT_EQ(verify_dialog()->codeLabel()->text(), "-");
}
