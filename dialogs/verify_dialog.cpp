/*
 * Shows the verification code for one contact and lets the user mark that contact's key as
 * verified or remove the mark. The constructor builds the labels and buttons, then refresh reads
 * the contact from the peer store and the key state from the contact keys, and sets every text,
 * colour and button visibility from them. Both buttons go through setVerified, which stores the
 * change and then refreshes. show_verify_dialog keeps at most one dialog in a guarded pointer,
 * deleting the previous one first, and hooks refresh to the main window's refreshed signal when
 * the owner is a MainWindow.
 */
#include "dialogs/verify_dialog.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "storage/contact_keys.h"
#include "storage/peer_store.h"
#include "ui/key_marks.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace {

// QPointer becomes null once the dialog deletes itself on close, so show_verify_dialog can delete
// it unconditionally and verify_dialog reports null.
QPointer<VerifyDialog> g_dialog;

// A label in the colour of a key notice.
void paint_in(QLabel* label, const QColor& colour) {
    // Copies the label's palette and changes only the text colour, so every other role stays as
    // inherited.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

}  // namespace

// A null id is kept as an empty string, so every later call passes a valid C string to the stores.
VerifyDialog::VerifyDialog(const char* id, QWidget* owner) : QDialog(owner), id_(id ? id : "") {
    setObjectName(QStringLiteral("OrlixVerify"));
    setWindowTitle(QStringLiteral("Verify contact"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(normal_font());

    intro_ = new QLabel(this);
    intro_->setWordWrap(true);
    // Plain text, so a contact name containing markup characters is shown literally in the intro
    // and the state line.
    intro_->setTextFormat(Qt::PlainText);
    code_ = new QLabel(this);
    code_->setObjectName(QStringLiteral("code"));
    code_->setAlignment(Qt::AlignCenter);
    // Selectable, so the code can be copied as well as read aloud.
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPixelSize(30);
    digits.setBold(true);
    code_->setFont(digits);
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("state"));
    state_->setWordWrap(true);
    state_->setTextFormat(Qt::PlainText);

    mark_ = new QPushButton(QStringLiteral("Mark as verified"), this);
    mark_->setObjectName(QStringLiteral("markVerified"));
    remove_ = new QPushButton(QStringLiteral("Remove verification"), this);
    remove_->setObjectName(QStringLiteral("removeVerification"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(mark_, &QPushButton::clicked, this, [this] { setVerified(true); });
    connect(remove_, &QPushButton::clicked, this, [this] { setVerified(false); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(mark_);
    buttons->addWidget(remove_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(intro_);
    layout->addWidget(code_);
    layout->addWidget(state_);
    layout->addLayout(buttons);
    setMinimumWidth(440);
    // Called here so the dialog opens already filled; later calls come from the buttons and from
    // the main window's refreshed signal.
    refresh();
}

void VerifyDialog::refresh() {
    // Zero-initialised, so building the name from peer.name reads an empty string when peer_get
    // finds no contact.
    Peer peer{};
    const bool known = peer_get(id_.c_str(), &peer);
    const QString name = QString::fromUtf8(peer.name).trimmed();
    char code[kKeyCodeCap];
    // No code is computed for a contact that is gone, so the label shows "-" and the mark button
    // stays hidden.
    const bool coded = known && contact_verification_code(id_.c_str(), code, sizeof code);
    intro_->setText(
        known ? QStringLiteral("Compare this code with the one %1 sees under \"Verify\u2026\", in "
                               "person or on a call you trust. The same code on both sides means "
                               "you are talking to the key %1 has.")
                    .arg(name.isEmpty() ? QStringLiteral("the contact") : name)
              : QStringLiteral("This contact is no longer in the list."));
    code_->setText(coded ? QString::fromLatin1(code) : QStringLiteral("-"));

    const ContactKeyState key = contact_key_state(id_.c_str());
    QString state;
    // A contact no longer in the list gets an empty state line rather than a verification state.
    if (!known)
        state.clear();
    else if (key.notice == KeyNotice::kVerified)
        state = QStringLiteral("Verified");
    else if (is_new_key(key.notice))
        state = key_notice_line(key.notice, name);
    else
        state = QStringLiteral("Not verified");
    state_->setText(state);
    // With no notice the state goes back to the dialog's normal text colour, so a colour left by
    // an earlier refresh does not stay.
    paint_in(state_, key.notice == KeyNotice::kNone ? palette().color(QPalette::WindowText)
                                                    : key_mark_colour(key.notice));
    // Mark needs a known contact, a code and an unverified key; remove needs a known, verified
    // key. One requires verified and the other not, so the two buttons are never shown together.
    mark_->setVisible(known && coded && !key.verified);
    remove_->setVisible(known && key.verified);
    // As the default button, mark is the one Enter presses.
    if (mark_->isVisible()) mark_->setDefault(true);
}

void VerifyDialog::setVerified(bool verified) {
    contact_set_verified(id_.c_str(), verified);
    refresh();
}

void show_verify_dialog(QWidget* owner, const char* id) {
    // The old dialog is deleted before the new one is made, so only one Verify window is ever
    // open.
    delete g_dialog.data();
    g_dialog = new VerifyDialog(id, owner);
    // A change made elsewhere (the contacts' events, a command) shows at once.
    if (auto* main = qobject_cast<MainWindow*>(owner))
        QObject::connect(main, &MainWindow::refreshed, g_dialog.data(), &VerifyDialog::refresh);
    g_dialog->show();
}

VerifyDialog* verify_dialog() {
    return g_dialog.data();
}
