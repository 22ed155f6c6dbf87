/*
 * Asks the hand for the settings, shows the cached values and keeps track of which inputs may be
 * written. Requests and display are separate: one timer sends reads, another shows what the object
 * dictionary holds, and a third polls for the answers to a one-time read into the inputs. The
 * input_sources array links these paths: an input starts to count for its group once it is filled
 * from the hand or edited, and group_known() reports the result to the Write slots. A disconnect
 * takes back what was read but keeps what the operator typed.
 */
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/text/input_refusals.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_settings.h"
#include "panels/common/interfaces/hand_link.h"

// Creates the timers without starting them; the slots, the panel and read_into_inputs() do that.
// The closing tooltip update uses the panel's Write buttons, so the panel has to build its widgets
// before this object.
SpinalCommCtrlPanelManagers::SpinalCommCtrlPanelManagers(std::shared_ptr<EnhancedBaseController> controller_,
                                                         std::shared_ptr<SocketClient> client_,
                                                         std::shared_ptr<HandLink> window_app_,
                                                         SpinalCommCtrlPanel* panel_)
    : QObject(panel_),
      controller(std::move(controller_)),
      client(std::move(client_)),
      window_app(std::move(window_app_)),
      panel(panel_) {
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(kIntervalMs);
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_spinal_comm_data(); }));
    spinal_comm_ctrl_timer = new QTimer(this);
    spinal_comm_ctrl_timer->setInterval(kIntervalMs);
    connect(spinal_comm_ctrl_timer, &QTimer::timeout, this, guarded([this] { update_spinal_comm_ctrl_status(); }));
    fill_timer = new QTimer(this);
    fill_timer->setInterval(kFillPollMs);
    connect(fill_timer, &QTimer::timeout, this, guarded([this] { fill_answered_inputs(); }));
    connect(panel, &SpinalCommCtrlPanel::input_edited, this, guarded([this](int i) { input_edited(i); }));
    update_write_tooltips();
}

// Prefers the adapter of the window's owner and falls back to one for the client's own dictionary.
// Null when neither exists, which callers show as a missing value.
std::shared_ptr<ObjectDictionaryAdapter> SpinalCommCtrlPanelManagers::od_adapter() const {
    if (window_app) {
        if (auto adapter = window_app->od_adapter()) return adapter;
    }
    const auto od = client ? client->od() : nullptr;
    return od ? ObjectDictionaryAdapter::get(od) : nullptr;
}

// Uses the same preference as od_adapter(), so reads and display follow the same source; empty
// when there is neither an owner's name nor a client.
std::string SpinalCommCtrlPanelManagers::device_name() const {
    if (window_app) {
        if (auto name = window_app->hand_dev_name()) return *name;
    }
    return client ? client->device_name() : std::string();
}

// Sends requests only and shows nothing; the display tick picks up the answers from the cache. The
// timer may run while auto refresh is off, and the enable flag then makes the tick do nothing.
void SpinalCommCtrlPanelManagers::update_spinal_comm_ctrl_status() {
    if (!client || !GlobalConfig::background_query_enable || !spinal_comm_ctrl_enable) return;
    if (!client->od() || !controller) return;
    const std::string device = device_name();
    for (const SpinalCommSetting& s : spinal_comm_settings()) (controller.get()->*s.read)(device);
}

void SpinalCommCtrlPanelManagers::refresh_spinal_comm_data() {
    if (!spinal_comm_ctrl_enable) return;
    show_cache();
    // Fills inputs that have no value yet. Once filled, an input counts as Read and later ticks
    // leave it alone, so it does not move under the operator. One whose value was out of range
    // stays at Default and is tried again on each tick.
    for (std::size_t i = 0; i < input_sources.size(); ++i) {
        if (input_sources[i] == InputSource::Default) fill_input(i);
    }
    update_write_tooltips();
}

