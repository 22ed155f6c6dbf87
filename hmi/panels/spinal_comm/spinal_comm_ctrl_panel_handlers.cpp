/*
 * Turns the window's button signals into actions: switching the refresh timers, clearing and
 * copying the text areas, closing, and sending a group's inputs to the hand. The four Write slots
 * share one path: refuse without a connection, refuse a group the manager does not know, check the
 * inputs of the group, then call each setting's write method on the controller. Refusals before
 * the check return early, while later ones travel as exceptions to the slot's catch, so the slot
 * records either the sent values or one failure. Which inputs belong to a group comes from the
 * settings table, whose index also addresses the panel's inputs.
 */
#include "panels/spinal_comm/spinal_comm_ctrl_panel_handlers.h"

#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTime>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/socket_client.h"
#include "panels/common/widgets/auto_refresh_button.h"
#include "panels/common/text/input_refusals.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/interfaces/hand_link.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/text_areas.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"

namespace {

QString now_text() { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")); }

// The index of the group's only setting (joint mask, CSP).
std::size_t single_setting(SpinalGroup group) {
    // Returns the first match, so it suits only groups with one setting; groups with several go
    // through send_group(), which walks the whole table.
    const auto& settings = spinal_comm_settings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].group == group) return i;
    }
    return 0;
}

}  // namespace

