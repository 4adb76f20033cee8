/*
 * Checks the exact text that the wire code produces and accepts. It covers request envelopes,
 * status and hello replies, and the discovery datagram, both formatted and parsed back. It also
 * covers the message length limit in UTF-16 units, offer size and file-name cleaning, and reading
 * gateways and our own address prefix from a kernel route table. Heap results pass through take,
 * which frees them. Route tables and interface lists are built by hand, so the results do not
 * depend on the machine, except in the final test, which reads the live interfaces.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "protocol/netif.h"
#include "protocol/wire.h"

namespace {

// Takes ownership of a malloc'd result and frees it, turning null into "<null>" so that a failed
// call shows up in the failing expectation.
std::string take(char* heap) {
    std::string s = heap ? heap : "<null>";
    free(heap);
    return s;
}

// 64 characters long. The hello test counts on this length when it sizes its expected reply.
const char kId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST(Envelope, ExactBytes) {
    struct Case {
        const char* type;
        const char* quoted_name;
        const char* body;
        const char* expected;
    } cases[] = {
        // A request without body ends right after the quoted name, with no comma.
        {"hello", "\"Ann\"", "", R"({"v":1,"type":"hello","name":"Ann"})"},
        {"hello", "\"\"", nullptr, R"({"v":1,"type":"hello","name":""})"},
        {"text", "\"A \\\"B\\\"\"", R"("id":"X","text":"hi")",
         R"({"v":1,"type":"text","name":"A \"B\"","id":"X","text":"hi"})"},
    };
    for (const Case& c : cases) {
        // The name is passed already quoted and the body as ready members, so the expected text
        // shows them inserted unchanged.
        EXPECT_EQ(take(format_envelope(c.type, c.quoted_name, c.body)), c.expected) << c.type;
    }
}

TEST(Replies, StatusAndHello) {
    char reply[kReplyCap];
    ASSERT_TRUE(format_reply(reply, true, ""));
    EXPECT_STREQ(reply, R"({"ok":true,"error":""})");
    ASSERT_TRUE(format_reply(reply, false, "CONTACT_BLOCKED"));
    EXPECT_STREQ(reply, R"({"ok":false,"error":"CONTACT_BLOCKED"})");
    // A null error is written like an empty one, not as JSON null.
    ASSERT_TRUE(format_reply(reply, false, nullptr));
    EXPECT_STREQ(reply, R"({"ok":false,"error":""})");

    // The name is escaped by the reply code. The id and the avatar are given plainly.
    EXPECT_EQ(take(format_hello_reply("Zoë \"Z\"", kId, "")),
              std::string(R"({"ok":true,"name":"Zoë \"Z\"","id":")") + kId + R"(","avatar":""})");
    // A name made only of control characters quotes to six bytes each and still fits whole.
    std::string controls(255, '\x01');
    std::string hello = take(format_hello_reply(controls.c_str(), kId, kId));
    // The two 64-byte kId values, used as id and avatar, add the 128. For example, 1530 bytes of
    // escapes plus the skeleton plus 128 gives the whole size, with nothing cut off.
    EXPECT_EQ(hello.size(),
              255u * 6 + strlen(R"({"ok":true,"name":"","id":"","avatar":""})") + 128);
}

TEST(Datagram, FormatAndParseBack) {
    char buf[kDatagramMax + 1];
    // The result is the datagram's length without the terminator, as the check below confirms.
    int n = format_datagram(buf, sizeof buf, kId, "Desk \"1\"", "", "QUJD");
    std::string expected = std::string(R"({"app":"ORLIX_VURE","v":1,"id":")") + kId +
                           R"(","name":"Desk \"1\"","avatar":"","cert":"QUJD"})";
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));

    Announcement a;
    // A round trip: what is sent is read back member for member, with the escaped quotes restored.
    ASSERT_TRUE(parse_announcement(buf, &a));
    EXPECT_STREQ(a.id, kId);
    EXPECT_STREQ(a.name, "Desk \"1\"");
    EXPECT_STREQ(a.avatar, "");
    EXPECT_STREQ(a.cert, "QUJD");
}

TEST(Datagram, OverlongIsNotSent) {
    // Control characters make the quoted name 6x longer: the datagram would exceed 2048 bytes.
    std::string name(255, '\x02');
    std::string cert(1100, 'A');
    char buf[kDatagramMax + 1];
    // The name alone quotes to 255 * 6 = 1530 bytes. With the 1100-byte certificate, the total
    // passes 2048, so -1 is returned.
    EXPECT_EQ(format_datagram(buf, sizeof buf, kId, name.c_str(), "", cert.c_str()), -1);
    // On failure the buffer is left empty rather than holding a truncated datagram.
    EXPECT_STREQ(buf, "");
}

TEST(Datagram, ReceiverChecks) {
    struct Case {
        const char* payload;
        bool taken;
    } cases[] = {
        {R"({"app":"ORLIX_VURE","v":1,"id":"x"})", true},
        {R"({"app":"ORLIX_VURE","v":2,"id":"x"})", false},
        {R"({"app":"ORLIX_VURE","id":"x"})", false},
        {R"({"app":"ORLIX_VUREX","v":1})", false},
        {R"({"app":"orlix_vure","v":1})", false},
        {R"({"v":1})", false},
        {R"({"app":"ORLIX_VURE","v":"1"})", false},
        {R"({"app":"ORLIX_VURE","v":1,)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Announcement a;
        // A payload is taken only if it is complete JSON with "v" as the number 1 and "app" equal
        // to the exact, case-sensitive tag. A missing id does not matter.
        EXPECT_EQ(parse_announcement(c.payload, &a), c.taken) << c.payload;
    }
    // Members that do not fit are read as empty, the datagram is still taken.
    std::string long_name(300, 'n');
    std::string payload = std::string(R"({"app":"ORLIX_VURE","v":1,"id":")") + kId +
                          R"(","name":")" + long_name + R"(","avatar":"abc"})";
    Announcement a;
    // A name of 300 bytes does not fit its field, but the announcement is still accepted, and the
    // absent cert is read as empty too.
    ASSERT_TRUE(parse_announcement(payload.c_str(), &a));
    EXPECT_STREQ(a.name, "");
    EXPECT_STREQ(a.avatar, "abc");
    EXPECT_STREQ(a.cert, "");
}

TEST(TextLimit, Utf16Units) {
    std::string ascii8000(8000, 'a');
    std::string ascii8001(8001, 'a');
    // U+1F600 is two UTF-16 units: 3999 of them plus two letters make 8000 units.
    std::string emoji;
    for (int i = 0; i < 3999; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(text_within_limit(ascii8000.c_str()));
    EXPECT_FALSE(text_within_limit(ascii8001.c_str()));
    EXPECT_TRUE(text_within_limit((emoji + "ab").c_str()));
    EXPECT_FALSE(text_within_limit((emoji + "abc").c_str()));
    // A lone lead byte is not valid UTF-8, so the text is refused whatever its length.
    EXPECT_FALSE(text_within_limit("bad \xC3 byte"));
    EXPECT_TRUE(text_within_limit(""));
}

TEST(Offer, SizeBounds) {
    // Both ends are inclusive: zero and exactly the upper bound are valid, one byte more is not,
    // and negative sizes are refused.
    EXPECT_TRUE(offer_size_valid(0));
    EXPECT_TRUE(offer_size_valid(104857600));
    EXPECT_FALSE(offer_size_valid(104857601));
    EXPECT_FALSE(offer_size_valid(-1));
}

TEST(Offer, CleanedFileName) {
    struct Case {
        std::string received;
        std::string shown;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b:c.txt", "a_b_c.txt"},
        {"<>:\"/\\|?*", "_________"},
        {"tab\there\x1f", "tab_here_"},
        {"", "attachment"},
        {"bad \xC3 utf8", "attachment"},
        {"Größe.txt", "Größe.txt"},
        {std::string(179, 'x'), std::string(179, 'x')},
        {std::string(180, 'x'), "attachment"},
        {"\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},
    };
    for (const Case& c : cases) {
        char shown[768];
        // The cases show that control characters and each of <>:"/\|?* become '_'. Non-ASCII
        // letters and a surrogate pair are kept. An empty name, invalid UTF-8, or 180 units or
        // more gives "attachment", while 179 units are kept.
        clean_offer_filename(c.received.c_str(), shown, sizeof shown);
        EXPECT_EQ(std::string(shown), c.shown) << c.received;
    }
}

TEST(RouteTable, FirstGatewayPerInterface) {
    // Lines in the tab-separated layout of the Linux /proc/net/route file, with addresses as hex
    // of the network-order value. The garbage line must be skipped without harm.
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t020200C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
        "garbage line\n"
        "down0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
    // 010200C0 is 192.0.2.1 stored in network byte order.
    uint32_t eth0 = first_gateway(table, "eth0");
    // The bytes are checked in memory order, which is network order whatever the host's
    // endianness.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&eth0);
    EXPECT_EQ(b[0], 192);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(b[3], 1);
    // For eth0, the route with a zero gateway is passed over. Of its two default routes, the first
    // listed is returned, and it also has the lower metric.
    EXPECT_NE(first_gateway(table, "wlan0"), 0u);
    EXPECT_EQ(first_gateway(table, "down0"), 0u);  // route not up
    EXPECT_EQ(first_gateway(table, "eth1"), 0u);
    EXPECT_EQ(first_gateway("", "eth0"), 0u);
}

// The settings window's "Add by IPv4" field starts with the prefix of the address on the default
// route; it used to be a fixed 192.168.100. that matched almost no network.
TEST(RouteTable, OwnAddressPrefixFollowsTheDefaultRoute) {
    // Interfaces as getifaddrs lists them: loopback, a docker bridge, Wi-Fi, Ethernet.
    struct Entry {
        const char* name;
        const char* addr;
        unsigned flags;
    } entries[] = {{"lo", "127.0.0.1", IFF_LOOPBACK},
                   {"docker0", "172.17.0.1", 0},
                   {"wlan0", "192.168.1.23", 0},
                   {"eth0", "10.20.30.40", 0}};
    constexpr int kEntries = sizeof entries / sizeof entries[0];
    // A getifaddrs-style chain built on the stack, linked in entry order. It is not freed with
    // freeifaddrs.
    sockaddr_in addrs[kEntries] = {};
    ifaddrs list[kEntries] = {};
    for (int i = 0; i < kEntries; ++i) {
        addrs[i].sin_family = AF_INET;
        inet_pton(AF_INET, entries[i].addr, &addrs[i].sin_addr);
        list[i].ifa_name = const_cast<char*>(entries[i].name);
        list[i].ifa_flags = entries[i].flags;
        list[i].ifa_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
        list[i].ifa_next = i + 1 < kEntries ? &list[i + 1] : nullptr;
    }
    // A copy of the loopback node with its link cut, giving a list that holds loopback alone.
    ifaddrs only_lo = list[0];
    only_lo.ifa_next = nullptr;
    // Each case's routes are appended after this header line, as in a real table.
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* routes;
        const ifaddrs* list;
        const char* prefix;
    } cases[] = {
        // The default route's interface, not the first one listed.
        {"docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         list, "192.168.1."},
        // Of two default routes the lower metric wins, whatever the order.
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t011E140A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         list, "10.20.30."},
        // A default route that is down does not count.
        {"eth0\t00000000\t011E140A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         list, "192.168.1."},
        // No default route (no router), or one through an interface without IPv4: the first
        // address that is not loopback.
        {"wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", list, "172.17.0."},
        {"tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", list, "172.17.0."},
        {"garbage\n", list, "172.17.0."},
        // Only loopback, or no interface at all: nothing to offer.
        {"", &only_lo, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        // The buffer starts as "x", so the empty expectations show that the function really
        // cleared it.
        char prefix[16] = "x";
        address_prefix_text(default_route_address((header + c.routes).c_str(), c.list), prefix,
                            sizeof prefix);
        EXPECT_STREQ(prefix, c.prefix) << c.routes;
    }
    char full[16];
    // "255.254.253." needs 13 bytes with its terminator. It fits in 16, but not in the 8-byte
    // buffer below, which is left empty instead of cut short.
    address_prefix_text(htonl(0xFFFEFDFCu), full, sizeof full);
    EXPECT_STREQ(full, "255.254.253.");
    char small[8] = "x";
    address_prefix_text(htonl(0xFFFEFDFCu), small, sizeof small);  // does not fit: empty
    EXPECT_STREQ(small, "");
}

TEST(RouteTable, UsableTargets) {
    EXPECT_FALSE(is_usable_target(0));
    EXPECT_FALSE(is_usable_target(0xFFFFFFFFu));
    EXPECT_TRUE(is_usable_target(0x0100000Au));
    uint32_t targets[64];
    // Reads the live interfaces, so the count may be anything, even zero. Only the usability of
    // each returned target is checked.
    int n = interface_targets(targets, 64);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(is_usable_target(targets[i]));
}
