/*
 * Turns one joint's record into display text and a JSON dictionary, and separately holds a
 * process-wide QObject pointer. Small helpers each render one optional value and decide how an
 * empty one looks. format_status_dict copies the record once through with_state, then derives the
 * motor status, the limits and the percentages from that copy. The two firmware members are filled
 * by their own formatters before the dictionary reads them. The object slot shares nothing with
 * the formatting and has its own mutex.
 */
#include "control/joint_formatter.h"

#include <QObject>
#include <QPointer>

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "driver/firmware_words.h"
#include "driver/hand_codes.h"
#include "driver/hand_shape.h"
#include "foundation/global_config.h"

namespace {

using json = nlohmann::ordered_json;

// An empty value becomes JSON null, and a whole number stays an integer instead of turning into a
// double.
json to_json(const JointValue& v) {
    if (!v) return nullptr;
    if (v->is_integer()) return v->as_int();
    return v->as_double();
}

bool truthy(const JointValue& v) { return v && v->as_double() != 0.0; }

std::string flag_text(const JointValue& v) { return truthy(v) ? "1" : "0"; }

std::string hex_text(const JointValue& v) {
    // Empty gives blank text while a stored zero gives "0", so the two stay distinguishable; 26
    // gives "1A".
    if (!v) return "";
    return fmt::format("{:X}", v->as_int());
}

std::string fixed2(const JointValue& v, std::string_view suffix) {
    if (!v) return "";
    return fmt::format("{:.2f}{}", v->as_double(), suffix);
}

// The quotient in its shortest exact form with at least one decimal.
std::string tenths(const JointValue& v, std::string_view none_text) {
    if (!v) return std::string(none_text);
    std::string s = fmt::format("{}", v->as_double() / 10.0);
    // A value of 30 gives 3 and needs the ".0", while 25 gives 2.5 and is left alone. The letters
    // catch exponents, "inf" and "nan", where ".0" would be nonsense.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s + "°";
}

std::string status_text(std::int64_t status) {
    static const char* const names[] = {"DEFAULT",    "READY",   "RUN",   "CALIBRATE",
                                        "DISCONNECT", "WARNING", "ERROR", "FATAL"};
    // Guards the array index below: 8 or -1 would read outside the eight names.
    if (status < 0 || status > 7) return "DEFAULT";
    return names[status];
}

std::string system_time_text(const JointValue& ms) {
    if (!ms) return "00m00s";
    const std::int64_t secs = ms->as_int() / 1000;
    // 125000 ms is 125 s and gives "2m5s". Nothing is padded, and minutes do not roll over into
    // hours, so one hour reads "60m0s".
    return fmt::format("{}m{}s", secs / 60, secs % 60);
}

std::mutex axis_mutex;
// QPointer resets itself when the object is destroyed, so a later get returns null instead of a
// dangling pointer.
QPointer<QObject> axis_manager;

}  // namespace

bool DataFormatter::_format_connection_status(std::uint64_t bitmap, int finger, int joint) {
    const int bit = joint_index(finger, joint);
    // Shifting a 64-bit value by a negative count or by 64 and more is undefined, so such an index
    // reads as not connected.
    if (bit < 0 || bit > 63) return false;
    return (bitmap >> bit) & 1u;
}

void JointFormatter::format_firmware_version(const JointValue& word) {
    if (!word) {
        motor_firmware_version = "version";
        return;
    }
    motor_firmware_version = format_firmware_version_word(static_cast<std::uint32_t>(word->as_int()));
}

void JointFormatter::format_firmware_date(const JointValue& word) {
    if (!word) {
        motor_firmware_date = "fw date";
        return;
    }
    motor_firmware_date = format_firmware_date_word(static_cast<std::uint32_t>(word->as_int()));
}

std::string JointFormatter::format_joint_info(const JointValue& word) {
    if (!word) return "joint_info";
    // Only the low byte selects the type: 0x0103 is masked to 3 and gives "PIP".
    const auto type = static_cast<std::uint32_t>(word->as_int()) & 0xFF;
    switch (type) {
        case 1: return "MCP1";
        case 2: return "MCP2";
        case 3: return "PIP";
        case 4: return "DIP";
        case 5: return "CMC1";
        case 6: return "CMC2";
        default: return fmt::format("Unknown({})", type);
    }
}

std::string JointFormatter::format_motor_errorcode_level(std::uint32_t error_word) {
    if (error_word == 0) return "DEFAULT";
    const auto severity = motor_error_severity(error_word);
    // A word with none of the known bits is still a fault.
    if (!severity) return "ERROR";
    return std::string(code_name(*severity));
}

