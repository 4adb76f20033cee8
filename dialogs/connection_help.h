#pragma once
// "Connection help" (object name "OrlixConnectionHelp"): why others are not found or not reached.
// It shows the connection doctor's facts (protocol/doctor.h) — each interface with its address,
// subnet, whether we announce there and what was heard on it; who holds our two ports; the
// contacts that are not online or do not accept a connection — and the diagnoses with their
// fixes, all as selectable text so that a command can be copied. "Refresh" gathers again.
//
// The facts are gathered on a worker (the connect tests take seconds) and arrive as a
// ConnectionFactsEvent; the window never waits for them and never takes the application lock. At
// most one is open, owned by the main window. Main thread.

#include <QDialog>
#include <QEvent>
#include <vector>

#include "protocol/doctor.h"

class QLabel;
class QPushButton;
class QTextBrowser;

// One gathering's result, posted to the window that asked for it.
class ConnectionFactsEvent : public QEvent {
  public:
    static QEvent::Type eventType();
    ConnectionFactsEvent(uint64_t round, DoctorFacts facts, std::vector<Diagnosis> diagnoses);
    uint64_t round;
    DoctorFacts facts;
    std::vector<Diagnosis> diagnoses;
};

class ConnectionHelp : public QDialog {
    Q_OBJECT

  public:
    // Starts the first gathering. Deletes itself when closed.
    explicit ConnectionHelp(QWidget* owner);
    ~ConnectionHelp() override;

    // What fills the facts, on the worker; tests and the screenshot tool replace it (null: the
    // live gathering with the connect tests).
    using Gatherer = void (*)(DoctorFacts* facts);
    static void setGatherer(Gatherer gatherer);

    QTextBrowser* report() const { return report_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* refreshButton() const { return refresh_; }
    // Whether a gathering is under way.
    bool checking() const { return checking_; }

    // Starts a gathering unless one is under way.
    void refresh();

  protected:
    bool event(QEvent* event) override;

  private:
    void showFacts(const DoctorFacts& facts, const std::vector<Diagnosis>& diagnoses);

    QLabel* status_ = nullptr;
    QTextBrowser* report_ = nullptr;
    QPushButton* refresh_ = nullptr;
    bool checking_ = false;
    uint64_t round_ = 0;
};

// The ui_hooks().open_connection_help entry and the settings window's button: raises the open
// window, or opens one owned by owner.
void open_connection_help(QWidget* owner);
// The open window, or null.
ConnectionHelp* connection_help();
