// Commands to the running client: their JSON lines, PEER resolution and the contact actions.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/json.h"
#include "core/testing/fakes.h"
#include "core/testing/sync_probe.h"
#include "core/util.h"
#include "core/workers.h"
#include "platform/command_socket.h"
#include "protocol/control.h"
#include "storage/contact_keys.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"

namespace {

const char kOwn[] = "1111111111111111111111111111111111111111111111111111111111111111";
// kP1 and kP2 share their first eight characters and differ in the next four, so "22222222" alone
// matches both.
const char kP1[] = "22222222aaaa2222222222222222222222222222222222222222222222222222";
const char kP2[] = "22222222bbbb2222222222222222222222222222222222222222222222222222";
const char kP3[] = "3333333333333333333333333333333333333333333333333333333333333333";

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init_in(dir_, kOwn, "Me \"x\"");
        contact_keys_load();  // none in the new folder
        ASSERT_GE(peer_upsert(kP1, "One", "10.0.0.1", true), 0);
        ASSERT_GE(peer_upsert(kP2, "Two\n", "10.0.0.2", true), 0);
        ASSERT_GE(peer_upsert(kP3, "Three", "10.0.0.3", true), 0);
        // With last_seen cleared, P2 is the only contact reported as online:false.
        g_app.peers[1].last_seen = 0;  // never seen since start
        // P3 gets four unread items, which the contact lines report and which blocking keeps.
        g_app.peers[2].unread = 4;
    }
    // Returns the whole file from the test folder, or an empty text when it cannot be read.
    std::string file(const char* name) {
        std::ifstream in(dir_.file(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TempDir dir_;
};

}  // namespace

TEST_F(ControlTest, PeerArguments) {
    struct Case {
        const char* arg;
        const char* id;  // null: refused
    } cases[] = {
        {kP3, kP3},
        {"33333333", kP3},
        {"3333333", nullptr},   // too short
        {"22222222", nullptr},  // ambiguous
        {"22222222a", kP1},
        {"22222222bbbb", kP2},
        {"44444444", nullptr},
        {"", nullptr},
    };
    // An argument resolves when it is a full id or a prefix of at least eight characters that
    // matches exactly one peer. Seven characters, an unknown prefix, an ambiguous prefix and the
    // empty text are each refused.
    for (const Case& c : cases) {
        char id[65];
        std::string error;
        EXPECT_EQ(resolve_peer(c.arg, id, &error), c.id != nullptr) << c.arg;
        // On success the full id is written to id, and on refusal error must carry a reason.
        if (c.id) {
            EXPECT_STREQ(id, c.id);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(ControlTest, ContactLinesInStoreOrder) {
    std::string out;
    ASSERT_TRUE(command_contacts(&out));
    // Avatar is empty and verified is false for every peer because contact_keys_load found no keys
    // in the new folder.
    std::string expected =
        std::string(R"({"id":")") + kP1 +
        R"(","name":"One","ip":"10.0.0.1","online":true,"blocked":false,"unread":0,"avatar":"","verified":false})" +
        "\n" + R"({"id":")" + kP2 +
        R"(","name":"Two\u000a","ip":"10.0.0.2","online":false,"blocked":false,"unread":0,"avatar":"","verified":false})" +
        "\n" + R"({"id":")" + kP3 +
        R"(","name":"Three","ip":"10.0.0.3","online":true,"blocked":false,"unread":4,"avatar":"","verified":false})" +
        "\n";
    EXPECT_EQ(out, expected);
}

TEST_F(ControlTest, MessageLines) {
    MessageRecord* m =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kP1, "text", "hi \"there\"", true);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(message_create("1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kP3, "text", "x", false),
              nullptr);
    std::string out;
    // The twelve-character prefix resolves to kP1, so P3's item is left out of the answer.
    ASSERT_TRUE(command_messages("22222222aaaa", &out));
    EXPECT_EQ(out, std::string(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","kind":"text",)") +
                       R"("state":"queued","mine":true,"text":"hi \"there\"","filename":"",)" +
                       R"("size":0,"hash":"","path":"","created":)" + std::to_string(m->created) +
                       "}\n");
    // A removed contact's history stays readable by its full id.
    ASSERT_TRUE(command_remove(kP1, &out));
    // out is cleared because command_remove wrote its own answer into it.
    out.clear();
    EXPECT_TRUE(command_messages(kP1, &out));
    EXPECT_NE(out.find("hi \\\"there\\\""), std::string::npos);
    // After removal the prefix no longer resolves, since prefixes are matched only against stored
    // peers.
    EXPECT_FALSE(command_messages("22222222aaaa", &out));
}