json JointFormatter::format_status_dict() {
    // The speed maximum is kept in the joint; update it first, under the
    // joint's lock, then work on one consistent copy of the record.
    const JointState s = joint_.with_state([](JointState& st) {
        if (st.velocity_real) {
            if (!st.velocity_max || st.velocity_max->as_double() < st.velocity_real->as_double())
                st.velocity_max = st.velocity_real;
        }
        return st;
    });

    const bool connected = truthy(s.connection_status);
    auto& lang = global_config().language_formatter();

    std::string motor_status;
    // The order sets the priority: a lost connection hides any error, and a non-zero error hides
    // the reported status. An empty status falls back to 0, "DEFAULT".
    if (!connected) {
        motor_status = "DISCONN";
    } else if (s.motor_error && s.motor_error->as_int() != 0) {
        motor_status = format_motor_errorcode_level(static_cast<std::uint32_t>(s.motor_error->as_int()));
    } else {
        motor_status = status_text(s.motor_status ? s.motor_status->as_int() : 0);
    }

    JointValue drv2 = s.driver_register2;
    // Bit 0x80 is dropped before display, so 0x85 shows as 5. Both motor_error3 and drv_status2
    // use this masked value.
    if (drv2) drv2 = OdValue(drv2->as_int() & ~std::int64_t{0x80});

    // Limits: a zero limit means "not calibrated", shown against +-2^30.
    JointValue up = s.position_up_limit;
    JointValue down = s.position_down_limit;
    // One zero limit replaces both, even if the other is empty or non-zero. Without a zero, an
    // empty limit stays empty and limits_known becomes false.
    if ((up && up->as_double() == 0.0) || (down && down->as_double() == 0.0)) {
        up = OdValue(std::int64_t{1073741823});
        down = OdValue(std::int64_t{-1073741824});
    }
    const bool limits_known = up && down;
    // Equal limits would make the span zero and the percentages a division by zero.
    const bool range_usable = limits_known && up->as_double() != down->as_double();
    double pos_pct = 0.0;
    double ref_pct = 0.0;
    if (range_usable) {
        const double lo = down->as_double();
        const double span = up->as_double() - lo;
        const double pos = s.motor_position ? s.motor_position->as_double() : 0.0;
        const double ref = s.position_reference ? s.position_reference->as_double() : 0.0;
        // With limits -1000 and 3000, position 1000 gives 2000 / 4000, or 50%. The up limit may be
        // the smaller one: the signs cancel. Positions beyond the limits are not clamped and go
        // below 0% or above 100%.
        pos_pct = (pos - lo) / span * 100.0;
        ref_pct = (ref - lo) / span * 100.0;
    }

    // These two calls set the members that the dictionary reads further down, so they must come
    // first.
    format_firmware_version(s.firmware_version);
    format_firmware_date(s.firmware_date);

    // ordered_json keeps insertion order, so moving an assignment below also moves its key in the
    // output.
    json d;
    d["node_name"] = joint_.name();
    d["connection_status"] = lang.get_text(connected ? "connected" : "disconnected");
    d["system_time"] = system_time_text(s.system_time);
    d["motor_status"] = motor_status;
    d["motor_error1"] = hex_text(s.motor_error);
    // The slashes stay when a part is empty, so each code keeps its place: only a limit error of
    // 26 gives "/1A/".
    d["motor_error2"] = fmt::format("{}/{}/{}", hex_text(s.motor_calibrate_error), hex_text(s.motor_limit_error),
                                    hex_text(s.motor_cogging_error));
    d["motor_error3"] =
        fmt::format("{}/{}/{}", hex_text(s.motor_driver_error), hex_text(s.driver_register1), hex_text(drv2));
    // Blank without a usable range, whereas the two-decimal percentages further down then read
    // "0.00%".
    d["motor_position"] = range_usable ? fmt::format("{:.0f}%/{:.0f}%", pos_pct, ref_pct) : std::string();
    d["actual_voltage"] = fixed2(s.actual_voltage, "V");
    d["motor_temp"] = fixed2(s.motor_temp, "℃");
    d["calibrate_status"] = fmt::format("{}/{}/{}", flag_text(s.calibrate_status),
                                        flag_text(s.limit_calibration_status), flag_text(s.cogging_calibration_status));
    d["outrange"] = tenths(s.outrange, "total range");
    d["backlash"] = tenths(s.backlash, "total backlash");
    d["firmware_version"] = motor_firmware_version;
    d["firmware_date"] = motor_firmware_date;
    d["calibrate_errorcode"] = to_json(s.calibrate_errorcode);
    d["drv_status1"] = to_json(s.driver_register1);
    d["drv_status2"] = to_json(drv2);
    {
        std::string mode = "DEFAULT";
        if (s.mode_selected) {
            // A mode value that the table has no name for keeps "DEFAULT".
            if (auto name = code_table<MotorControlMode>().name_of_value(s.mode_selected->as_int()))
                mode = std::string(*name);
        }
        d["motor_mode"] = mode;
    }
    d["cogging_max"] = fixed2(s.cogging_max, "A");
    // The type varies here: a number when a speed is present, otherwise a placeholder string, so
    // readers must handle both.
    d["velocity_real"] = s.velocity_real ? to_json(s.velocity_real) : json("v_real");
    d["velocity_max"] = s.velocity_max ? to_json(s.velocity_max) : json("v_max");
    // These are the limits after the zero substitution, not necessarily those in the record.
    d["position_up_limit"] = to_json(up);
    d["position_down_limit"] = to_json(down);
    // This needs limits_known only, so equal limits still give an angle although they give no
    // percentage. A quarter of kCountsPerTurn gives 90.
    if (limits_known)
        d["angle"] = (s.motor_position ? s.motor_position->as_double() : 0.0) / kCountsPerTurn * 360.0;
    else
        d["angle"] = 0;
    d["encoder2_pos_fdbk"] = fixed2(s.encoder2_pos_fdbk, "°");
    d["electrical_angle"] = fixed2(s.electrical_angle, "");
    d["pos_fdb_int32"] = to_json(s.motor_position);
    d["pos_targ_int32"] = to_json(s.position_reference);
    d["motor_position_feedback_percent"] = fmt::format("{:.2f}%", pos_pct);
    d["motor_position_reference_percent"] = fmt::format("{:.2f}%", ref_pct);
    d["position_zero_offset"] = to_json(s.position_zero_offset);
    d["output_power"] = to_json(s.output_power);
    d["joint_info"] = format_joint_info(s.joint_info);
    d["factory_calib_valid"] = flag_text(s.factory_calib_valid);
    return d;
}

void set_global_axis_manager(QObject* manager) {
    std::lock_guard lock(axis_mutex);
    axis_manager = manager;
}

QObject* get_global_axis_manager() {
    std::lock_guard lock(axis_mutex);
    return axis_manager.data();
}
