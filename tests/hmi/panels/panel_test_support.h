// What the windows' tests share: a scripted dialog service that answers every
// modal box and records what was asked, screenshots into the build folder's
// screenshots/, and the texts a window shows.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QTimer>
#include <QToolTip>
#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/global_config.h"
#include "panels/common/interfaces/hand_connection.h"
#include "panels/common/slots/dialogs.h"

namespace panel_test {

// Whether the HMI is connected, as the windows ask it, for tests that build
// windows without a top panel: connected while `holds` says so, always
// without it.
struct HandConnectionStub : HandConnection {
    std::function<bool()> holds;
    bool connected() const override { return !holds || holds(); }
};

// Answers boxes from scripted answers, first in first out; with none left a
// message box is answered with its default button (else OK, else its first
// button), a file chooser and a list choice are cancelled, and a window's own
// dialog is rejected. Installs itself for its lifetime.
class ScriptedDialogs : public DialogService {
public:
    ScriptedDialogs() { set_dialog_service(this); }
    ~ScriptedDialogs() override { set_dialog_service(nullptr); }

    std::vector<MessageRequest> messages;
    std::vector<FileRequest> files;
    std::vector<ItemRequest> items;
    std::vector<QString> dialog_titles;

    std::deque<QMessageBox::StandardButton> message_answers;
    std::deque<FileAnswer> file_answers;
    std::deque<QString> item_answers;  // a null QString cancels
    // A window's own dialog: the handler may fill the dialog's fields; its result is returned.
    std::deque<std::function<int(QDialog&)>> dialog_answers;

    QMessageBox::StandardButton message(const MessageRequest& r) override {
        messages.push_back(r);
        if (!message_answers.empty()) {
            auto a = message_answers.front();
            message_answers.pop_front();
            return a;
        }
        if (r.default_button != QMessageBox::NoButton) return r.default_button;
        if (r.buttons & QMessageBox::Ok) return QMessageBox::Ok;
        for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
            if (r.buttons & bit) return static_cast<QMessageBox::StandardButton>(bit);
        }
        return QMessageBox::NoButton;
    }
    FileAnswer open_file(const FileRequest& r) override { return next_file(r); }
    FileAnswer save_file(const FileRequest& r) override { return next_file(r); }
    std::optional<QString> choose_item(const ItemRequest& r) override {
        items.push_back(r);
        if (item_answers.empty()) return std::nullopt;
        const QString a = item_answers.front();
        item_answers.pop_front();
        if (a.isNull()) return std::nullopt;
        return a;
    }
    int exec(QDialog& dialog) override {
        dialog_titles.push_back(dialog.windowTitle());
        if (dialog_answers.empty()) return QDialog::Rejected;
        auto a = std::move(dialog_answers.front());
        dialog_answers.pop_front();
        return a(dialog);
    }

    // Texts of the message boxes shown so far, in order.
    std::vector<QString> message_texts() const {
        std::vector<QString> out;
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }

private:
    FileAnswer next_file(const FileRequest& r) {
        files.push_back(r);
        if (file_answers.empty()) return {};
        auto a = file_answers.front();
        file_answers.pop_front();
        return a;
    }
};

// Runs `body` with each of the two languages current in turn (a window built
// inside takes that language's texts), then makes Chinese current again.
inline void in_each_language(const std::function<void(const std::string& language)>& body) {
    auto& texts = global_config().language_formatter();
    for (const char* language : {"zh_CN", "en_US"}) {
        texts.set_language(language);
        body(language);
    }
    texts.set_language("zh_CN");
}

// Runs the event loop until `done` holds or `timeout_ms` passed; true when it holds.
// Between events the GUI thread sleeps rather than polls: a spinning test
// takes a whole core from the hub, the simulated hand and the other tests
// of a small machine. `done` is checked after every event, and at least
// every kWaitWakeMs for what other threads change without posting an event
// (the hand's records, a counter). GUI thread.
inline constexpr int kWaitWakeMs = 5;
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(kWaitWakeMs);
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Closes the shown top-level window `window` as its title bar's close button
// does: the window system's close request reaches the window's native
// window, which closes the widget (its close event, then its hiding); true
// once it is hidden.
inline bool close_by_title_bar(QWidget* window) {
    QWindow* native = window->windowHandle();
    if (!native) {
        ADD_FAILURE() << "the window has no native window: not shown";
        return false;
    }
    QCloseEvent request;
    QCoreApplication::sendEvent(native, &request);
    return wait_until([window] { return !window->isVisible(); });
}

// A shown window at the size it opens with on a desktop screen (1920 x
// 1080), for a screenshot of all of it: on the test's small screen it opened
// cut to the screen, its content scrolling (a fixed size stays fixed).
inline void at_desktop_size(QWidget* window, const QSize& size) {
    if (window->minimumSize() == window->maximumSize()) {
        window->setFixedSize(size);
    } else {
        window->resize(size);
    }
    QCoreApplication::processEvents();
}

