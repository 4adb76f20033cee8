// The contact-key commands: --verify's code, --mark-verified and what --contacts shows of both.
#include "protocol/key_commands.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/workers.h"
#include "platform/command_socket.h"
#include "protocol/control.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"

namespace {

const std::string kOwn(64, '1');
const std::string kOne(64, '3');
const std::string kTwo(64, '4');

class KeyCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init_in(dir_, kOwn.c_str(), "Me");
        contact_keys_load();
        ASSERT_GE(peer_upsert(kOne.c_str(), "Alice", "10.0.0.1", true), 0);
        // Another key announcing the same name.
        ASSERT_GE(peer_upsert(kTwo.c_str(), " alice", "10.0.0.2", true), 0);
        command_clear();
        key_commands_install();
    }
    void TearDown() override {
        command_clear();
        workers_wait_idle(20000);
    }
    std::string run(const std::string& line) { return command_execute(line.data(), line.size()); }
    // The key members of --contacts for the contact at index.
    std::string contact_keys_of(int index) {
        std::string out;
        EXPECT_TRUE(command_contacts(&out));
        size_t line = 0;
        for (int i = 0; i < index; ++i) line = out.find('\n', line) + 1;
        const std::string text = out.substr(line, out.find('\n', line) - line);
        return text.substr(text.find("\"verified\""));
    }
    TempDir dir_;
};

}  // namespace

TEST_F(KeyCommandsTest, VerifyMarkAndContacts) {
    EXPECT_EQ(contact_keys_of(0), R"("verified":false})");
    EXPECT_EQ(contact_keys_of(1), R"("verified":false,"same_name_as":")" + kOne + "\"}");

    // SHA-256 over the two ids, smaller first; the first 8 bytes modulo 10^12 in groups of four.
    EXPECT_EQ(run("verify 33333333"),
              R"({"id":")" + kOne + R"(","code":"4973 0261 2554","verified":false})" + "\n");

    EXPECT_EQ(run("mark-verified 33333333 on"), "{\"ok\":true}\n");
    EXPECT_EQ(contact_keys_of(0), R"("verified":true})");
    // A new key with a verified contact's name: still flagged (the window's notice is stronger).
    EXPECT_EQ(contact_keys_of(1), R"("verified":false,"same_name_as":")" + kOne + "\"}");
    EXPECT_EQ(run("mark-verified " + kTwo + " on"), "{\"ok\":true}\n");
    EXPECT_EQ(contact_keys_of(1), R"("verified":true})");
    EXPECT_NE(run("verify 44444444").find(R"("verified":true})"), std::string::npos);

    ASSERT_TRUE(workers_wait_idle(20000));  // the file is written in the background
    contact_keys_load();
    EXPECT_EQ(contact_keys_of(1), R"("verified":true})");
    EXPECT_EQ(run("mark-verified 44444444 off"), "{\"ok\":true}\n");
    EXPECT_EQ(contact_keys_of(1), R"("verified":false,"same_name_as":")" + kOne + "\"}");
}

TEST_F(KeyCommandsTest, RefusedArguments) {
    EXPECT_EQ(run("mark-verified 33333333 yes"), "error: usage: --mark-verified PEER on|off\n");
    EXPECT_EQ(run("mark-verified 33333333"), "error: usage: --mark-verified PEER on|off\n");
    EXPECT_EQ(run("verify 55555555"), "error: no such contact\n");
    EXPECT_EQ(run("verify 3333"),
              "error: PEER must be a contact id or a prefix of at least 8 characters\n");
    g_app.own_id[0] = '\0';  // networking did not start
    EXPECT_EQ(run("verify 33333333"), "error: no identity: networking did not start\n");
    EXPECT_EQ(contact_keys_of(0), R"("verified":false})");
}
