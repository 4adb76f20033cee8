#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "core/app_state.h"
#include "ui/app_icon.h"

namespace {

constexpr int kRefreshPeriodMs = 2000;

QString productTitle() {
    return QString::fromUtf8(kProductName);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("OrlixVure"));
    setWindowTitle(QStringLiteral("%1 %2").arg(productTitle(), QString::fromUtf8(kVersionText)));
    setWindowIcon(appIcon());
    setMinimumSize(760, 480);
    resize(1020, 700);

    // Stand-in for the contacts list and the conversation until those views exist.
    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(productTitle(), this);
    header->setObjectName(QStringLiteral("headerTitle"));
    auto* placeholder = new QLabel(tr("No conversation selected"), this);
    placeholder->setObjectName(QStringLiteral("chatPlaceholder"));
    placeholder->setAlignment(Qt::AlignCenter);
    layout->addWidget(header);
    layout->addWidget(placeholder, 1);

    trayProbe_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    buildTray();

    refreshTimer_.setInterval(kRefreshPeriodMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &MainWindow::refresh);
    refreshTimer_.start();
}

MainWindow::~MainWindow() {
    refreshTimer_.stop();
    delete tray_;  // before the menu it shows
    delete trayMenu_;
}

void MainWindow::buildTray() {
    trayMenu_ = new QMenu();
    QAction* open = trayMenu_->addAction(tr("Open ORLIX Deru"));
    QAction* settings = trayMenu_->addAction(tr("Settings"));
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction(tr("Exit completely"));
    connect(open, &QAction::triggered, this, &MainWindow::restoreAndRaise);
    connect(settings, &QAction::triggered, this, &MainWindow::settingsRequested);
    connect(exit, &QAction::triggered, this, &MainWindow::exitCompletely);

    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setToolTip(tr("ORLIX Deru - Receiving local messages"));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) restoreAndRaise();
    });
    connect(tray_, &QSystemTrayIcon::messageClicked, this, &MainWindow::restoreAndRaise);
    tray_->show();
}

void MainWindow::restoreAndRaise() {
    if (exiting_) return;
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::exitCompletely() {
    if (exiting_) return;
    exiting_ = true;
    refreshTimer_.stop();
    tray_->hide();
    hide();
    emit exitRequested();
}

void MainWindow::refresh() {
    ++refreshCount_;
    emit refreshed();
}

void MainWindow::showStatus(const QString& text) {
    QString shown = text.left(kBalloonTextMax);
    // Never leave half of a surrogate pair at the cut.
    if (shown.size() < text.size() && !shown.isEmpty() && shown.back().isHighSurrogate())
        shown.chop(1);
    const QString title = productTitle();
    tray_->showMessage(title, shown, QSystemTrayIcon::Information);
    emit statusShown(title, shown);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_) {
        event->accept();
        return;
    }
    if (trayProbe_ && trayProbe_()) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    exitCompletely();
}
