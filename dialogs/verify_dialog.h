#pragma once
// "Verify…" of the contact menu (object name "OrlixVerify"): the verification code of this
// client's key and the contact's, which the contact's "Verify…" shows identically, and the
// contact's key state, with "Mark as verified" or "Remove verification". At most one is open; it
// follows the contact by id and reads copies only. Main thread.

#include <QDialog>
#include <string>

class QLabel;
class QPushButton;

class VerifyDialog : public QDialog {
    Q_OBJECT

  public:
    // For the contact id (copied). Deletes itself when closed.
    VerifyDialog(const char* id, QWidget* owner);

    const std::string& contactId() const { return id_; }
    QLabel* codeLabel() const { return code_; }
    QLabel* stateLabel() const { return state_; }
    QPushButton* markButton() const { return mark_; }
    QPushButton* removeButton() const { return remove_; }

    // Reads the contact's name and key state again (after a change, or when it went away).
    void refresh();

  private:
    void setVerified(bool verified);

    std::string id_;
    QLabel* intro_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* state_ = nullptr;
    QPushButton* mark_ = nullptr;
    QPushButton* remove_ = nullptr;
};

// The ui_hooks().verify_contact entry: closes an open dialog, then opens one for the contact id.
void show_verify_dialog(QWidget* owner, const char* id);
// The open dialog, or null.
VerifyDialog* verify_dialog();
