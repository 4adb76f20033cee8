// The trust store fed by discovery: only certificates that pass the rules and match their
// announced id get in, and each only once.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "transport/tests/test_peer.h"
#include "transport/tls.h"
#include "transport/tls_internal.h"

namespace {

class TrustTest : public TransportTest {};

struct Announcement {
    std::string text;  // Base64 of the certificate
    std::string id;
};

// identity_b's certificate with another serial, signed again by identity_b's key: a distinct valid
// certificate, and so a distinct PeerId, for the price of one signature instead of a new key.
Announcement resigned_b(long serial) {
    X509Ptr cert(X509_dup(identity_b().cert.get()));
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_sign(cert.get(), identity_b().key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    char id[65] = {};
    sha256_hex(bytes.data(), bytes.size(), id);
    return {base64_of(bytes), id};
}

TEST_F(TrustTest, AGoodCertificateIsTrustedOnceAndTheSecondTimeChangesNothing) {
    std::string text = base64_of(identity_b().der);
    EXPECT_TRUE(trust_peer_cert(text.c_str(), identity_b().id.c_str()));
    EXPECT_EQ(trust_store_count(), 1);
    EXPECT_TRUE(trust_peer_cert(text.c_str(), identity_b().id.c_str()));
    EXPECT_EQ(trust_store_count(), 1);
    std::string line = "TLS_TRUST peer=" + identity_b().id.substr(0, 12) + " credential=refreshed";
    EXPECT_EQ(log_lines_with(line), 1);
    EXPECT_TRUE(trust_peer_cert(base64_of(identity_c().der).c_str(), identity_c().id.c_str()));
    EXPECT_EQ(trust_store_count(), 2);
}

struct RefusedCase {
    const char* name;
    std::string text;
    std::string id;
    bool logged;  // parsed far enough to log "rejected"
};

TEST_F(TrustTest, RefusedAnnouncements) {
    TestIdentity small = make_identity(KeyKind::kRsa1024);
    TestIdentity ec = make_identity(KeyKind::kEcP256);
    TestIdentity other = make_identity(KeyKind::kRsa2048);
    TestIdentity foreign = make_identity(KeyKind::kRsa2048, other.key.get());
    const std::string b64 = base64_of(identity_b().der);
    const std::string& bid = identity_b().id;
    std::string upper = bid;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));

    const RefusedCase cases[] = {
        {"id is not the fingerprint", b64, identity_c().id, true},
        {"1024-bit key", base64_of(small.der), small.id, true},
        {"EC key", base64_of(ec.der), ec.id, true},
        {"signed by another key", base64_of(foreign.der), foreign.id, true},
        {"the own certificate", base64_of(identity_a().der), identity_a().id, false},
        {"not base64", "!!!!", bid, false},
        {"empty text", "", bid, false},
        {"not a certificate", base64_of("hello, world"), bid, true},
        {"trailing bytes", base64_of(identity_b().der + "xx"), bid, true},
        {"id too short", b64, bid.substr(0, 63), false},
        {"id upper case", b64, upper, false},
        {"over 2048 bytes", base64_of(std::string(2049, 'x')), bid, false},
    };
    int expected_lines = 0;
    for (const auto& c : cases) {
        EXPECT_FALSE(trust_peer_cert(c.text.c_str(), c.id.c_str())) << c.name;
        if (c.logged) ++expected_lines;
        EXPECT_EQ(log_lines_with(" rejected"), expected_lines) << c.name;
    }
    EXPECT_FALSE(trust_peer_cert(nullptr, bid.c_str()));
    EXPECT_FALSE(trust_peer_cert(b64.c_str(), nullptr));
    EXPECT_EQ(trust_store_count(), 0);
}

// The store kept every certificate discovery announced, so announcements of one key under ever new
// serials grew the client's memory without bound.
TEST_F(TrustTest, TheStoreStopsAtItsCapByDroppingTheOldestId) {
    constexpr int kCap = 1024;  // the bound promised in tls.h
    constexpr int kOver = 8;
    std::vector<Announcement> sent;
    for (int i = 0; i < kCap + kOver; ++i) {
        sent.push_back(resigned_b(1000 + i));
        ASSERT_TRUE(trust_peer_cert(sent.back().text.c_str(), sent.back().id.c_str())) << i;
    }
    EXPECT_EQ(trust_store_count(), kCap);
    const int entered = log_lines_with("credential=refreshed");
    EXPECT_EQ(entered, kCap + kOver);

    // The newest and the oldest still kept are recognised: trusted without entering again.
    for (const Announcement* known : {&sent.back(), &sent[kOver]}) {
        EXPECT_TRUE(trust_peer_cert(known->text.c_str(), known->id.c_str()));
        EXPECT_EQ(log_lines_with("credential=refreshed"), entered);
    }
    // The first one left the store: it enters as new, in place of the next oldest.
    EXPECT_TRUE(trust_peer_cert(sent[0].text.c_str(), sent[0].id.c_str()));
    EXPECT_EQ(log_lines_with("credential=refreshed"), entered + 1);
    EXPECT_EQ(trust_store_count(), kCap);
}

TEST_F(TrustTest, NothingIsTrustedWithoutTheTlsState) {
    tls_shutdown();
    EXPECT_FALSE(trust_peer_cert(base64_of(identity_b().der).c_str(), identity_b().id.c_str()));
    EXPECT_EQ(trust_store_count(), 0);
}

// Rules on key and signature are remembered by PeerId; the expectation and the own id are not:
// a certificate that passed before is still refused where it is unexpected or our own, and one
// that failed keeps failing.
TEST_F(TrustTest, ACertificateCheckedBeforeIsCheckedAgainForWhoItIs) {
    const TestIdentity& b = identity_b();
    TestIdentity foreign = make_identity(KeyKind::kRsa2048, identity_c().key.get());
    char id[65];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(peer_cert_check(b.cert.get(), b.id.c_str(), nullptr, id));
        EXPECT_EQ(std::string(id), b.id);
        EXPECT_FALSE(peer_cert_check(b.cert.get(), identity_c().id.c_str(), nullptr, id));
        EXPECT_FALSE(peer_cert_check(b.cert.get(), nullptr, b.id.c_str(), id));
        EXPECT_FALSE(peer_cert_check(foreign.cert.get(), nullptr, nullptr, id));
    }
}

}  // namespace
