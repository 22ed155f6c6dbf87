/*
 * Runs a background thread that moves values from the client's object dictionary to the scope's
 * plots and the hand's joints. Each turn feeds the scope, and joints are refreshed only once in
 * status_poll_rate passes. DataAdapter does the copying; DataUpdateThread owns the timing and the
 * thread's life. Ending it takes two steps: stop() clears the flag and cuts the nap short, then
 * wait() joins. Started threads stay in a registry until joined, so that the exit handler can end
 * those still running.
 */
#include "control/data_update_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"

namespace {

// Every started thread, for the exit handler.
std::mutex registry_mutex;
// Callers hold registry_mutex while they use the set. Being a function static, it is built on
// first use, which lets register_exit_handler fix its place in the teardown order.
std::set<DataUpdateThread*>& registry() {
    static std::set<DataUpdateThread*> threads;
    return threads;
}

void register_exit_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The store and the registry are built first, so their teardown runs
        // after the handler.
        (void)global_config();
        (void)registry();
        // Exit handlers and static destructors run in reverse order of registration, so this one
        // finds the registry still alive.
        std::atexit([] { DataUpdateThread::stop_all(); });
    });
}

}  // namespace

// Pairs a dictionary entry with the joint field it fills. The entry names carry no joint;
// _update_all_joints combines each with the joint's name to get the full key. A new row is polled
// for every joint without further code.
const std::vector<DataAdapter::UpdateConfig>& DataAdapter::update_configs() {
    static const std::vector<UpdateConfig> list = {
        {joint_entry::DRV_Firmware_Version.name, "firmware_version"},
        {joint_entry::DRV_Firmware_Date.name, "firmware_date"},
        {joint_entry::System_Time.name, "system_time"},
        {joint_entry::FSM_State.name, "motor_status"},
        {joint_entry::Error_Code.name, "motor_error"},
        {joint_entry::Motor_Calib_Error_Code.name, "motor_calibrate_error"},
        {joint_entry::Cogging_Calib_Error_Code.name, "motor_cogging_error"},
        {joint_entry::DRV_Status1.name, "driver_register1"},
        {joint_entry::DRV_Status2.name, "driver_register2"},
        {joint_entry::DRV_IC_Status.name, "motor_driver_error"},
        {joint_entry::POS_Limit_Calib_Error_Code.name, "motor_limit_error"},
        {joint_entry::Position_Actual_Value.name, "motor_position"},
        {joint_entry::BUS_Voltage.name, "actual_voltage"},
        {joint_entry::MCU_Temperature.name, "motor_temp"},
        {joint_entry::POS_Set_Value.name, "position_reference"},
        {joint_entry::Motor_Calibrated.name, "calibrate_status"},
        {joint_entry::POS_Limit_Calibrated.name, "limit_calibration_status"},
        {joint_entry::Output_Deg_Range.name, "outrange"},
        {joint_entry::Backlash_Deg.name, "backlash"},
        {joint_entry::Cogging_Calibrated.name, "cogging_calibration_status"},
        {joint_entry::Mode_Select.name, "mode_selected"},
        {joint_entry::Cogging_Max_Value.name, "cogging_max"},
        {joint_entry::Output_Speed_LPF.name, "velocity_real"},
        {joint_entry::Postion_Up_Limit.name, "position_up_limit"},
        {joint_entry::Position_Down_Limit.name, "position_down_limit"},
        {joint_entry::Encoder2_Pos_Fdbk.name, "encoder2_pos_fdbk"},
        {joint_entry::Encoder1_Offset.name, "electrical_angle"},
        {joint_entry::Position_Zero_Offset.name, "position_zero_offset"},
        {joint_entry::Output_Power.name, "output_power"},
        {joint_entry::Factory_Calib_Valid.name, "factory_calib_valid"},
        {joint_entry::DRV_Joint_Info.name, "joint_info"},
    };
    return list;
}

DataAdapter::DataAdapter(std::shared_ptr<SocketClient> client, Hand* hand) : client_(std::move(client)), hand_(hand) {}

void DataAdapter::set_scope_panel(std::shared_ptr<ScopeSink> scope) {
    std::lock_guard lock(scope_mutex_);
    scope_ = std::move(scope);
}

// Returns a copy of the pointer, so a panel replaced meanwhile by set_scope_panel stays alive
// until the caller is done with it.
std::shared_ptr<ScopeSink> DataAdapter::scope_panel() const {
    std::lock_guard lock(scope_mutex_);
    return scope_;
}

// Keeps the adapter until the client presents a different dictionary, then fetches a new one.
// Returns null without a client or dictionary. The cached members are not locked, so calls must
// not overlap.
std::shared_ptr<ObjectDictionaryAdapter> DataAdapter::adapter() {
    if (!client_) return nullptr;
    auto od = client_->od();
    if (!od) return nullptr;
    if (od.get() != adapter_od_ || !adapter_) {
        adapter_ = ObjectDictionaryAdapter::get(od);
        adapter_od_ = od.get();
    }
    return adapter_;
}

void DataAdapter::update_scope() {
    const auto scope = scope_panel();
    if (!scope) return;
    const auto od = adapter();
    if (!od) return;
    const auto channels = scope->channel_indices();
    for (int ch = 0; ch < static_cast<int>(channels.size()); ++ch) {
        const auto& c = channels[static_cast<std::size_t>(ch)];
        if (!c.main || !c.sub) continue;
        // Checked before the casts below, which would otherwise wrap: 0x10000 as a 16-bit index
        // would read entry 0.
        if (*c.main < 0 || *c.main > 0xFFFF || *c.sub < 0 || *c.sub > 0xFF) continue;
        const auto value =
            od->get_value_by_index(static_cast<std::uint16_t>(*c.main), static_cast<std::uint8_t>(*c.sub));
        if (value) scope->update_plot(ch, *value);
    }
}

