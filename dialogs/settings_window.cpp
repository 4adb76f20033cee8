#include "dialogs/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <cstdint>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/limits.h"
#include "core/util.h"
#include "dialogs/autostart.h"
#include "dialogs/connection_help.h"
#include "dialogs/crop_window.h"
#include "dialogs/message_box.h"
#include "files/image_codec.h"
#include "files/profile_photo.h"
#include "media/camera.h"
#include "protocol/netif.h"
#include "protocol/requests.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "ui/apply_theme.h"
#include "ui/theme.h"

namespace {

QPointer<SettingsWindow> g_settings;

// Frame rate and bit rate fields: what is typed is read as a whole unsigned decimal number
// (leading and trailing blanks allowed); empty, anything else, or a number that does not fit
// 32 bits reads as 0, which stands for the default.
constexpr int kNumberFieldChars = 39;
constexpr uint32_t kDefaultFps = 15;
constexpr uint32_t kDefaultKbps = 4000;
// The display name field is read up to this many UTF-16 units.
constexpr int kNameUnits = 79;
// The address field is read up to this many characters, and sent on if its UTF-8 fits 64 bytes.
constexpr int kAddressChars = 63;
constexpr int kAddressBytes = 64;

uint32_t field_number(const QLineEdit* edit) {
    bool ok = false;
    const uint value = edit->text().left(kNumberFieldChars).trimmed().toUInt(&ok, 10);
    return ok ? value : 0;
}

QLabel* add_label(QWidget* parent, const QString& text, const QRect& geometry,
                  Qt::Alignment alignment = Qt::AlignLeft) {
    auto* label = create_child(new QLabel(text, parent), geometry);
    label->setAlignment(alignment | Qt::AlignTop);
    return label;
}

QLineEdit* add_number_edit(QWidget* parent, int value, const QRect& geometry) {
    auto* edit = create_child(new QLineEdit(QString::number(value), parent), geometry);
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

}  // namespace

SettingsWindow::SettingsWindow(QWidget* main_window) : QDialog(main_window) {
    setObjectName(QStringLiteral("OrlixSettings"));
    setWindowTitle(QStringLiteral("%1 - Settings").arg(QString::fromUtf8(kProductName)));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(500, 595);

    char name[256];  // the display name as stored: 255 bytes at most
    own_profile_copy(name, sizeof name, nullptr, 0);
    Settings settings;
    settings_copy(&settings);

    add_label(this, QStringLiteral("Device name"), QRect(20, 20, 170, 26));
    name_ = create_child(new QLineEdit(QString::fromUtf8(name), this), QRect(195, 17, 270, 27));

    add_label(this, QStringLiteral("Camera"), QRect(20, 63, 170, 26));
    camera_ = create_child(new QComboBox(this), QRect(195, 60, 270, 27));
    int32_t selected = 0;
    const std::vector<std::string> cameras = fill_camera_list(&selected);
    for (size_t i = 0; i < cameras.size(); ++i)
        camera_->addItem(QString::fromUtf8(cameras[i].c_str()), static_cast<int>(i));
    if (cameras.empty()) {
        // The one entry carries no camera number: saving keeps the stored one, so a camera that
        // is only unplugged now is still chosen when it is back.
        camera_->addItem(QStringLiteral("No camera"));
        camera_->setEnabled(false);
    } else {
        camera_->setCurrentIndex(selected);
    }

    add_label(this, QStringLiteral("Resolution"), QRect(20, 106, 170, 26));
    resolution_ = create_child(new QComboBox(this), QRect(195, 103, 270, 27));
    fillResolutions(cameras.empty() ? settings.camera : camera_->currentIndex());
    connect(camera_, &QComboBox::currentIndexChanged, this, &SettingsWindow::fillResolutions);

    add_label(this, QStringLiteral("Target FPS (1-60)"), QRect(20, 149, 170, 26));
    fps_ = add_number_edit(this, settings.fps, QRect(195, 146, 100, 27));
    add_label(this, QStringLiteral("Bitrate (kbit/s)"), QRect(20, 192, 170, 26));
    bitrate_ = add_number_edit(this, settings.bitrate / 1000, QRect(195, 189, 100, 27));

    autostart_ = create_child(new QCheckBox(QStringLiteral("Start when I sign in"), this),
                              QRect(245, 232, 225, 27));
    char program[kPathCap];
    autostart_->setChecked(autostart_program_path(program, sizeof program) &&
                           autostart_is_enabled(program));

    add_label(this, QStringLiteral("Color theme"), QRect(20, 275, 170, 26));
    theme_ = create_child(new QComboBox(this), QRect(195, 272, 190, 27));
    theme_->addItems({QStringLiteral("Green"), QStringLiteral("Petrol blue")});
    theme_->setCurrentIndex(settings.theme == 1 ? 1 : 0);

    choosePhoto_ = create_child(new QPushButton(QStringLiteral("Choose / crop photo"), this),
                                QRect(20, 317, 205, 32));
    removePhoto_ = create_child(new QPushButton(QStringLiteral("Remove photo"), this),
                                QRect(245, 317, 205, 32));

    add_label(this, QStringLiteral("Add by IPv4"), QRect(20, 369, 170, 26));
    // The first three parts of this machine's own address: a contact on another subnet is the
    // exception, so mostly only the last part is left to type.
    char prefix[16];
    own_address_prefix(prefix, sizeof prefix);
    address_ =
        create_child(new QLineEdit(QString::fromLatin1(prefix), this), QRect(195, 366, 170, 27));
    address_->setPlaceholderText(QStringLiteral("192.168.1.20"));
    find_ = create_child(new QPushButton(QStringLiteral("Find"), this), QRect(375, 364, 90, 30));

    minimize_ =
        create_child(new QCheckBox(QStringLiteral("Minimize before sharing this desktop"), this),
                     QRect(20, 408, 360, 27));
    minimize_->setChecked(settings.minimize_screen_share != 0);

    QLabel* notice = add_label(this,
                               QStringLiteral("Calls use the default microphone and speaker.\nUse "
                                              "a headset to avoid echo. Video changes apply to "
                                              "the next call."),
                               QRect(20, 443, 455, 42));
    // The desktop's sans-serif face is often wider than the one these places were laid out for:
    // a notice that would be cut at the right takes the small font and wraps instead.
    if (notice->fontMetrics().boundingRect(QRect(0, 0, 10000, 1000), 0, notice->text()).width() >
        notice->width()) {
        notice->setFont(small_font());
        notice->setWordWrap(true);
    }
    add_label(this, QStringLiteral("Version %1").arg(QString::fromUtf8(kVersionText)),
              QRect(195, 483, 270, 22), Qt::AlignHCenter);

    dataFolder_ = create_child(new QPushButton(QStringLiteral("Open data folder"), this),
                               QRect(20, 509, 170, 34));
    connectionHelp_ = create_child(new QPushButton(QStringLiteral("Connection help"), this),
                                   QRect(20, 551, 170, 34));
    save_ = create_child(new QPushButton(QStringLiteral("Save"), this), QRect(345, 509, 120, 34));
    save_->setDefault(true);

    connect(choosePhoto_, &QPushButton::clicked, this, &SettingsWindow::choosePhoto);
    connect(removePhoto_, &QPushButton::clicked, this, &SettingsWindow::removePhoto);
    connect(find_, &QPushButton::clicked, this, &SettingsWindow::findAddress);
    connect(dataFolder_, &QPushButton::clicked, this, &SettingsWindow::openDataFolder);
    connect(connectionHelp_, &QPushButton::clicked, this,
            [this] { open_connection_help(parentWidget()); });
    connect(save_, &QPushButton::clicked, this, &SettingsWindow::save);
}

void SettingsWindow::fillResolutions(int camera) {
    int32_t selected = 0;
    std::vector<ResolutionEntry> entries = fill_resolution_list(camera, &selected);
    resolution_->clear();
    for (const ResolutionEntry& e : entries)
        resolution_->addItem(QString::fromUtf8(e.text.c_str()), QVariant::fromValue(e.data));
    resolution_->setCurrentIndex(selected);
}

void SettingsWindow::choosePhoto() {
    const QString path = QFileDialog::getOpenFileName(
        this, QString(), QString(), QStringLiteral("Images (*.jpg *.jpeg *.png *.bmp)"));
    if (!path.isEmpty()) cropPhoto(path);
}

void SettingsWindow::cropPhoto(const QString& path) {
    // image_decode reads a name that starts with "#" as an embedded picture: hand it a path
    // that cannot.
    const QByteArray file = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    DecodedImage image;
    if (path.isEmpty() || !image_decode(file.constData(), &image)) {
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Could not open that image."));
        return;
    }
    auto* crop = new CropWindow(std::move(image), this);
    connect(crop, &QObject::destroyed, this, [this] {
        raise();
        activateWindow();
    });
    crop->show();
}

void SettingsWindow::removePhoto() {
    remove_own_photo();
}

void SettingsWindow::findAddress() {
    // add_by_ip only starts the greeting on a worker; an address it cannot read it reports itself.
    const QByteArray text = address_->text().left(kAddressChars).toUtf8();
    add_by_ip(text.size() <= kAddressBytes ? text.constData() : "");
}

void SettingsWindow::openDataFolder() {
    char folder[kPathCap];
    data_folder_copy(folder, sizeof folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(folder)));
}

