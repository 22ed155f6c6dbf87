/*
 * Routes modal boxes and choosers through one replaceable service. The shorthands fill a request
 * and pass it to dialogs(), which picks the installed service or, without one, the Qt
 * implementation. Each call blocks until the dialog is answered, and the answer comes back as a
 * plain value.
 */
#include "panels/common/slots/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>

namespace {

class QtDialogs : public DialogService {
public:
    QMessageBox::StandardButton message(const MessageRequest& r) override {
        QMessageBox box(r.icon, r.title, r.text, r.buttons, r.parent);
        // Without a requested default, the choice is left to QMessageBox.
        if (r.default_button != QMessageBox::NoButton) box.setDefaultButton(r.default_button);
        box.exec();
        // If no button closed the box, clickedButton() is null and the result is NoButton.
        return box.standardButton(box.clickedButton());
    }
    FileAnswer open_file(const FileRequest& r) override {
        FileAnswer a;
        // Cancelling yields an empty path, which is the caller's only sign of it.
        a.path = QFileDialog::getOpenFileName(r.parent, r.caption, r.directory, r.filter, &a.selected_filter);
        return a;
    }
    FileAnswer save_file(const FileRequest& r) override {
        FileAnswer a;
        a.path = QFileDialog::getSaveFileName(r.parent, r.caption, r.directory, r.filter, &a.selected_filter);
        return a;
    }
    std::optional<QString> choose_item(const ItemRequest& r) override {
        bool ok = false;
        // The false makes the list non-editable, so the answer is one of the items. On cancel
        // getItem still returns the current item, so only ok tells the two apart.
        const QString item = QInputDialog::getItem(r.parent, r.title, r.label, r.items, r.current, false, &ok);
        if (!ok) return std::nullopt;
        return item;
    }
    int exec(QDialog& dialog) override { return dialog.exec(); }
};

QtDialogs qt_dialogs;
// Not owned; null selects qt_dialogs.
DialogService* current = nullptr;

QMessageBox::StandardButton box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    // Buttons and default are left to the request's initialisers, hence a single OK.
    return dialogs().message({.parent = parent, .icon = icon, .title = title, .text = text});
}

}  // namespace

DialogService& dialogs() { return current ? *current : qt_dialogs; }

// The service must outlive its installation: pass nullptr before destroying it, or the next dialog
// uses a dangling pointer.
void set_dialog_service(DialogService* service) { current = service; }

QMessageBox::StandardButton show_information(QWidget* parent, const QString& title, const QString& text) {
    return box(QMessageBox::Information, parent, title, text);
}

QMessageBox::StandardButton show_warning(QWidget* parent, const QString& title, const QString& text) {
    return box(QMessageBox::Warning, parent, title, text);
}

QMessageBox::StandardButton show_critical(QWidget* parent, const QString& title, const QString& text) {
    return box(QMessageBox::Critical, parent, title, text);
}

QMessageBox::StandardButton ask_question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) {
    return dialogs().message({.parent = parent,
                              .icon = QMessageBox::Question,
                              .title = title,
                              .text = text,
                              .buttons = buttons,
                              .default_button = default_button});
}
