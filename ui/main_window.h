#pragma once
// The main window (object name "OrlixVure") and its tray icon. Closing the window hides it while
// a tray exists; "Exit completely" in the tray menu ends the client.

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

class MainWindow : public QWidget {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    int refreshCount() const { return refreshCount_; }

    // Where no tray exists a hidden window could not be found again from the desktop, so closing
    // it then exits instead. The probe answers whether a tray exists now; tests replace it.
    void setTrayProbe(std::function<bool()> probe) { trayProbe_ = std::move(probe); }

    // Longest balloon text in UTF-16 units; longer texts are cut.
    static constexpr int kBalloonTextMax = 256;

  public slots:
    // Shows the window (also from minimised or hidden) and brings it to the front.
    void restoreAndRaise();
    // Hides window and tray icon and asks the application to end (exitRequested).
    void exitCompletely();
    // Rebuilds what shows peers and messages; runs on the refresh event and every 2000 ms.
    void refresh();
    // Shows a status text as a tray balloon titled "ORLIX Deru".
    void showStatus(const QString& text);

  signals:
    void exitRequested();
    void settingsRequested();
    void refreshed();
    void statusShown(const QString& title, const QString& text);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildTray();

    QSystemTrayIcon* tray_ = nullptr;  // owned (child)
    QMenu* trayMenu_ = nullptr;        // owned
    QTimer refreshTimer_;
    std::function<bool()> trayProbe_;
    int refreshCount_ = 0;
    bool exiting_ = false;
};
