/*
 * Runs the connection checks on a worker thread and shows their results in a single dialog as
 * HTML. refresh numbers each gathering in a global round and hands a GatherJob to spawn_worker.
 * The worker gathers facts, diagnoses them and posts a ConnectionFactsEvent to g_target under
 * g_target_mutex, which the destructor clears under the same mutex. event() applies only the round
 * the window is waiting for, and showFacts rebuilds the whole report from the facts.
 */
#include "dialogs/connection_help.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QTime>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/limits.h"
#include "core/workers.h"
#include "ui/theme.h"

namespace {

QPointer<ConnectionHelp> g_window;
// Null means doctor_gather is used; each refresh reads it, so a change applies only to later
// gatherings.
std::atomic<ConnectionHelp::Gatherer> g_gatherer{nullptr};
// The counter is shared by all windows, so a new window never waits for a round that a closed one
// started.
std::atomic<uint64_t> g_rounds{0};

// The window a finished gathering is posted to: cleared (under the mutex) before the window is
// destroyed, so that a worker never posts to a window that is gone.
std::mutex g_target_mutex;
ConnectionHelp* g_target = nullptr;

// Made by refresh; once spawn_worker accepts it, the worker owns it.
struct GatherJob {
    uint64_t round;
    ConnectionHelp::Gatherer gather;
};

void gather_job(void* arg) {
    // Frees the job on every path out of the worker.
    std::unique_ptr<GatherJob> job(static_cast<GatherJob*>(arg));
    DoctorFacts facts;
    if (job->gather)
        job->gather(&facts);
    else
        doctor_gather(&facts, true, true);
    std::vector<Diagnosis> diagnoses = doctor_diagnose(facts);
    // Holding the lock while posting means the destructor cannot finish between the check and the
    // post; the posted event is then owned by Qt's event queue.
    std::lock_guard<std::mutex> g(g_target_mutex);
    if (g_target) {
        QCoreApplication::postEvent(
            g_target, new ConnectionFactsEvent(job->round, std::move(facts), std::move(diagnoses)));
    }
}

QString esc(const char* text) {
    return QString::fromUtf8(text).toHtmlEscaped();
}

// A diagnosis as HTML: the commands between backticks in a fixed-width face.
QString diagnosis_html(const std::string& text) {
    // Text inside backticks lands at odd indices: "run `ip a` now" splits into "run ", "ip a" and
    // " now", and the middle part becomes code.
    const QStringList parts = QString::fromStdString(text).split(QLatin1Char('`'));
    QString html;
    for (int i = 0; i < parts.size(); ++i) {
        const QString piece = parts[i].toHtmlEscaped();
        html += i % 2 ? QStringLiteral("<code>%1</code>").arg(piece) : piece;
    }
    return html;
}

QString seconds_ago(uint64_t now, uint64_t then) {
    // tick_ms never returns 0, so 0 here means never heard.
    if (then == 0) return QStringLiteral("never");
    // A then later than now gives 0 instead of wrapping the unsigned difference.
    const uint64_t ms = now > then ? now - then : 0;
    return QString::fromStdString(doctor_duration_text(ms)) + QStringLiteral(" ago");
}

QString dotted(uint32_t address) {
    in_addr a{address};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

QString port_html(const DoctorPort& p) {
    const QString name = QStringLiteral("%1 port %2").arg(p.udp ? "UDP" : "TCP").arg(p.port);
    // A port held by another program shows that program's name, or the unknown-program text when
    // the name is empty.
    switch (p.owner) {
        case PortOwner::kUs:
            return QStringLiteral("%1: open by %2").arg(name, esc(kProductName));
        case PortOwner::kFree:
            return QStringLiteral("%1: not open — networking did not start").arg(name);
        case PortOwner::kOther:
            break;
    }
    return QStringLiteral("%1: used by %2")
        .arg(name, p.program[0] ? esc(p.program) : esc(kDoctorUnknownProgram));
}

// A table row of cells (already HTML); header rows in the panel colour.
QString row(const QStringList& cells, bool header, const QColor& panel) {
    // Cells are inserted as given, so callers escape their text first.
    QString html = header ? QStringLiteral("<tr style=\"background:%1\">").arg(panel.name())
                          : QStringLiteral("<tr>");
    for (const QString& c : cells)
        html +=
            (header ? QStringLiteral("<th align=\"left\">%1</th>") : QStringLiteral("<td>%1</td>"))
                .arg(c);
    return html + QStringLiteral("</tr>");
}

}  // namespace

QEvent::Type ConnectionFactsEvent::eventType() {
    // Registered once on first use; later calls return the same type.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

ConnectionFactsEvent::ConnectionFactsEvent(uint64_t r, DoctorFacts f, std::vector<Diagnosis> d)
    : QEvent(eventType()), round(r), facts(std::move(f)), diagnoses(std::move(d)) {}

void ConnectionHelp::setGatherer(Gatherer gatherer) {
    g_gatherer = gatherer;
}

ConnectionHelp::ConnectionHelp(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("OrlixConnectionHelp"));
    setWindowTitle(QStringLiteral("%1 - Connection help").arg(QString::fromUtf8(kProductName)));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(normal_font());

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setTextFormat(Qt::PlainText);
    report_ = new QTextBrowser(this);
    report_->setObjectName(QStringLiteral("report"));
    report_->setOpenLinks(false);
    report_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    report_->document()->setDefaultStyleSheet(
        QStringLiteral("h3 { color: %1; margin-top: 14px; } td, th { padding: 3px 10px 3px 4px; "
                       "white-space: nowrap; } code { background: %2; white-space: nowrap; }")
            .arg(current_palette()[kColourAccent].name(), current_palette()[kColourPill].name()));
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(refresh_, &QPushButton::clicked, this, &ConnectionHelp::refresh);
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(status_, 1);
    buttons->addWidget(refresh_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(12);
    layout->addWidget(report_, 1);
    layout->addLayout(buttons);
    resize(900, 640);

    {
        std::lock_guard<std::mutex> g(g_target_mutex);
        // Set before the first refresh so that its gathering can post here.
        g_target = this;
    }
    refresh();
}

ConnectionHelp::~ConnectionHelp() {
    std::lock_guard<std::mutex> g(g_target_mutex);
    // Cleared only when this window is still the target.
    if (g_target == this) g_target = nullptr;
}

void ConnectionHelp::refresh() {
    // A window runs one gathering at a time; the disabled Refresh button shows this.
    if (checking_) return;
    // The worker owns the job once it started: the round is kept before.
    const uint64_t round = ++g_rounds;
    auto* job = new GatherJob{round, g_gatherer.load()};
    if (!spawn_worker(gather_job, job)) {
        // A refused start leaves the job with this window, which deletes it.
        delete job;
        status_->setText(QStringLiteral("The checks could not start; try again."));
        return;
    }
    round_ = round;
    checking_ = true;
    refresh_->setEnabled(false);
    status_->setText(QStringLiteral("Checking… (a connection test takes up to %1 seconds)")
                         .arg(kDoctorConnectMs / 1000));
}

bool ConnectionHelp::event(QEvent* e) {
    // Every other event goes to QDialog as usual.
    if (e->type() != ConnectionFactsEvent::eventType()) return QDialog::event(e);
    auto* facts = static_cast<ConnectionFactsEvent*>(e);
    // A gathering of an earlier window (closed meanwhile) carries another round.
    if (facts->round == round_ && checking_) {
        checking_ = false;
        refresh_->setEnabled(true);
        status_->setText(QStringLiteral("Checked at %1")
                             .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
        showFacts(facts->facts, facts->diagnoses);
    }
    // A stale gathering is still consumed, just not shown.
    return true;
}

void ConnectionHelp::showFacts(const DoctorFacts& f, const std::vector<Diagnosis>& diagnoses) {
    const QColor panel = current_palette()[kColourPanel];
    QString html = QStringLiteral("<h3>What to do</h3>");
    if (diagnoses.empty()) {
        html +=
            QStringLiteral(
                "<p>No problem found. Others appear in the list when they run %1 on this network; "
                "someone on another network can be added with Add by IPv4 in the settings.</p>")
                .arg(esc(kProductName));
    } else {
        html += QStringLiteral("<ul>");
        for (const Diagnosis& d : diagnoses)
            html += QStringLiteral("<li>%1</li>").arg(diagnosis_html(d.text));
        html += QStringLiteral("</ul>");
    }

    html += QStringLiteral("<h3>Networks</h3>");
    if (f.interfaces.empty()) {
        html += QStringLiteral("<p>This computer has no IPv4 network.</p>");
    } else {
        html += QStringLiteral("<table cellspacing=\"0\">");
        html += row({QStringLiteral("Interface"), QStringLiteral("Address"),
                     QStringLiteral("Subnet"), QStringLiteral("Announced"),
                     QStringLiteral("Heard (last minute)"), QStringLiteral("Last heard")},
                    true, panel);
        for (const DoctorInterface& i : f.interfaces) {
            html += row({esc(i.name), dotted(i.address),
                         QString::fromStdString(subnet_text(i.address, i.netmask)),
                         i.announced ? QStringLiteral("yes") : QStringLiteral("no"),
                         QStringLiteral("%1 datagrams, %2 peers")
                             .arg(i.datagrams_minute)
                             .arg(i.peers_minute),
                         seconds_ago(f.now_ms, i.last_peer_ms)},
                        false, panel);
        }
        html += QStringLiteral("</table>");
    }

    html += QStringLiteral("<h3>Ports</h3><p>%1<br>%2</p>").arg(port_html(f.udp), port_html(f.tcp));

    html += QStringLiteral("<h3>Contacts not online or not reached</h3>");
    QString rows;
    for (const DoctorContact& c : f.contacts) {
        if (!doctor_contact_listed(c)) continue;
        // Only contacts that doctor_contact_listed accepts get a row; one never heard shows
        // "never".
        rows += row(
            {esc(c.name), esc(c.ip), seconds_ago(f.now_ms, c.was_heard ? c.heard.last_heard_ms : 0),
             c.heard.interface_name[0] ? esc(c.heard.interface_name) : QStringLiteral("—"),
             QString::fromLatin1(probe_result_text(c.probe))},
            false, panel);
    }
    if (rows.isEmpty()) {
        html += QStringLiteral("<p>None.</p>");
    } else {
        html +=
            QStringLiteral("<table cellspacing=\"0\">") +
            row({QStringLiteral("Name"), QStringLiteral("Address"), QStringLiteral("Last heard"),
                 QStringLiteral("Interface"), QStringLiteral("Connection test")},
                true, panel) +
            rows + QStringLiteral("</table>");
    }
    // Replaces the whole report each time.
    report_->setHtml(html);
}

void open_connection_help(QWidget* owner) {
    // A second request brings the open window to the front instead of making another.
    if (g_window) {
        g_window->show();
        g_window->raise();
        g_window->activateWindow();
        return;
    }
    g_window = new ConnectionHelp(owner);
    g_window->show();
}

// Null when no window is open.
ConnectionHelp* connection_help() {
    return g_window.data();
}