// The lines are formatted from copies taken under the lock: every field of a file item, in the
// table's order, and only the asked contact's items.
TEST_F(ControlTest, MessageLinesCarryEveryFieldOfEachItem) {
    MessageRecord* file =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kP3, "file", "as sent", false);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(message_create("1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kP1, "text", "x", true),
              nullptr);
    MessageRecord* text =
        message_create("2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kP3, "text", "line\nend", true);
    ASSERT_NE(text, nullptr);
    {
        // The fields are changed under the app lock, the same lock under which command_messages
        // copies the records.
        AppLock g(g_app.lock);
        copy_text(file->state, sizeof file->state, "downloaded");
        copy_text(file->hash, sizeof file->hash, std::string(64, 'a').c_str());
        copy_text(file->path, sizeof file->path, "/data/files/r\"e\\port.pdf");
        copy_text(file->filename, sizeof file->filename, "r\"e\\port.pdf");
        // The largest 32-bit value checks that size is printed unsigned and in full.
        file->size = 4294967295u;
    }
    std::string out;
    ASSERT_TRUE(command_messages(kP3, &out));
    EXPECT_EQ(
        out,
        std::string(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","kind":"file",)") +
            R"("state":"downloaded","mine":false,"text":"as sent",)" +
            R"("filename":"r\"e\\port.pdf","size":4294967295,"hash":")" + std::string(64, 'a') +
            R"(","path":"/data/files/r\"e\\port.pdf","created":)" + std::to_string(file->created) +
            "}\n" + R"({"id":"2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","kind":"text",)" +
            R"("state":"queued","mine":true,"text":"line\u000aend","filename":"",)" +
            R"("size":0,"hash":"","path":"","created":)" + std::to_string(text->created) + "}\n");
}

TEST_F(ControlTest, BlockUnblockAndRemoveArePersisted) {
    std::string out;
    ASSERT_TRUE(command_block("33333333", true, &out));
    EXPECT_EQ(out, "{\"ok\":true}\n");
    // The answer comes at once, but a worker rewrites peers.jsonl, so the file is read only after
    // the workers are idle.
    ASSERT_TRUE(workers_wait_idle(20000));  // the file is written in the background
    EXPECT_NE(file("peers.jsonl")
                  .find(std::string(kP3) +
                        R"(","name":"Three","ip":"10.0.0.3","avatar":"","blocked":true)"),
              std::string::npos);
    out.clear();
    ASSERT_TRUE(command_contacts(&out));
    // Blocking also reports the contact offline, and its unread count of 4 is kept.
    EXPECT_NE(out.find(R"("online":false,"blocked":true,"unread":4)"), std::string::npos);

    ASSERT_TRUE(command_block("33333333", false, &out));
    ASSERT_TRUE(workers_wait_idle(20000));
    EXPECT_NE(file("peers.jsonl").find(R"("blocked":false)"), std::string::npos);
    // No line still holds blocked:true, so the stored state was replaced rather than appended.
    EXPECT_EQ(file("peers.jsonl").find(R"("blocked":true)"), std::string::npos);

    ASSERT_TRUE(command_remove("22222222aaaa", &out));
    ASSERT_TRUE(workers_wait_idle(20000));
    // Removing the first peer shifts the others down, so P2 now sits in slot 0.
    EXPECT_EQ(g_app.peer_count, 2);
    EXPECT_STREQ(g_app.peers[0].id, kP2);
    EXPECT_EQ(file("peers.jsonl").find(kP1), std::string::npos);
}

TEST_F(ControlTest, RefusedArguments) {
    std::string out;
    EXPECT_FALSE(command_block("2222", true, &out));
    EXPECT_FALSE(out.empty());
    EXPECT_FALSE(command_remove("zzzzzzzzzz", &out));
    EXPECT_FALSE(command_send("44444444", "hi", &out));
    EXPECT_FALSE(command_send(kP1, std::string(8001, 'a').c_str(), &out));
    EXPECT_EQ(out, "Message exceeds 8000 characters");
    EXPECT_FALSE(command_add_ip("255.255.255.255", &out));
    EXPECT_EQ(out, "Enter a valid IPv4 address");
    // None of the refusals created a message or removed a peer.
    EXPECT_EQ(g_app.message_count, 0);
    EXPECT_EQ(g_app.peer_count, 3);
}