void SettingsWindow::save() {
    uint32_t fps = field_number(fps_);
    if (fps == 0) fps = kDefaultFps;
    uint32_t kbps = field_number(bitrate_);
    if (kbps == 0) kbps = kDefaultKbps;
    QString name = name_->text().left(kNameUnits);
    if (name.size() == kNameUnits && name.back().isHighSurrogate()) name.chop(1);
    const QByteArray utf8 = name.toUtf8();
    if (utf8.isEmpty() || fps > 60 || kbps < 50 || kbps > 20000) {
        show_message_box(this, QMessageBox::Warning,
                         QStringLiteral("Check name, FPS (1-60), and bitrate (50-20000)."));
        return;
    }

    // Copied now, not when the window opened: what changed meanwhile (the received video's
    // rotation, set from a call window) is kept.
    Settings settings;
    settings_copy(&settings);
    settings.bitrate = static_cast<int32_t>(kbps * 1000);
    settings.fps = static_cast<int32_t>(fps);
    settings.minimize_screen_share = minimize_->isChecked() ? 1 : 0;
    const int theme = theme_->currentIndex();
    if (theme == 0 || theme == 1) settings.theme = theme;
    const QVariant camera = camera_->currentData();
    if (camera.isValid()) settings.camera = camera.toInt();
    if (resolution_->currentIndex() >= 0) {
        const uint32_t size = resolution_->currentData().toUInt();
        settings.width = static_cast<int32_t>(size & 0xFFFF);
        settings.height = static_cast<int32_t>(size >> 16);
    }
    // Written now, not in the background: a save that failed must keep the window open.
    const bool saved = settings_apply(utf8.constData(), settings, SaveMode::kNow);

    // Turning it off needs no program; turning it on needs the installed one.
    char program[kPathCap];
    const bool on = autostart_->isChecked();
    const bool started =
        (autostart_program_path(program, sizeof program) || !on) && autostart_set(program, on);

    // The settings are in use whether or not they reached the disk.
    apply_theme(parentWidget());
    post_contacts_changed();
    if (!saved || !started) {
        show_message_box(this, QMessageBox::Critical,
                         !saved ? QStringLiteral("Could not save the settings.")
                                : QStringLiteral("Could not change start at sign-in."));
        return;
    }
    close();
}

void open_settings_window(QWidget* main_window, SettingsPart part) {
    if (g_settings) {
        g_settings->show();
        g_settings->raise();
        g_settings->activateWindow();
    } else {
        g_settings = new SettingsWindow(main_window);
        g_settings->show();
    }
    if (part == SettingsPart::kAddByAddress) {
        QLineEdit* address = g_settings->addressEdit();
        address->setFocus(Qt::OtherFocusReason);
        address->deselect();
        address->end(false);
    }
}

SettingsWindow* settings_window() {
    return g_settings.data();
}