// The panel is the Qt parent, so this object is deleted with it and the raw panel pointer stays
// valid for as long as the slots can run. The default pause really blocks the calling thread;
// replacing the function lets the RTS path run without waiting.
SpinalCommCtrlPanelHandlers::SpinalCommCtrlPanelHandlers(SpinalCommCtrlPanel* panel,
                                                         SpinalCommCtrlPanelManagers* manager,
                                                         std::shared_ptr<EnhancedBaseController> controller,
                                                         std::shared_ptr<SocketClient> client,
                                                         std::shared_ptr<HandLink> window_app)
    : QObject(panel),
      pause([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      panel_(panel),
      manager_(manager),
      controller_(std::move(controller)),
      client_(std::move(client)),
      window_app_(std::move(window_app)) {
    // The signal's checked argument is dropped here; toggle_auto_refresh() asks the button itself.
    // The refresh request below skips this class's own methods and goes straight to the manager.
    connect(panel_, &SpinalCommCtrlPanel::auto_refresh_toggled, this, guarded([this] { toggle_auto_refresh(); }));
    connect(panel_, &SpinalCommCtrlPanel::refresh_requested, manager_,
            guarded([this] { manager_->read_into_inputs(); }));
    connect(panel_, &SpinalCommCtrlPanel::clear_requested, this, guarded([this] { clear_content(); }));
    connect(panel_, &SpinalCommCtrlPanel::copy_requested, this, guarded([this] { copy_content(); }));
    connect(panel_, &SpinalCommCtrlPanel::close_requested, this, guarded([this] { close_panel(); }));
    connect(panel_, &SpinalCommCtrlPanel::joint_mask_write_triggered, this, guarded([this] { write_joint_mask(); }));
    connect(panel_, &SpinalCommCtrlPanel::csp_write_triggered, this, guarded([this] { write_csp(); }));
    connect(panel_, &SpinalCommCtrlPanel::pdo_write_all_triggered, this, guarded([this] { write_all_pdo_settings(); }));
    connect(panel_, &SpinalCommCtrlPanel::rts_write_triggered, this, guarded([this] { write_rts_settings(); }));
    connect(panel_, &SpinalCommCtrlPanel::input_refused, this, guarded([this](int i) { refuse_typed_text(i); }));
}

void SpinalCommCtrlPanelHandlers::refuse_typed_text(int i) {
    // The index arrives from a signal and addresses a fixed array, so anything outside 0 to
    // kSpinalSettingCount - 1 is dropped before the cast to an unsigned type.
    if (i < 0 || i >= kSpinalSettingCount) return;
    TypedSpinBox* input = panel_->inputs[static_cast<std::size_t>(i)];
    panel_->show_input_refusal(input, typed_refusal_text(*input));
}

// The enable flag is set along with the timers because both ticks test it: a read timer started
// elsewhere, such as by a connect, sends nothing until auto refresh is on. Starting a timer does
// not fire it at once, so the first tick comes one interval later.
void SpinalCommCtrlPanelHandlers::toggle_auto_refresh() {
    const bool on = panel_->auto_refresh_btn->isChecked();
    if (on) {
        manager_->spinal_comm_ctrl_enable = true;
        manager_->refresh_timer->start();
        manager_->spinal_comm_ctrl_timer->start();
    } else {
        manager_->spinal_comm_ctrl_enable = false;
        manager_->refresh_timer->stop();
        manager_->spinal_comm_ctrl_timer->stop();
    }
    show_auto_refresh(panel_->auto_refresh_btn, on);
}

// The timers are stopped directly as well as through the button, because the read timer may be
// running while the button is unchecked, and then no toggle would follow to stop it.
void SpinalCommCtrlPanelHandlers::on_panel_closed() {
    manager_->refresh_timer->stop();
    manager_->spinal_comm_ctrl_timer->stop();
    // Unchecking runs the auto-refresh button's off path.
    if (panel_->auto_refresh_btn->isChecked()) panel_->auto_refresh_btn->setChecked(false);
}

void SpinalCommCtrlPanelHandlers::clear_content() {
    panel_->realtime_text->clear();
    panel_->operation_text->clear();
    hmi_log()->info("spinal comm ctrl panel realtime and operation content cleared");
}

// Takes the operation area only; the realtime text is not part of the copy.
void SpinalCommCtrlPanelHandlers::copy_content() {
    copy_whole_text(panel_->operation_text);
    hmi_log()->info("spinal comm ctrl panel operation content copied");
}

// Stops no timers itself: close() leads to the panel's on_closed(), which runs on_panel_closed(),
// the same path as closing the window by its frame.
void SpinalCommCtrlPanelHandlers::close_panel() {
    panel_->close();
    hmi_log()->info("spinal comm ctrl panel closed");
}

// Writes the failure twice: the operation area gets the text for failed_key in the interface
// language, the log gets the fixed prefix. The exception's own text is appended to both unchanged.
void SpinalCommCtrlPanelHandlers::record_failure(const QString& time, const char* failed_key, const char* log_prefix,
                                                 const std::exception& e) {
    manager_->add_spinal_comm_info(time + "\n" + language_text(failed_key) + ": " + QString::fromUtf8(e.what()));
    hmi_log()->error(std::string(log_prefix) + e.what());
}

// The shared helper decides and hands back its "not connected" text, which the lambda puts into
// this window's record. True means refused, so the caller must return without writing.
bool SpinalCommCtrlPanelHandlers::refuse_while_disconnected(const QString& time, const char* failed_key,
                                                            const char* command) {
    return ::refused_while_disconnected(window_app_.get(), command, [&](const QString& not_connected) {
        manager_->add_spinal_comm_info(time + "\n" + language_text(failed_key) + ": " + not_connected);
    });
}

bool SpinalCommCtrlPanelHandlers::refuse_unknown_group(SpinalGroup group, const QString& time, const char* failed_key,
                                                       const char* log_prefix) {
    // The manager keeps track of where each input's value came from; one input still at its
    // default is enough to refuse the whole group.
    if (manager_->group_known(group)) return false;
    manager_->add_spinal_comm_info(time + "\n" + language_text(failed_key) + ": " +
                                   language_text("spinal_group_not_read"));
    hmi_log()->warning(std::string(log_prefix) + "its values have not been read from the hand nor edited");
    return true;
}

// Stops at the first refused input. If the second of three is refused, the first has lost any old
// mark, the second is marked, and the third keeps whatever look it had. The senders rely on the
// exception to skip their writes.
void SpinalCommCtrlPanelHandlers::check_group(SpinalGroup group) {
    const auto& settings = spinal_comm_settings();
    const auto od = client_ ? client_->od() : nullptr;
    if (!od) throw std::invalid_argument("the object dictionary is not loaded");
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].group != group) continue;
        TypedSpinBox* input = panel_->inputs[i];
        // What the input shows is what goes out: a text that is no number
        // of its range (left half-typed) is refused, not replaced by the
        // value it showed before.
        if (!input->hasAcceptableInput()) {
            panel_->show_input_refusal(input, typed_refusal_text(*input));
            throw std::invalid_argument(
                fmt::format("{}: '{}' is not a number", settings[i].record_name, input->text().toStdString()));
        }
        // Commits the typed text to the spin box's value, so that value() here and again in the
        // sending code matches what the operator sees.
        input->interpretText();
        const int value = input->value();
        // Two texts come from one check: the returned one is shown on the input, while detail goes
        // into the exception and from there to the record and the log.
        std::string detail;
        if (auto why = entry_refusal_text(*od, settings[i].cache_name, value, QString::number(value), &detail)) {
            panel_->show_input_refusal(input, *why);
            throw std::invalid_argument(fmt::format("{}: {}", settings[i].record_name, detail));
        }
        panel_->show_input_refusal(input, {});
    }
}

// The check must stay ahead of the loop: it finds a bad last input before the first write has gone
// out. Writes follow the order of the settings table. An exception leaves through the caller's
// catch, so the list is returned only after the last write.
QStringList SpinalCommCtrlPanelHandlers::send_group(SpinalGroup group, bool pause_between) {
    check_group(group);
    const auto& settings = spinal_comm_settings();
    // Asked once, so that all writes of the group address the same device.
    const std::string device = manager_->device_name();
    QStringList items;
    bool first = true;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const SpinalCommSetting& s = settings[i];
        if (s.group != group) continue;
        // Waits before each write except the first: five RTS settings give four pauses, 4 × 50 =
        // 200 ms in which the window does not react.
        if (!first && pause_between) pause(SDO_WRITE_DELAY);
        first = false;
        // Safe to read again without parsing, since check_group() has already committed the text
        // and this thread has been busy since, leaving no room for another edit.
        const int value = panel_->inputs[i]->value();
        (controller_.get()->*s.write)(device, CommandValue(std::int64_t{value}));
        // Affects the record line only; the number sent is the same whether it is shown in hex or
        // decimal.
        const auto format = s.hex_input ? SpinalValueFormat::Hex4 : SpinalValueFormat::Decimal;
        items << QString::fromUtf8(s.record_name) + ": " + QString::fromStdString(format_spinal_value(value, format));
    }
    return items;
}

