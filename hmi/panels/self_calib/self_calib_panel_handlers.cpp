/*
 * Connects the self-calibration window's signals to its actions and runs the start sequence. A
 * start passes its checks in order (connection, finger, idle button, dictionary entry, the user's
 * answer) before anything is sent; then the command goes out, its verification begins and the
 * manager's refresh timer starts. From then on the refresh passes decide the button's text, and
 * that text is also what a later click reads to tell whether a calibration is shown as running. An
 * error on the way puts the window back to idle.
 */
#include "panels/self_calib/self_calib_panel_handlers.h"

#include <QPushButton>

#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "foundation/text_numbers.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/self_calib/self_calib_panel_managers.h"
#include "panels/self_calib/self_calib_panel_ui.h"

// The write-verification manager's view of the window: the manager's adapter
// and controller and the hand's device name.
class SelfCalibPanelHandlers::PanelContract : public CallbackPanel {
public:
    // Keeps only a reference to its owner and looks the members up on every call, so it must not
    // be used after the owner is gone.
    explicit PanelContract(SelfCalibPanelHandlers& owner) : owner_(owner) {}
    // The adapter and controller come from the window's manager, not from the handlers' own
    // members; the start command itself is sent through the handlers' own controller.
    ObjectDictionaryAdapter* od_adapter() override { return owner_.manager->od_adapter.get(); }
    EnhancedBaseController* controller() override { return owner_.manager->controller.get(); }
    std::string hand_dev_name() override { return owner_.hand ? owner_.hand->dev_name() : std::string(); }

private:
    SelfCalibPanelHandlers& owner_;
};

// The window becomes the Qt parent and so deletes this object. The window and manager are held as
// plain pointers, and the manager must not be null, since the body reads its adapter straight
// away.
SelfCalibPanelHandlers::SelfCalibPanelHandlers(SelfCalibPanelUI* ui_, SelfCalibPanelManagers* manager_,
                                               std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_)
    : QObject(ui_),
      ui(ui_),
      manager(manager_),
      client(std::move(client_)),
      hand(std::move(hand_)),
      contract_(std::make_unique<PanelContract>(*this)) {
    od_adapter = manager->od_adapter;
    // Without a client the controller stays null; start_auto_calib tests for that before it sends.
    if (client) controller = std::make_shared<EnhancedBaseController>(client->od(), client, client->config());
    callback_manager = std::make_unique<UniversalCallbackManager>(contract_.get());

    connect(ui, &SelfCalibPanelUI::finger_selected, this,
            guarded([this](const QString& finger) { on_finger_selected(finger); }));
    connect(ui, &SelfCalibPanelUI::auto_calib_requested, this, guarded([this] { on_auto_calib_requested(); }));
    connect(ui, &SelfCalibPanelUI::clear_requested, this, guarded([this] { on_clear_requested(); }));
    connect(ui, &SelfCalibPanelUI::copy_requested, this, guarded([this] { on_copy_requested(); }));
    connect(ui, &SelfCalibPanelUI::close_requested, this, guarded([this] { on_close_requested(); }));
}

// The callback manager holds a plain pointer to contract_, which is declared after it and would
// therefore be destroyed first. Resetting the manager here ends it while the contract still
// exists.
SelfCalibPanelHandlers::~SelfCalibPanelHandlers() { callback_manager.reset(); }

// The choice is not stored here: a start and each refresh pass ask the window for its selected
// finger when they need it.
void SelfCalibPanelHandlers::on_finger_selected(const QString& finger) {
    try {
        log_at(LogLevel::Info, fmt::format("finger selected: {}", finger.toStdString()));
        manager->on_finger_selected(finger);
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("handle finger selected signal error: {}", e.what()));
    }
}

void SelfCalibPanelHandlers::on_auto_calib_requested() {
    // Said at once, before the finger is looked at or the question asked.
    if (refused_while_disconnected(ui->hand_connection, "auto calib", ui)) return;
    try {
        start_auto_calib();
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("handle auto calib requested signal error: {}", e.what()));
        ui->add_calib_info(QString::fromStdString(fmt::format("auto calib requested failed: {}", e.what())));
        // The failure may come after the button text changed or the command went out, so the
        // refresh is stopped and the button made usable again whatever step was reached.
        manager->stop_auto_refresh();
        ui->set_auto_calib_button_enabled(true);
        ui->set_auto_calib_button_text(SelfCalibPanelUI::start_text());
    }
}