void DataAdapter::_update_all_joints() {
    try {
        if (!hand_) return;
        const auto od = adapter();
        if (!od) return;
        const auto bitmap_value = od->get_value_by_name(main_board_entry::Joints_Connection_Bitmap.name);
        // Read once per pass, so all joints are judged by the same bitmap. If it is missing,
        // connection_status keeps its last value.
        std::optional<std::uint64_t> bitmap;
        if (bitmap_value) bitmap = static_cast<std::uint64_t>(bitmap_value->as_int());
        for (const auto& finger : hand_->fingers()) {
            for (const auto& joint_ptr : finger->joints()) {
                Joint& joint = *joint_ptr;
                try {
                    // A throw here skips the joint's remaining rows but still lets its connection
                    // status be updated; the outer handler keeps one bad joint from ending the
                    // pass for the others.
                    try {
                        for (const auto& row : update_configs()) {
                            auto value =
                                od->get_value_by_name(object_mapping::joint_entry_name(joint.name(), row.entry));
                            if (value) joint.general_single_update(row.field, *value);
                        }
                    } catch (const std::exception& e) {
                        hmi_log()->error(fmt::format("update joint {} status error: {}", joint.name(), e.what()));
                    }
                    if (bitmap) {
                        // Takes finger and joint numbers as single digits at positions 1 and 3, so
                        // '2' gives 2. On a shorter name at() throws, and the handler below logs
                        // it.
                        const int f = joint.name().at(1) - '0';
                        const int j = joint.name().at(3) - '0';
                        joint.general_single_update("connection_status",
                                                    OdValue(DataFormatter::_format_connection_status(*bitmap, f, j)));
                    }
                } catch (const std::exception& e) {
                    hmi_log()->error(fmt::format("Error updating joint {}: {}", joint.name(), e.what()));
                }
            }
        }
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Error in _update_all_joints: {}", e.what()));
    }
}

// Members initialise in declaration order, so data_adapter must be declared before client, which
// moves from the same pointer.
DataUpdateThread::DataUpdateThread(std::shared_ptr<SocketClient> client_, Hand* hand_,
                                   std::chrono::duration<double> interval)
    : data_adapter(client_, hand_), client(std::move(client_)), hand(hand_), update_interval(interval) {}

DataUpdateThread::~DataUpdateThread() {
    stop();
    wait();
}

// Does nothing while the thread runs. One that was stopped but not joined is joined first, because
// assigning over a joinable std::thread terminates the process.
void DataUpdateThread::start() {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) {
        if (running_) return;
        thread_.join();
    }
    register_exit_handler();
    {
        std::lock_guard r(registry_mutex);
        registry().insert(this);
    }
    // Must precede the launch, or run() could see false and return at once.
    running_ = true;
    if (client) {
        client->reset_port_received = false;
        client->reset_port_flag = true;
    }
    thread_ = std::thread([this] { run(); });
}

void DataUpdateThread::stop() {
    {
        // Changing the flag under the mutex nap() waits with closes the gap between its test and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
}

// Returns false when called on the thread itself, which cannot join itself; the registry entry
// then stays. thread_mutex_ is held during the join, so a concurrent start() waits for the old
// thread to end.
bool DataUpdateThread::wait() {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return false;
        thread_.join();
    }
    std::lock_guard r(registry_mutex);
    registry().erase(this);
    return true;
}

void DataUpdateThread::stop_all() {
    std::vector<DataUpdateThread*> threads;
    {
        // Copies the list and lets go of the lock, since wait() takes registry_mutex to erase its
        // entry and would deadlock.
        std::lock_guard r(registry_mutex);
        threads.assign(registry().begin(), registry().end());
    }
    // All are told to stop before the first join, so they wind down together and the delay is near
    // the slowest one's, not the sum.
    for (auto* t : threads) t->stop();
    for (auto* t : threads) t->wait();
}

void DataUpdateThread::nap(std::chrono::duration<double> how_long) {
    std::unique_lock lock(wake_mutex_);
    // The predicate ends the nap early on stop(), even one made before the wait began, and ignores
    // spurious wakeups.
    wake_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(how_long), [this] { return !running_; });
}

void DataUpdateThread::run_pass() {
    data_adapter.update_scope();
    // With a rate of 10, passes 1 to 9 feed only the scope and the tenth also refreshes the
    // joints.
    if (++status_poll_counter >= status_poll_rate) {
        data_adapter._update_all_joints();
        status_poll_counter = 0;
    }
}

void DataUpdateThread::run() {
    while (running_) {
        try {
            // A paused thread still naps and counts turns, so it notices a resume within about one
            // interval.
            if (!paused_) run_pass();
            nap(update_interval);
            ++turns;
        } catch (const std::exception& e) {
            hmi_log()->error(fmt::format("data update thread error: {}", e.what()));
            nap(std::chrono::seconds(1));
        } catch (...) {
            // An exception leaving the thread function would terminate the process. The one-second
            // nap keeps a lasting failure from flooding the log.
            hmi_log()->error("data update thread error: unknown error");
            nap(std::chrono::seconds(1));
        }
    }
}
