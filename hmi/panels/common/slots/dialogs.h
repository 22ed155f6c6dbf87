// Every modal box and file chooser of the HMI's windows goes through one
// injectable service: the Qt boxes by default, a scripted service in tests,
// so that a test answers each box and none blocks a headless run.
//
//   show_warning(this, language_text("warning"), language_text("invalid_input") + ": " + detail);
//   if (ask_question(this, title, text) == QMessageBox::Yes) ...
//
// GUI thread only.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

struct MessageRequest {
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title{};
    QString text{};
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

struct FileRequest {
    QWidget* parent = nullptr;
    QString caption{};
    QString directory{};  // start folder, or the proposed file
    QString filter{};     // as QFileDialog takes it: "CSV files (*.csv);;Excel files (*.xlsx)"
};

struct FileAnswer {
    QString path{};  // empty: cancelled
    QString selected_filter{};
};

struct ItemRequest {
    QWidget* parent = nullptr;
    QString title{};
    QString label{};
    QStringList items{};
    int current = 0;
};

class DialogService {
public:
    virtual ~DialogService() = default;

    // A message box; the button that closed it (Escape: the escape button, or NoButton).
    virtual QMessageBox::StandardButton message(const MessageRequest& request) = 0;
    virtual FileAnswer open_file(const FileRequest& request) = 0;
    virtual FileAnswer save_file(const FileRequest& request) = 0;
    // One item of a list; nothing when cancelled.
    virtual std::optional<QString> choose_item(const ItemRequest& request) = 0;
    // A window's own modal dialog (built and filled by the caller); its result code.
    virtual int exec(QDialog& dialog) = 0;
};

// The service in use (the Qt boxes unless a test set another).
DialogService& dialogs();
// Replaces the service; nullptr restores the Qt boxes. The caller keeps ownership.
void set_dialog_service(DialogService* service);

// Shorthands for the usual boxes (one OK button unless given).
QMessageBox::StandardButton show_information(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton show_warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton show_critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton ask_question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);