TEST_F(ControlTest, SendAnswersTheNewId) {
    // With running cleared the queued message stays in the store, so its record can be compared
    // with the answer.
    g_app.running = 0;  // the outbox pass starts no worker
    std::string out;
    ASSERT_TRUE(command_send("33333333", "hello", &out));
    JsonReader reader;
    ASSERT_TRUE(json_parse(&reader, out.c_str()));
    char id[40];
    ASSERT_TRUE(json_get_string(&reader, "id", id, sizeof id));
    ASSERT_EQ(g_app.message_count, 1);
    EXPECT_STREQ(g_app.messages[0]->id, id);
    EXPECT_STREQ(g_app.messages[0]->peer, kP3);
}

// Block, unblock and remove rewrote the peer file while holding the application lock.
TEST_F(ControlTest, ContactActionsWriteWithoutTheLock) {
    std::string out;
    struct Step {
        const char* what;
        std::function<bool()> run;
    } steps[] = {
        {"block", [&out] { return command_block("33333333", true, &out); }},
        {"unblock", [&out] { return command_block("33333333", false, &out); }},
        {"remove", [&out] { return command_remove("22222222aaaa", &out); }},
    };
    for (const Step& step : steps) {
        bool ok = false;
        // count_syncs reports how many file syncs ran inside the callback and how many of them ran
        // while the app lock was held. Waiting for idle inside the callback makes sure the
        // background write is counted too.
        sync_probe::SyncCount count = sync_probe::count_syncs([&] {
            ok = step.run();
            workers_wait_idle(20000);  // the file is written in the background
        });
        EXPECT_TRUE(ok) << step.what;
        // At least one sync must happen, so a step that wrote nothing cannot pass by having zero
        // syncs under the lock.
        EXPECT_GT(count.syncs, 0) << step.what;
        EXPECT_EQ(count.under_lock, 0) << step.what;
    }
}

namespace {

// Reset before each case, so it counts the calls of a single command line.
int g_runner_calls = 0;

// Stands in for the window thread: counts what is handed to it and refuses it.
bool refusing_runner(const std::function<bool(std::string*)>&, std::string* out) {
    ++g_runner_calls;
    *out = "not now";
    return false;
}

// Stands in for the window thread that takes the work: runs it at once.
bool running_runner(const std::function<bool(std::string*)>& fn, std::string* out) {
    ++g_runner_calls;
    return fn(out);
}

}  // namespace

// Sending and adding by address start protocol work of the main thread, so the registered
// commands hand them to the runner given at start-up; the others answer on the command's thread.
TEST_F(ControlTest, RegisteredCommandsUseTheMainThreadRunnerForSendAndAddIp) {
    g_app.running = 0;  // the outbox pass starts no worker
    // With the refusing runner, every main-thread command reaches it exactly once and gets its
    // refusal. The other commands never call it and answer normally.
    peer_commands_install(refusing_runner);
    const struct Case {
        const char* line;
        bool on_main_thread;
    } cases[] = {
        {"contacts", false},
        {"messages 33333333", false},
        {"send 33333333 hi", true},
        {"add-ip 10.0.0.9", true},
        {"block 33333333", false},
        {"unblock 33333333", false},
        {"remove 22222222aaaa", false},
    };
    for (const Case& c : cases) {
        g_runner_calls = 0;
        const std::string answer = command_execute(c.line, strlen(c.line));
        EXPECT_EQ(g_runner_calls, c.on_main_thread ? 1 : 0) << c.line;
        EXPECT_EQ(answer == "error: not now\n", c.on_main_thread) << c.line << ": " << answer;
    }
    // The send was refused before it reached the runner's work, so no message was stored.
    EXPECT_EQ(g_app.message_count, 0);  // the refused send did nothing

    // Clears the registered commands so they can be installed again with the runner that runs the
    // work.
    command_clear();
    peer_commands_install(running_runner);
    g_runner_calls = 0;
    const char line[] = "send 33333333 hello";
    // An answer starting with {"id":" shows that the send ran through the runner and queued one
    // message.
    EXPECT_EQ(command_execute(line, strlen(line)).rfind(R"({"id":")", 0), 0u);
    EXPECT_EQ(g_runner_calls, 1);
    EXPECT_EQ(g_app.message_count, 1);
    // Clearing again leaves no commands registered with this runner after the test.
    command_clear();
}