void SpinalCommCtrlPanelManagers::show_cache() {
    const auto adapter = od_adapter();
    const auto& settings = spinal_comm_settings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto value = adapter ? adapter->get_value_by_name(settings[i].cache_name) : std::nullopt;
        set_text_if_changed(panel->value_labels[i],
                            QString::fromStdString(format_spinal_value(value, settings[i].label_format)));
    }
    set_spinal_comm_content(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + "\n" +
                            QString::fromStdString(get_spinal_comm_info()));
}

// Counts replies rather than comparing values, since an answer that repeats the cached value would
// otherwise go unnoticed. Empty when there is no dictionary or the entry was not visited.
std::optional<std::uint64_t> SpinalCommCtrlPanelManagers::reply_count(std::size_t i) const {
    const auto od = client ? client->od() : nullptr;
    if (!od) return std::nullopt;
    std::optional<std::uint64_t> count;
    od->visit(std::string_view(spinal_comm_settings()[i].cache_name), [&count](OdEntry& e) { count = e.reply_count; });
    return count;
}

// Asks for every setting, including those edited before, so a refresh replaces earlier edits; an
// edit made while the answers are pending wins instead. Calling it again takes new baselines and a
// new deadline.
void SpinalCommCtrlPanelManagers::read_into_inputs() {
    // Not connected: nothing to ask, and nothing in the cache but what a
    // disconnect has cleared; the labels stay as the display tick leaves
    // them (empty until it has shown the cache).
    if (!client || !client->init_flag || !client->od() || !controller) {
        refresh_spinal_comm_data();
        update_write_tooltips();
        return;
    }
    const std::string device = device_name();
    const auto& settings = spinal_comm_settings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Taken before the request goes out: a reply counted into the baseline would never look
        // new. With a baseline of 7, the fill waits until the count reaches 8.
        fill_baselines_[i] = reply_count(i);
        (controller.get()->*settings[i].read)(device);
    }
    fill_deadline_ = fill_clock() + std::chrono::milliseconds(kFillWaitMs);
    fill_timer->start();
}

void SpinalCommCtrlPanelManagers::fill_answered_inputs() {
    bool waiting = false;
    for (std::size_t i = 0; i < fill_baselines_.size(); ++i) {
        // Empty means already answered, edited meanwhile, or without a counter to compare; none of
        // these keeps the poll alive.
        if (!fill_baselines_[i]) continue;
        const auto now = reply_count(i);
        if (!now || *now <= *fill_baselines_[i]) {
            waiting = true;
            continue;
        }
        // Cleared before the fill, so one answer is used once, even if the input cannot show its
        // value.
        fill_baselines_[i].reset();
        fill_input(i);
    }
    // Ends when nothing is pending or the wait is over. If one entry of twelve stays silent, the
    // other eleven are filled as they answer, and the last is given up at the deadline with its
    // source unchanged.
    if (!waiting || fill_clock() >= fill_deadline_) {
        fill_timer->stop();
        fill_baselines_.fill(std::nullopt);
    }
    // Called directly because refresh_spinal_comm_data() does nothing while auto refresh is off,
    // and the labels should still show the answers.
    show_cache();
    update_write_tooltips();
}

bool SpinalCommCtrlPanelManagers::fill_input(std::size_t i) {
    const auto adapter = od_adapter();
    const auto value = adapter ? adapter->get_value_by_name(spinal_comm_settings()[i].cache_name) : std::nullopt;
    TypedSpinBox* input = panel->inputs[i];
    if (!value || !input) return false;
    // A value the input cannot show is left out: the input would show
    // another, and a Write would send that. The input is emptied and says
    // why, and its group stays unread.
    if (value->as_int() < input->minimum() || value->as_int() > input->maximum()) {
        input->clear();
        panel->show_input_refusal(
            input, hand_value_unshown_text(input->number_text(value->as_int()), input->number_text(input->minimum()),
                                           input->number_text(input->maximum())));
        return false;
    }
    // Makes input_edited() ignore any change reported during setValue(); otherwise the hand's
    // value would be marked as the operator's and survive a disconnect. The range check above also
    // ensures that the cast to int keeps the number.
    filling_ = true;
    input->setValue(static_cast<int>(value->as_int()));
    filling_ = false;
    input_sources[i] = InputSource::Read;
    panel->show_input_refusal(input, {});
    return true;
}

