// The subnet sweep's targets and its timing.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/sweep.h"

namespace {

// Gives the address in network byte order, the same order in which sweep_targets takes and returns
// addresses.
uint32_t ip(const char* text) {
    return inet_addr(text);
}

SubnetAddress sub(const char* addr, int prefix) {
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24,
    // ~0u << 8 is 0xFFFFFF00, which is then turned to network order like the address.
    uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return SubnetAddress{ip(addr), htonl(mask)};
}

// Prints a network-order address in dotted form, so that expectations read as addresses and not as
// integers.
std::string text_of(uint32_t addr) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{addr};
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

}  // namespace

TEST(SweepTest, Targets) {
    struct Case {
        const char* what;
        std::vector<SubnetAddress> addrs;
        int count;
        const char* first;  // "" when count is 0
        const char* last;
    };
    const Case cases[] = {
        {"/24 without network, broadcast and us",
         {sub("192.168.1.20", 24)},
         253,
         "192.168.1.1",
         "192.168.1.254"},
        {"/22 is the largest swept", {sub("10.0.5.9", 22)}, 1021, "10.0.4.1", "10.0.7.254"},
        {"/21 is refused", {sub("10.0.5.9", 21)}, 0, "", ""},
        {"/30 leaves the one other host", {sub("10.9.9.1", 30)}, 1, "10.9.9.2", "10.9.9.2"},
        {"/31 has no network or broadcast address",
         {sub("10.9.9.0", 31)},
         1,
         "10.9.9.1",
         "10.9.9.1"},
        {"/32 has nobody else", {sub("10.9.9.7", 32)}, 0, "", ""},
        {"two addresses in one /24: both left out, the rest once",
         {sub("192.168.1.20", 24), sub("192.168.1.30", 24)},
         252,
         "192.168.1.1",
         "192.168.1.254"},
        {"two subnets, one too large: only the small one, ascending",
         {sub("172.16.0.1", 16), sub("10.1.2.3", 29)},
         5,
         "10.1.2.1",
         "10.1.2.6"},
        {"two subnets joined in order",
         {sub("10.1.3.2", 30), sub("10.1.2.2", 30)},
         2,
         "10.1.2.1",
         "10.1.3.1"},
        {"a /23 around a /24 of ours",
         {sub("10.2.0.5", 24), sub("10.2.1.5", 23)},
         508,
         "10.2.0.1",
         "10.2.1.254"},
    };
    // One buffer of the largest size is reused by every case, so each case relies on the returned
    // count and not on what the buffer held before.
    std::vector<uint32_t> out(kSweepTargetMax);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int n = sweep_targets(c.addrs.data(), static_cast<int>(c.addrs.size()), out.data(),
                              kSweepTargetMax);
        // ASSERT stops this case on a wrong count, so the indexing of out[n - 1] below never reads
        // past what was written.
        ASSERT_EQ(n, c.count);
        if (n == 0) continue;
        EXPECT_EQ(text_of(out[0]), c.first);
        EXPECT_EQ(text_of(out[n - 1]), c.last);
        // A strictly rising order in host byte order also proves that no target appears twice,
        // even where subnets overlap.
        for (int i = 1; i < n; ++i) ASSERT_LT(ntohl(out[i - 1]), ntohl(out[i]));
        for (const SubnetAddress& own : c.addrs) {
            // None of our own addresses may be a target, in any of the subnets given.
            for (int i = 0; i < n; ++i) ASSERT_NE(out[i], own.addr);
        }
    }
    // The two-subnet case above: exactly the other host of each /30.
    SubnetAddress two[] = {sub("10.1.3.2", 30), sub("10.1.2.2", 30)};
    ASSERT_EQ(sweep_targets(two, 2, out.data(), kSweepTargetMax), 2);
    EXPECT_EQ(text_of(out[1]), "10.1.3.1");
    // A short buffer is filled and not overrun.
    SubnetAddress one[] = {sub("192.168.1.20", 24)};
    EXPECT_EQ(sweep_targets(one, 1, out.data(), 10), 10);
    EXPECT_EQ(text_of(out[9]), "192.168.1.10");
}

TEST(SweepTest, Due) {
    const uint64_t t = 1'000'000;  // when the interface was first listed
    struct Case {
        const char* what;
        uint64_t now, broadcast, swept;
        bool due;
    };
    const Case cases[] = {
        {"no broadcast heard, just started", t + 29'999, 0, 0, false},
        {"no broadcast since start-up for 30 s", t + 30'000, 0, 0, true},
        {"broadcast before we watched: counts from start-up", t + 29'000, t - 5'000, 0, false},
        {"broadcast heard 10 s ago", t + 100'000, t + 90'000, 0, false},
        {"broadcast heard 30 s ago", t + 120'000, t + 90'000, 0, true},
        {"swept 59 s ago", t + 120'000, 0, t + 61'000, false},
        {"swept a minute ago", t + 121'000, 0, t + 61'000, true},
        {"broadcast heard after the sweep", t + 150'000, t + 140'000, t + 61'000, false},
        {"still no broadcast: once a minute", t + 181'000, 0, t + 121'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are now, the time the interface was first listed, the last broadcast heard
        // and the last sweep, all in milliseconds. For example, a broadcast at t + 90'000 checked
        // at t + 120'000 has been quiet for 30 s and is due. A sweep at t + 61'000 checked at t +
        // 121'000 is a minute old and is due.
        EXPECT_EQ(sweep_due(c.now, t, c.broadcast, c.swept), c.due);
    }
}
