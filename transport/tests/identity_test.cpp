// The identity at start-up: container name, key store, certificate profile and the repair order
// of the local and backup certificate copies.

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/app_state.h"
#include "core/log.h"
#include "core/util.h"
#include "transport/keystore.h"
#include "transport/tests/test_peer.h"
#include "transport/tls.h"

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string utf16le(const std::u16string& text) {
    std::string out;
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string public_key_der(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

X509Ptr parse_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        data_ = root_.file("data");
        shared_ = root_.file("programdata");
        backup_folder_ = shared_ + "/OrlixVure";
        fs::create_directories(data_);
        fs::create_directories(shared_);
        copy_text(g_app.data_folder, sizeof g_app.data_folder, data_.c_str());
        setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
        setenv("PROGRAMDATA", shared_.c_str(), 1);
        write_bytes(root_.file("machine-id"), "0123abcd456789ef0123abcd456789ef\n");
        identity_set_machine_id_path(root_.file("machine-id").c_str());
        log_open(data_.c_str());
    }
    void TearDown() override {
        tls_shutdown();
        log_close();
        identity_set_machine_id_path(nullptr);
        unsetenv("PROGRAMDATA");
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string keys() { return root_.file("config") + "/ORLIX-Deru/keys"; }
    std::string local() { return data_ + "/identity.der"; }
    std::string backup() { return backup_folder_ + "/identity.der"; }
    // Runs tls_init and returns the PeerId ("" on failure); the state is released again.
    std::string start() {
        bool ok = tls_init();
        std::string id = ok ? g_app.own_id : "";
        tls_shutdown();
        return id;
    }
    int log_lines_with(const std::string& text) {
        std::istringstream s(read_bytes(data_ + "/debug.log"));
        std::string line;
        int n = 0;
        while (std::getline(s, line)) n += line.find(text) != std::string::npos;
        return n;
    }

    TempDir root_;
    std::string data_;
    std::string shared_;
    std::string backup_folder_;
};

TEST_F(IdentityTest, FirstStartMakesTheKeyTheCertificateAndTheContainerFile) {
    ASSERT_TRUE(tls_init());
    const std::string name = "ORLIX-Deru-0123abcd";
    EXPECT_EQ(read_bytes(backup_folder_ + "/container.txt"), utf16le(u"ORLIX-Deru-0123abcd"));

    const std::string key_path = keys() + "/" + name + ".pem";
    EXPECT_EQ(read_bytes(key_path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(mode_of(keys()), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
        EXPECT_EQ(read_bytes(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
    }

    std::string der = read_bytes(local());
    EXPECT_EQ(read_bytes(backup()), der);
    char id[65];
    sha256_hex(der.data(), der.size(), id);
    EXPECT_STREQ(g_app.own_id, id);

    X509Ptr cert = parse_der(der);
    ASSERT_TRUE(cert);
    char subject[128];
    char issuer[128];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer, sizeof issuer);
    EXPECT_STREQ(subject, "/CN=ORLIX Deru device");
    EXPECT_STREQ(issuer, "/CN=ORLIX Deru device");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
    tm from{};
    tm to{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &from), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &to), 1);
    EXPECT_EQ(timegm(&from), 1577836800);  // 2020-01-01 00:00:00 UTC
    EXPECT_EQ(timegm(&to), 2524521600);    // 2049-12-31 00:00:00 UTC
    // Our own rules must accept what we present.
    char checked[65];
    EXPECT_TRUE(peer_cert_check(cert.get(), id, nullptr, checked));

    EXPECT_TRUE(key_matches_cert(cert.get()));
    EXPECT_FALSE(key_matches_cert(identity_b().cert.get()));
    EXPECT_FALSE(key_matches_cert(nullptr));

    char text[1200];
    ASSERT_TRUE(own_cert_base64(text, sizeof text));
    EXPECT_EQ(std::string(text), base64_of(der));
    EXPECT_EQ(strchr(text, '\n'), nullptr);
    char small[16] = "untouched";
    EXPECT_FALSE(own_cert_base64(small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(own_cert_base64(nullptr, 1200));
    EXPECT_FALSE(own_cert_base64(small, 0));

    EXPECT_EQ(log_lines_with("TLS_INIT begin"), 1);
    EXPECT_EQ(log_lines_with("TLS_INIT client credential ready"), 1);
    EXPECT_EQ(log_lines_with("TLS_INIT server credential ready"), 1);
    tls_shutdown();
    EXPECT_FALSE(own_cert_base64(text, sizeof text));
}

TEST_F(IdentityTest, LaterStartsKeepThePeerIdThroughTheContainerFile) {
    std::string first = start();
    ASSERT_FALSE(first.empty());
    std::string container = read_bytes(backup_folder_ + "/container.txt");
    // The machine id no longer decides once the container file exists.
    write_bytes(root_.file("machine-id"), "ffffffff00000000\n");
    EXPECT_EQ(start(), first);
    EXPECT_EQ(read_bytes(backup_folder_ + "/container.txt"), container);
}

TEST_F(IdentityTest, TheCertificateCopiesAreRepairedInOrder) {
    std::string id = start();
    ASSERT_FALSE(id.empty());
    const std::string der = read_bytes(local());
    const std::string key_file = read_bytes(keys() + "/ORLIX-Deru-0123abcd.pem");
    const std::string foreign = identity_b().der;  // a certificate for another key

    struct Case {
        const char* name;
        const char* local;   // "keep", "delete", "foreign", "huge", "garbage"
        const char* backup;  // the same choices
        bool same_id;
        int local_mismatch;
        int backup_mismatch;
        bool backup_untouched;
    };
    const Case cases[] = {
        {"local lost", "delete", "keep", true, 0, 0, false},
        {"local damaged", "garbage", "keep", true, 0, 0, false},
        {"local oversized", "huge", "keep", true, 0, 0, false},
        {"local foreign", "foreign", "keep", true, 1, 0, false},
        {"both lost", "delete", "delete", false, 0, 0, false},
        {"both foreign", "foreign", "foreign", false, 1, 1, false},
        {"backup ignored while local fits", "keep", "garbage", true, 0, 0, true},
        {"backup lost while local fits", "keep", "delete", true, 0, 0, true},
    };
    auto apply = [&](const std::string& path, const std::string& how) {
        if (how == "delete") fs::remove(path);
        if (how == "garbage") write_bytes(path, "not a certificate");
        if (how == "huge") write_bytes(path, der + std::string(16385 - der.size(), '\0'));
        if (how == "foreign") write_bytes(path, foreign);
    };
    for (const Case& c : cases) {
        write_bytes(local(), der);
        write_bytes(backup(), der);
        apply(local(), c.local);
        apply(backup(), c.backup);
        std::string backup_before = fs::exists(backup()) ? read_bytes(backup()) : "(none)";
        int local_lines = log_lines_with("local certificate/key mismatch");
        int backup_lines = log_lines_with("backup certificate/key mismatch");

        std::string got = start();
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got == id, c.same_id) << c.name;
        std::string now_local = read_bytes(local());
        char local_id[65];
        sha256_hex(now_local.data(), now_local.size(), local_id);
        EXPECT_EQ(got, local_id) << c.name;
        X509Ptr cert = parse_der(now_local);
        ASSERT_TRUE(cert) << c.name;
        EXPECT_EQ(public_key_der(cert.get()), public_key_der(parse_der(der).get())) << c.name;
        if (c.backup_untouched) {
            std::string backup_after = fs::exists(backup()) ? read_bytes(backup()) : "(none)";
            EXPECT_EQ(backup_after, backup_before) << c.name;
        } else {
            EXPECT_EQ(read_bytes(backup()), now_local) << c.name;
        }
        EXPECT_EQ(log_lines_with("local certificate/key mismatch") - local_lines, c.local_mismatch)
            << c.name;
        EXPECT_EQ(log_lines_with("backup certificate/key mismatch") - backup_lines,
                  c.backup_mismatch)
            << c.name;
        // The key is the fixed point: never rewritten by a repair.
        EXPECT_EQ(read_bytes(keys() + "/ORLIX-Deru-0123abcd.pem"), key_file) << c.name;
    }
}

TEST_F(IdentityTest, TheSettingsOverrideWinsAndLeavesTheContainerFileAlone) {
    write_bytes(data_ + "/settings.ini", "[identity]\ncontainer=Workstation-7\n");
    ASSERT_FALSE(start().empty());
    EXPECT_TRUE(fs::exists(keys() + "/Workstation-7.pem"));
    EXPECT_FALSE(fs::exists(backup_folder_ + "/container.txt"));

    write_bytes(backup_folder_ + "/container.txt", utf16le(u"ORLIX-Deru-fromfile"));
    write_bytes(data_ + "/settings.ini", "[identity]\ncontainer=../../escape\n");
    ASSERT_FALSE(start().empty());
    EXPECT_EQ(read_bytes(backup_folder_ + "/container.txt"), utf16le(u"ORLIX-Deru-fromfile"));
    EXPECT_FALSE(fs::exists(root_.file("config") + "/escape.pem"));
    EXPECT_FALSE(fs::exists(root_.file("escape.pem")));
    char path[kPathCap];
    ASSERT_TRUE(keystore_key_path("../../escape", path, sizeof path));
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(keys()));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(IdentityTest, AContainerFileIsReadAsUtf16) {
    fs::create_directories(backup_folder_);
    write_bytes(backup_folder_ + "/container.txt", utf16le(u"ORLIX-Deru-Büro\u20ac"));
    ASSERT_FALSE(start().empty());
    char path[kPathCap];
    ASSERT_TRUE(keystore_key_path("ORLIX-Deru-B\xc3\xbcro\xe2\x82\xac", path, sizeof path));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(IdentityTest, WithoutAMachineIdTheNameIsARandomGuid) {
    identity_set_machine_id_path(root_.file("no-such-file").c_str());
    ASSERT_FALSE(start().empty());
    std::string container = read_bytes(backup_folder_ + "/container.txt");
    ASSERT_EQ(container.size(), 2 * (11 + 36));
    std::string name;
    for (size_t i = 0; i < container.size(); i += 2) name.push_back(container[i]);
    EXPECT_EQ(name.rfind("ORLIX-Deru-", 0), 0u);
    EXPECT_TRUE(is_guid_text(name.c_str() + 11));
    EXPECT_TRUE(fs::exists(keys() + "/" + name + ".pem"));
}

TEST_F(IdentityTest, WithoutProgramDataTheDataFolderHoldsBothCopiesAndDeletingItKeepsTheKey) {
    unsetenv("PROGRAMDATA");
    ASSERT_TRUE(tls_init());
    X509Ptr first = parse_der(read_bytes(local()));
    tls_shutdown();
    EXPECT_TRUE(fs::exists(data_ + "/container.txt"));
    EXPECT_FALSE(fs::exists(backup_folder_));

    setenv("PROGRAMDATA", "", 1);  // empty counts as unset
    fs::remove_all(data_);
    fs::create_directories(data_);
    log_open(data_.c_str());
    ASSERT_TRUE(tls_init());
    X509Ptr second = parse_der(read_bytes(local()));
    ASSERT_TRUE(first && second);
    EXPECT_NE(read_bytes(local()), std::string());
    EXPECT_EQ(public_key_der(second.get()), public_key_der(first.get()));
    EXPECT_FALSE(fs::exists(backup_folder_));
}

TEST_F(IdentityTest, AnUnreadableKeyFailsTheStartAndIsLeftAsItIs) {
    fs::create_directories(keys());
    const std::string key_path = keys() + "/ORLIX-Deru-0123abcd.pem";
    write_bytes(key_path, "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    EXPECT_FALSE(tls_init());
    EXPECT_EQ(log_lines_with("IDENTITY_ERROR win32="), 1);
    EXPECT_EQ(read_bytes(key_path),
              "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    char text[1200];
    EXPECT_FALSE(own_cert_base64(text, sizeof text));
    EXPECT_FALSE(trust_peer_cert(base64_of(identity_b().der).c_str(), identity_b().id.c_str()));
    EXPECT_FALSE(fs::exists(local()));
    tls_shutdown();
    tls_shutdown();
}

}  // namespace