// A single Default input makes the group unknown: with four of five RTS values read, the group is
// still not written. Read and edited inputs may be mixed.
bool SpinalCommCtrlPanelManagers::group_known(SpinalGroup group) const {
    const auto& settings = spinal_comm_settings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].group == group && input_sources[i] == InputSource::Default) return false;
    }
    return true;
}

void SpinalCommCtrlPanelManagers::input_edited(int i) {
    if (filling_ || i < 0 || i >= kSpinalSettingCount) return;
    const auto at = static_cast<std::size_t>(i);
    input_sources[at] = InputSource::Edited;
    fill_baselines_[at].reset();  // a read under way does not overwrite the operator
    panel->show_input_refusal(panel->inputs[at], {});
    update_write_tooltips();
}

// Edited inputs keep their state, so a group edited throughout stays writable after a reconnect.
// The numbers shown are not changed; Default inputs are filled again by a later read or display
// tick.
void SpinalCommCtrlPanelManagers::forget_reads() {
    fill_timer->stop();
    fill_baselines_.fill(std::nullopt);
    for (auto& source : input_sources) {
        if (source == InputSource::Read) source = InputSource::Default;
    }
    update_write_tooltips();
}

// Explains the state without disabling the button; the refusal itself happens in the Write slot. A
// known group gets an empty text, which removes the hint.
void SpinalCommCtrlPanelManagers::update_write_tooltips() {
    for (const SpinalGroup group : {SpinalGroup::JointMask, SpinalGroup::Csp, SpinalGroup::Pdo, SpinalGroup::Rts})
        set_tooltip_if_changed(panel->write_button(group),
                               group_known(group) ? QString() : language_text("spinal_group_not_read"));
}

std::string SpinalCommCtrlPanelManagers::get_spinal_comm_info() const {
    const auto adapter = od_adapter();
    std::string out;
    for (const SpinalCommSetting& s : spinal_comm_settings()) {
        // Settings without a realtime key appear only in their value labels.
        if (!s.realtime_key) continue;
        const auto value = adapter ? adapter->get_value_by_name(s.cache_name) : std::nullopt;
        out += language_string(s.realtime_key) + ": " + format_spinal_value(value, s.realtime_format) + "\n";
    }
    return out;
}

// Replacing the text moves the scroll position, so it is saved first and put back. Within 10 of
// the end counts as the end: with a maximum of 200, 190 follows the new end and 189 stays put. The
// maximum is read again because the new text may change it.
void SpinalCommCtrlPanelManagers::set_spinal_comm_content(const QString& text) {
    QScrollBar* bar = panel->realtime_text->verticalScrollBar();
    const int old = bar->value();
    const bool at_end = old >= bar->maximum() - 10;
    panel->realtime_text->setPlainText(text);
    bar->setValue(at_end ? bar->maximum() : old);
}

void SpinalCommCtrlPanelManagers::add_spinal_comm_info(const QString& text) {
    QTextEdit* area = panel->operation_text;
    QScrollBar* bar = area->verticalScrollBar();
    // Measured before the insertion, which can raise the maximum and make a view at the end look
    // scrolled up.
    const bool at_end = bar->value() >= bar->maximum() - 10;
    const bool empty = area->document()->isEmpty();
    // Uses a cursor of its own on the document, so the operator's selection in the area is not
    // replaced by the new record.
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(empty ? text : "\n" + text);
    if (at_end) bar->setValue(bar->maximum());
}