// Does its own check and write instead of using send_group(), because its record is a single line
// with the mask in the Hex2 format. The time is taken first, so success and refusal both carry the
// moment of the click.
void SpinalCommCtrlPanelHandlers::write_joint_mask() {
    const QString time = now_text();
    if (refuse_while_disconnected(time, "write_joint_mask_failed", "write joint mask")) return;
    if (refuse_unknown_group(SpinalGroup::JointMask, time, "write_joint_mask_failed", "write joint mask failed: "))
        return;
    try {
        // Must precede the read of value() below: it commits the typed text and throws if the
        // entry cannot take the number.
        check_group(SpinalGroup::JointMask);
        const std::size_t i = single_setting(SpinalGroup::JointMask);
        const int value = panel_->inputs[i]->value();
        (controller_.get()->*spinal_comm_settings()[i].write)(manager_->device_name(),
                                                              CommandValue(std::int64_t{value}));
        const QString hex = QString::fromStdString(format_spinal_value(value, SpinalValueFormat::Hex2));
        manager_->add_spinal_comm_info(time + "\n" + language_text("write_joint_mask") + ": " + hex);
        hmi_log()->info("write joint mask: " + hex.toStdString());
    } catch (const std::exception& e) {
        record_failure(time, "write_joint_mask_failed", "write joint mask failed: ", e);
    }
}

// Follows the same steps as write_joint_mask(), with the value recorded in decimal.
void SpinalCommCtrlPanelHandlers::write_csp() {
    const QString time = now_text();
    if (refuse_while_disconnected(time, "write_csp_failed", "write csp")) return;
    if (refuse_unknown_group(SpinalGroup::Csp, time, "write_csp_failed", "write csp failed: ")) return;
    try {
        check_group(SpinalGroup::Csp);
        const std::size_t i = single_setting(SpinalGroup::Csp);
        const int value = panel_->inputs[i]->value();
        (controller_.get()->*spinal_comm_settings()[i].write)(manager_->device_name(),
                                                              CommandValue(std::int64_t{value}));
        manager_->add_spinal_comm_info(time + "\n" + language_text("write_csp") + ": " + QString::number(value));
        hmi_log()->info("write csp: " + std::to_string(value));
    } catch (const std::exception& e) {
        record_failure(time, "write_csp_failed", "write csp failed: ", e);
    }
}

void SpinalCommCtrlPanelHandlers::write_all_pdo_settings() {
    const QString time = now_text();
    if (refuse_while_disconnected(time, "write_pdo_settings_failed", "write pdo settings")) return;
    if (refuse_unknown_group(SpinalGroup::Pdo, time, "write_pdo_settings_failed", "write pdo settings failed: "))
        return;
    try {
        // Sent without pauses, unlike the RTS group.
        const QStringList items = send_group(SpinalGroup::Pdo, false);
        // Stamped anew once the writes are done, whereas the failure record below uses the time of
        // the click. The trailing newline leaves an empty line before the next record, which
        // add_spinal_comm_info() starts with a newline of its own.
        manager_->add_spinal_comm_info(now_text() + "\n" + items.join('\n') + "\n");
        hmi_log()->info("write pdo settings: " + items.join(", ").toStdString());
    } catch (const std::exception& e) {
        record_failure(time, "write_pdo_settings_failed", "write pdo settings failed: ", e);
    }
}

void SpinalCommCtrlPanelHandlers::write_rts_settings() {
    const QString time = now_text();
    if (refuse_while_disconnected(time, "write_rts_settings_failed", "write rts settings")) return;
    if (refuse_unknown_group(SpinalGroup::Rts, time, "write_rts_settings_failed", "write rts settings failed: "))
        return;
    try {
        // Passing true spaces the writes by SDO_WRITE_DELAY, so this call holds the GUI thread for
        // at least the sum of the pauses.
        const QStringList items = send_group(SpinalGroup::Rts, true);
        // Keeps the time of the click, although the pauses mean the last value went out later.
        manager_->add_spinal_comm_info(time + "\n" + items.join('\n') + "\n");
        hmi_log()->info("write rts settings: " + items.join(", ").toStdString());
    } catch (const std::exception& e) {
        // Reached by a refused input as well as by an exception from a write; the appended text
        // tells which.
        record_failure(time, "write_rts_settings_failed", "write rts settings failed: ", e);
    }
}