void SelfCalibPanelHandlers::start_auto_calib() {
    const std::string finger = ui->get_selected_finger();
    if (finger.empty()) {
        log_at(LogLevel::Warning, "no finger selected, cannot perform auto calib");
        ui->add_calib_info(QStringLiteral("error: please select the finger to be calibrated first"));
        return;
    }
    // Drops the leading letter and turns the number into a zero-based index: F2 gives the text 2
    // and index 1. The name is not empty here, so substr(1) is within range.
    const std::int64_t finger_index = int_text_or_throw(QString::fromStdString(finger.substr(1))) - 1;
    // The index is signed, so F0 becomes -1 and is refused here, as is a number above the fingers
    // of one hand.
    if (finger_index < 0 || finger_index > GlobalConfig::FINGER_PER_HAND - 1) {
        log_at(LogLevel::Error, fmt::format("invalid finger index: {}", finger_index));
        ui->add_calib_info(QString::fromStdString(fmt::format("invalid finger index: {}", finger_index)));
        return;
    }
    log_at(LogLevel::Info, fmt::format("start auto calib, selected finger: {}", finger));

    if (ui->auto_calib_btn->text() != SelfCalibPanelUI::start_text()) {
        // A second click while a calibration shows as running: the text only;
        // nothing is sent and the refresh goes on.
        ui->set_auto_calib_button_text(SelfCalibPanelUI::start_text());
        return;
    }
    // Without the entry nothing can be written or read back: the start would
    // show a calibration running and its verification would log the missing
    // name at every 10 ms check until it gave up. Refused with one line.
    const JointCommand& command = joint_command(joint_command_type::auto_calib);
    // value() throws when the command has no parameter name; on_auto_calib_requested catches that
    // and shows it.
    const std::string& control_entry = command.parameter_name.value();
    const auto entry = od_adapter ? od_adapter->get_object_by_name(control_entry) : std::nullopt;
    if (!entry || !entry->readable() || !entry->writable()) {
        const std::string refused = fmt::format(
            "auto calib not started: the object dictionary has no readable and writable entry \"{}\"", control_entry);
        log_at(LogLevel::Error, refused);
        ui->add_calib_info(QString::fromStdString(refused));
        return;
    }
    const auto answer =
        ask_question(ui, language_text("confirm_auto_calib"),
                     language_text("confirm_auto_calib_message") + ": " + QString::fromStdString(finger),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Any answer but Yes, such as closing the dialog, ends here with nothing sent and the button
    // text unchanged.
    if (answer != QMessageBox::Yes) {
        log_at(LogLevel::Info, fmt::format("auto calib cancelled, selected finger: {}", finger));
        return;
    }
    ui->set_auto_calib_button_text(QStringLiteral("auto calibing..."));
    // The text is already changed when this throws; the handler in on_auto_calib_requested sets it
    // back to the start text.
    if (!controller) throw std::runtime_error("communication not initialized");
    const std::string dev = hand ? hand->dev_name() : std::string();
    command.send_to_main_board(*controller, dev, finger_index);
    // The verification is built from the same command and finger index as the write, so it checks
    // the value that was just sent. It starts after the send, since before it there is nothing to
    // confirm.
    callback_manager->start_operation(command.type, command.verify_main_board(finger_index));
    manager->start_auto_refresh(SelfCalibPanelManagers::kDefaultRefreshMs);
    ui->add_calib_info(QString::fromStdString(fmt::format("start auto calib finger: {}", finger)));
}

// Clearing leaves the refresh timer alone, so while a refresh runs its next pass writes the texts
// again.
void SelfCalibPanelHandlers::on_clear_requested() {
    try {
        ui->clear_content();
        log_at(LogLevel::Info, "clear calib info content");
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("handle clear requested signal error: {}", e.what()));
    }
}

void SelfCalibPanelHandlers::on_copy_requested() {
    try {
        ui->copy_content();
        log_at(LogLevel::Info, "copy calib info content");
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("handle copy requested signal error: {}", e.what()));
    }
}

void SelfCalibPanelHandlers::on_close_requested() {
    try {
        log_at(LogLevel::Info, "close calib panel");
        // The refresh is stopped before the window closes, so that no timer tick goes on reading
        // and drawing for a closed window.
        manager->stop_auto_refresh();
        ui->close_panel();
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("handle close requested signal error: {}", e.what()));
    }
}
