#pragma once
// The settings window (object name "OrlixSettings"): device name, camera and resolution, frame
// and bit rate, start at sign-in, colour theme and the desktop-sharing option, saved together by
// "Save"; and actions that take effect at once: choosing (and cropping) or removing the own
// photo, adding a contact by address, opening the data folder and the connection help. At most one
// exists, owned by the main window. Main thread only.

#include <QDialog>
#include <QString>

#include "ui/ui_hooks.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class SettingsWindow : public QDialog {
    Q_OBJECT

  public:
    // Fills every control from the settings, the camera lists and the autostart entry. Deletes
    // itself when closed.
    explicit SettingsWindow(QWidget* main_window);

    // The controls, for the window's tests.
    QLineEdit* nameEdit() const { return name_; }
    QComboBox* cameraList() const { return camera_; }
    QComboBox* resolutionList() const { return resolution_; }
    QLineEdit* fpsEdit() const { return fps_; }
    QLineEdit* bitrateEdit() const { return bitrate_; }
    QCheckBox* autostartBox() const { return autostart_; }
    QComboBox* themeList() const { return theme_; }
    QPushButton* choosePhotoButton() const { return choosePhoto_; }
    QPushButton* removePhotoButton() const { return removePhoto_; }
    QLineEdit* addressEdit() const { return address_; }
    QPushButton* findButton() const { return find_; }
    QCheckBox* minimizeBox() const { return minimize_; }
    QPushButton* dataFolderButton() const { return dataFolder_; }
    QPushButton* connectionHelpButton() const { return connectionHelp_; }
    QPushButton* saveButton() const { return save_; }

  public slots:
    // Decodes the picture at path and opens the crop window over this one; a picture that cannot
    // be decoded says "Could not open that image." instead.
    void cropPhoto(const QString& path);

  private slots:
    void choosePhoto();
    void removePhoto();
    void findAddress();
    void openDataFolder();
    void save();
    void fillResolutions(int camera);

  private:
    QLineEdit* name_ = nullptr;
    QComboBox* camera_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QLineEdit* fps_ = nullptr;
    QLineEdit* bitrate_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QComboBox* theme_ = nullptr;
    QPushButton* choosePhoto_ = nullptr;
    QPushButton* removePhoto_ = nullptr;
    QLineEdit* address_ = nullptr;
    QPushButton* find_ = nullptr;
    QCheckBox* minimize_ = nullptr;
    QPushButton* dataFolder_ = nullptr;
    QPushButton* connectionHelp_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The ui_hooks().open_settings entry: raises the open settings window, or opens one owned by
// main_window; with SettingsPart::kAddByAddress the address field takes the focus, the cursor
// after the prefix.
void open_settings_window(QWidget* main_window, SettingsPart part = SettingsPart::kFirst);

// The open settings window, or null.
SettingsWindow* settings_window();
