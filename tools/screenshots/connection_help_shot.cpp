// Paints "Connection help" into two PNGs, for the documentation, from facts as the doctor
// gathers them on a home network:
//   QT_QPA_PLATFORM=offscreen build/test/tools/screenshots/connection_help_shot docs
// connection-help.png: one contact heard whose port does not answer, one on another subnet and
// one gone for a while; connection-help-quiet.png: a first run on a network that drops broadcast.

#include <arpa/inet.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <string>

#include "core/testing/fakes.h"
#include "core/util.h"
#include "core/workers.h"
#include "dialogs/connection_help.h"
#include "ui/theme.h"

namespace {

// Milliseconds per second: tick_ms and every time in the facts count milliseconds.
constexpr uint64_t kSec = 1000;

// Returns the address in network byte order, as inet_pton stores it.
uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// listening_for is subtracted from now, so home(3600 * kSec) means listening began an hour before
// now_ms.
DoctorFacts home(uint64_t listening_for) {
    DoctorFacts f;
    f.now_ms = tick_ms();
    f.client_running = true;
    f.listening_since_ms = f.now_ms - listening_for;
    DoctorInterface wlan{};
    copy_text(wlan.name, sizeof wlan.name, "wlan0");
    wlan.address = ip("192.168.1.23");
    wlan.netmask = ip("255.255.255.0");
    wlan.announced = true;
    f.interfaces.push_back(wlan);
    DoctorInterface docker{};
    copy_text(docker.name, sizeof docker.name, "docker0");
    docker.address = ip("172.17.0.1");
    docker.netmask = ip("255.255.0.0");
    docker.announced = false;
    f.interfaces.push_back(docker);
    f.udp = {true, 45872, PortOwner::kUs, ""};
    f.tcp = {false, 45871, PortOwner::kUs, ""};
    return f;
}

// Every time is given as an age before f.now_ms. A broadcast_ago of 0 stores 0 rather than now,
// and a contact counts as online only if heard less than 16 s ago, so heard_ago = 540 * kSec gives
// an offline contact.
DoctorContact contact(const DoctorFacts& f, int n, const char* name, const char* address,
                      uint64_t heard_ago, uint64_t broadcast_ago, ProbeResult probe) {
    DoctorContact c{};
    copy_text(c.id, sizeof c.id, test_peer_id(n).c_str());
    copy_text(c.name, sizeof c.name, name);
    copy_text(c.ip, sizeof c.ip, address);
    c.was_heard = true;
    copy_text(c.heard.interface_name, sizeof c.heard.interface_name, "wlan0");
    c.heard.last_heard_ms = f.now_ms - heard_ago;
    c.heard.last_broadcast_ms = broadcast_ago ? f.now_ms - broadcast_ago : 0;
    c.last_seen_ms = c.heard.last_heard_ms;
    c.online = heard_ago < 16 * kSec;
    c.probe = probe;
    return c;
}

// The facts for the first picture: an hour of listening, recent traffic on the first interface and
// three contacts whose probes have three different results.
void troubled(DoctorFacts* f) {
    *f = home(3600 * kSec);
    f->interfaces[0].datagrams_minute = 31;
    f->interfaces[0].peers_minute = 3;
    f->interfaces[0].last_peer_ms = f->now_ms - 2 * kSec;
    f->contacts.push_back(contact(*f, 1, "Maya Lindqvist", "192.168.1.41", 2 * kSec, 2 * kSec,
                                  ProbeResult::kTimedOut));
    f->contacts.push_back(
        contact(*f, 2, "Jonas Berg", "10.1.2.7", 3 * kSec, 0, ProbeResult::kAccepted));
    f->contacts.back().online = true;
    f->contacts.push_back(contact(*f, 3, "Ana Sousa", "192.168.1.52", 540 * kSec, 540 * kSec,
                                  ProbeResult::kNotTried));
}

// Only the base facts, after five minutes of listening: no contacts and no traffic figures.
void quiet(DoctorFacts* f) {
    *f = home(300 * kSec);
}

// The gatherer is set before the dialog opens. Events are then pumped in 20 ms slices with 5 ms
// sleeps until checking ends or 5000 ms pass, and five more passes let the result paint. A check
// still running or a failed save returns false.
bool shoot(ConnectionHelp::Gatherer gatherer, const QString& path) {
    ConnectionHelp::setGatherer(gatherer);
    open_connection_help(nullptr);
    ConnectionHelp* help = connection_help();
    QElapsedTimer clock;
    clock.start();
    while (help->checking() && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const bool ok = !help->checking() && help->grab().save(path, "PNG");
    std::printf("%s\n", path.toLocal8Bit().constData());
    // The dialog is deleted after each shot, whatever the outcome.
    delete help;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: connection_help_shot OUT-FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    TempDir dir;
    // State is set up in a temporary folder, under a test peer id and a device name.
    app_state_init_in(dir, test_peer_id(100).c_str(), "Studio desk");
    theme_init();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // && short-circuits here, so the quiet picture is skipped when the first one fails.
    const bool ok = shoot(troubled, folder + QStringLiteral("/connection-help.png")) &&
                    shoot(quiet, folder + QStringLiteral("/connection-help-quiet.png"));
    // Called before main returns, while the application and the temporary folder still exist.
    workers_wait_idle(5000);
    return ok ? 0 : 1;
}