// Saves what `widget` shows as <build>/screenshots/<name>.png; the path. A
// picture that comes out empty or is not written fails the test.
inline QString save_screenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(KELO_BINARY_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    const QPixmap picture = widget->grab();
    if (picture.isNull()) {
        ADD_FAILURE() << "screenshot " << name.toStdString() << ": the widget gave no picture";
    } else if (!picture.save(path)) {
        ADD_FAILURE() << "screenshot " << name.toStdString() << " not written to " << path.toStdString();
    }
    return path;
}

// Saves `window` with the message box of `request` drawn over its middle,
// as the operator sees a modal box over it, as
// <build>/screenshots/<name>.png (the scripted dialogs show no box).
inline QString save_screenshot_with_box(QWidget* window, const MessageRequest& request, const QString& name) {
    QPixmap picture = window->grab();
    QMessageBox box(request.icon, request.title, request.text, request.buttons, window);
    // Shown, it lays its text out as the modal box does.
    box.show();
    QCoreApplication::processEvents();
    const QPixmap drawn = box.grab();
    box.hide();
    {
        QPainter painter(&picture);
        painter.drawPixmap((picture.width() - drawn.width()) / 2, (picture.height() - drawn.height()) / 2, drawn);
    }
    const QString folder = QStringLiteral(KELO_BINARY_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    if (!picture.save(path)) ADD_FAILURE() << "screenshot " << name.toStdString() << " not written";
    return path;
}

// Shows `field`'s tooltip as hovering it does and saves the window with the
// tooltip drawn over it, as <build>/screenshots/<name>.png: what the operator
// reads on a marked field.
inline QString save_tooltip_screenshot(QWidget* field, const QString& name) {
    QWidget* window = field->window();
    QToolTip::showText(field->mapToGlobal(field->rect().center()), field->toolTip(), field);
    QWidget* tip = nullptr;
    wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
        }
        return tip != nullptr;
    });
    QPixmap picture = window->grab();
    if (tip) {
        QPainter painter(&picture);
        const QPoint at = window->mapFromGlobal(tip->pos());
        painter.drawPixmap(at, tip->grab());
    } else {
        ADD_FAILURE() << "screenshot " << name.toStdString() << ": the tooltip did not show";
    }
    QToolTip::hideText();
    const QString folder = QStringLiteral(KELO_BINARY_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    if (!picture.save(path)) ADD_FAILURE() << "screenshot " << name.toStdString() << " not written";
    return path;
}

// One text a window shows its user: the widget's name (or class) and kind
// of text ("text", "placeholder", "title", "tooltip", "item"), and the text.
struct ShownText {
    std::string where;
    QString text;
};

// Every text `root` and the widgets in it show or offer, hidden ones too (the
// other view shows them): labels', buttons' and line edits' texts, line
// edits' placeholders, group boxes' and windows' titles, combo boxes' items
// and every tooltip. Log and text areas are left out: they hold log lines.
inline std::vector<ShownText> shown_texts(QWidget* root) {
    std::vector<ShownText> out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const std::string name =
            w->objectName().isEmpty() ? std::string(w->metaObject()->className()) : w->objectName().toStdString();
        const auto add = [&](const char* kind, const QString& text) {
            if (!text.isEmpty()) out.push_back({name + " " + kind, text});
        };
        if (auto* label = qobject_cast<QLabel*>(w)) add("text", label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add("text", button->text());
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            add("text", edit->text());
            add("placeholder", edit->placeholderText());
        }
        if (auto* group = qobject_cast<QGroupBox*>(w)) add("title", group->title());
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i) add("item", combo->itemText(i));
        if (w->isWindow()) add("title", w->windowTitle());
        add("tooltip", w->toolTip());
    }
    return out;
}

// The words among `texts` that look like a language key shown as it is
// (snake_case, such as "zero_offset"): a text the language table lacks or a
// look-up that was skipped. Each as "word (where)".
inline std::vector<std::string> raw_keys_in(const std::vector<ShownText>& texts) {
    static const QRegularExpression key(QStringLiteral("\\b[a-z][a-z0-9]*(_[a-z0-9]+)+\\b"));
    std::vector<std::string> out;
    for (const auto& t : texts)
        for (auto it = key.globalMatch(t.text); it.hasNext();)
            out.push_back(it.next().captured(0).toStdString() + " (" + t.where + ")");
    return out;
}

// The texts among `texts` that hold `part`, each as "text (where)".
inline std::vector<std::string> texts_holding(const std::vector<ShownText>& texts, const QString& part) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (t.text.contains(part)) out.push_back(t.text.toStdString() + " (" + t.where + ")");
    return out;
}

}  // namespace panel_test
