/*
 * Translates between object-dictionary entries and the bytes of SDO and PDO messages. Requests are
 * built from an index, a subindex and, for writes, the type the dictionary gives the entry;
 * replies are decoded the other way and stored in the dictionary. Decoding trouble past the SDO
 * header is passed to report, which feeds an optional sink and then a shared batching logger,
 * while encoding errors are thrown to the caller. Sink and logger each have their own mutex, and
 * calls into them are made after it is released.
 */
#include "control/transport_formatter.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "driver/hand_codes.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client_text.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "foundation/log_dedup.h"
#include "foundation/logger_selection.h"

namespace {

// ---------------------------------------------------------------------------
// Reports

std::mutex g_sink_mutex;
TransportReportSink g_sink;

// Copies the sink out under the lock and calls it after the unlock, so a sink may itself replace
// the sink without a deadlock. The logger gets the text whether or not a sink is set.
void report(LogLevel level, const std::string& text) {
    TransportReportSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) sink(level, text);
    transport_report(level, text);
}

// ---------------------------------------------------------------------------
// Encoding

// The data types a write can carry, with their command, size and the
// numbers they hold: every encoding and every check of a value reads this
// one table.
struct TypeRow {
    const char* type;
    std::uint8_t command;
    std::size_t size;
    bool whole;  // false: an IEEE single
    double low;
    double high;
};

// Command and size go together, 0x60 for one byte, 0x62 for two and 0x64 for four; signed and
// unsigned types of one width differ only in name and bounds. A double holds these whole bounds
// exactly.
constexpr TypeRow kTypeRows[] = {
    {"uint8", 0x60, 1, true, 0.0, 255.0},
    {"int8", 0x60, 1, true, -128.0, 127.0},
    {"uint16", 0x62, 2, true, 0.0, 65535.0},
    {"uint32", 0x64, 4, true, 0.0, 4294967295.0},
    {"int32", 0x64, 4, true, -2147483648.0, 2147483647.0},
    {"float", 0x64, 4, false, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)},
};

const TypeRow* type_row(const std::string& type) {
    for (const auto& row : kTypeRows)
        if (type == row.type) return &row;
    return nullptr;
}

const TypeRow& layout_of(const std::string& type) {
    if (const TypeRow* row = type_row(type)) return *row;
    throw std::invalid_argument("Invalid object type: " + type);
}

void check_range(const TypeRow& row, std::int64_t v) {
    // Reached for whole types only, whose bounds convert exactly; the float bounds would not fit
    // an int64.
    const auto lo = static_cast<std::int64_t>(row.low);
    const auto hi = static_cast<std::int64_t>(row.high);
    if (v < lo || v > hi) {
        throw std::out_of_range(fmt::format("{} value {} out of range ({} <= number <= {})", row.type, v, lo, hi));
    }
}

void append_le(SdoBytes& out, std::uint64_t v, std::size_t size) {
    // Low byte first: 0x1234 with size 2 gives 34 12.
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void append_float(SdoBytes& out, double v) {
    // A finite value beyond FLT_MAX is refused before the cast; NaN and infinities pass this test
    // and are encoded as such.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        throw std::out_of_range("float too large to pack with f format");
    }
    const float f = static_cast<float>(v);
    std::uint32_t bits = 0;
    // Copies the bit pattern rather than the number: 1.0 is 0x3F800000 and goes out as 00 00 80
    // 3F.
    std::memcpy(&bits, &f, sizeof bits);
    append_le(out, bits, 4);
}

void append_whole(SdoBytes& out, const TypeRow& row, std::int64_t v) {
    if (!row.whole) {
        append_float(out, static_cast<double>(v));
        return;
    }
    check_range(row, v);
    // The widening keeps the two's complement bits, so -1 for an int8 goes out as FF.
    append_le(out, static_cast<std::uint64_t>(v), row.size);
}

// Text (its UTF-8 bytes) and byte strings go as they are and must fill the
// entry's size exactly.
void append_raw(SdoBytes& out, const std::string& type, std::size_t size, std::span<const std::uint8_t> raw) {
    if (raw.size() != size) {
        throw std::invalid_argument(
            fmt::format("Value length mismatch: expected {} bytes for {}, got {} bytes", size, type, raw.size()));
    }
    out.insert(out.end(), raw.begin(), raw.end());
}

// Chooses the encoding by what the value holds: a bool counts as 1 or 0, numbers are fitted to the
// entry's type, and text and byte strings bypass the range checks because only their length is
// compared. The text "12" for a uint16 therefore sends 31 32, not the number 12.
void append_value(SdoBytes& out, const TypeRow& row, const SdoValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) {
        append_whole(out, row, *b ? 1 : 0);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        append_whole(out, row, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        if (!row.whole) {
            append_float(out, *d);
        } else {
            if (!std::isfinite(*d)) throw std::out_of_range(fmt::format("cannot convert {} to a whole number", *d));
            // The fraction is dropped toward zero, so 3.9 is written to a uint8 as 3 and -0.5 as
            // 0; write_refusal would turn both down.
            const double cut = std::trunc(*d);
            // The limit sits just under 2^63 (about 9.22e18), so the cast to int64 below stays
            // defined.
            if (cut < -9.2e18 || cut > 9.2e18) {
                throw std::out_of_range(fmt::format("{} value {} out of range", row.type, *d));
            }
            append_whole(out, row, static_cast<std::int64_t>(cut));
        }
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        append_raw(out, row.type, row.size,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()));
    } else {
        append_raw(out, row.type, row.size, std::get<SdoBytes>(value));
    }
}

void check_index(int index, int subindex) {
    if (index < 0 || index > 0xFFFF) throw std::out_of_range(fmt::format("object index {} out of range", index));
    if (subindex < 0) throw std::out_of_range(fmt::format("subindex {} out of range", subindex));
}

// ---------------------------------------------------------------------------
// Decoding

std::uint32_t le(std::span<const std::uint8_t> d, std::size_t at, std::size_t size) {
    if (d.size() < at + size) throw std::out_of_range("index out of range");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(d[at + i]) << (8 * i);
    return v;
}

std::uint8_t byte_at(std::span<const std::uint8_t> d, std::size_t at) {
    if (d.size() <= at) throw std::out_of_range("index out of range");
    return d[at];
}

// The value of a read reply for an entry of `type`, none when the reply's
// size does not fit the type; throws std::out_of_range for a reply too short
// for its command.
std::optional<OdValue> decoded_value(std::uint8_t command, const std::string& type, std::span<const std::uint8_t> d) {
    if (command == 0x75 && (type == "uint8" || type == "int8")) return OdValue(byte_at(d, 6));
    if (command == 0x77 && type == "uint16") return OdValue(le(d, 6, 2));
    if (command == 0x79) {
        if (type == "float") {
            const std::uint32_t bits = le(d, 6, 4);
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            return OdValue(static_cast<double>(f));
        }
        if (type == "uint32") return OdValue(le(d, 6, 4));
        if (type == "int32") return OdValue(static_cast<std::int32_t>(le(d, 6, 4)));
        // A two-byte entry answered with the four-byte command: its first two value bytes are
        // used.
        if (type == "uint16") return OdValue(le(d, 6, 2));
    }
    return std::nullopt;
}

void store_read_value(std::uint8_t command, int index, int subindex, std::span<const std::uint8_t> d,
                      const std::shared_ptr<ObjectDictionary>& od) {
    if (!od) throw std::runtime_error("object dictionary is not attached");
    // Decoded by the entry's own type and stored under one hold of the
    // store's lock, without a copy of the entry (a decoding error leaves the
    // entry as it was).
    const bool known =
        od->visit(OdKey{static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex)}, [&](OdEntry& entry) {
            const std::optional<OdValue> value = decoded_value(command, entry.type, d);
            // A reply that does not fit the entry's type changes neither the value nor the count,
            // so the count raised here stands for stored replies, including those that repeat the
            // same value.
            if (!value) return;
            entry.value = *value;
            ++entry.reply_count;
        });
    if (!known) report(LogLevel::Warning, fmt::format("SDO error: {}, {}, obj is None", index, subindex));
}

// Looks the code up in stages: the two on-hold codes are dropped, an exact match is reported by
// name, and otherwise the first member with the same bits above the low byte decides. Code 0x1234
// without a member of its own would be reported under a member 0x1200, with 34 as the low byte. A
// code matching no group is reported as invalid, in decimal.
void report_error_code(int index, int subindex, std::uint32_t code) {
    if (code == static_cast<std::uint32_t>(OBJ_ErrorCode::OBJ_CLAD_ERR_READ_ONHOLD) ||
        code == static_cast<std::uint32_t>(OBJ_ErrorCode::OBJ_CLAD_ERR_WRITE_ONHOLD)) {
        return;
    }
    const auto& table = code_table<OBJ_ErrorCode>();
    if (const auto name = table.name_of_value(code)) {
        report(LogLevel::Error, fmt::format("SDO error: {}, {:04X}, {}", *name, index, subindex));
        return;
    }
    for (const auto& member : table.members()) {
        if ((member.raw() >> 8) != (code >> 8)) continue;
        if (member.value == OBJ_ErrorCode::OBJ_CLAD_ERR_REMOTE_READ ||
            member.value == OBJ_ErrorCode::OBJ_CLAD_ERR_NONE) {
            return;
        }
        // The low byte is written with a blank in place of a sign.
        report(LogLevel::Error, fmt::format("SDO error: {} & {: X}, {:04X}, {}", member.name,
                                            static_cast<int>(code & 0xFF), index, subindex));
        return;
    }
    report(LogLevel::Error, fmt::format("Invalid SDO error: {}, {:04X}, {}", code, index, subindex));
}

}  // namespace

// ---------------------------------------------------------------------------
// TransportFormatter

std::string TransportFormatter::read_sdo_packet(int index, int subindex) {
    return client_text::to_hex_text(read_sdo_bytes(index, subindex));
}

SdoReadRequest TransportFormatter::read_sdo_bytes(int index, int subindex) {
    check_index(index, subindex);
    // The index goes high byte first, unlike the values, which go low byte first: index 0x1234,
    // subindex 5 gives 70 12 34 05 00 00.
    return SdoReadRequest{0x70,
                          static_cast<std::uint8_t>((index >> 8) & 0xFF),
                          static_cast<std::uint8_t>(index & 0xFF),
                          static_cast<std::uint8_t>(subindex & 0xFF),
                          0x00,
                          0x00};
}

std::string TransportFormatter::write_sdo_packet(int index, int subindex, const SdoValue& value,
                                                 const ObjectDictionary& od) {
    return client_text::to_hex_text(write_sdo_bytes(index, subindex, value, od));
}

std::string TransportFormatter::write_sdo_packet(int index, int subindex, const SdoValue& value,
                                                 const std::shared_ptr<ObjectDictionary>& od) {
    return client_text::to_hex_text(write_sdo_bytes(index, subindex, value, od));
}

SdoBytes TransportFormatter::write_sdo_bytes(int index, int subindex, const SdoValue& value,
                                             const ObjectDictionary& od) {
    check_index(index, subindex);
    // Without this the casts below would wrap 0x105 to 5 and address another entry.
    if (subindex > 0xFF) throw std::out_of_range(fmt::format("subindex {} out of range", subindex));
    const auto entry = od.get_object(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex));
    if (!entry) {
        throw std::invalid_argument(
            fmt::format("Object 0x{:04X} subindex {} is not in the object dictionary", index, subindex));
    }
    // The type comes from the dictionary, not from the value passed in. Writing 300 (0x012C) to a
    // uint16 at 0x1234, subindex 5, gives 62 12 34 05 00 00 2C 01.
    const TypeRow& layout = layout_of(entry->type);
    SdoBytes bytes{layout.command,
                   static_cast<std::uint8_t>((index >> 8) & 0xFF),
                   static_cast<std::uint8_t>(index & 0xFF),
                   static_cast<std::uint8_t>(subindex),
                   0x00,
                   0x00};
    append_value(bytes, layout, value);
    return bytes;
}

SdoBytes TransportFormatter::write_sdo_bytes(int index, int subindex, const SdoValue& value,
                                             const std::shared_ptr<ObjectDictionary>& od) {
    if (!od) throw std::invalid_argument("object dictionary is not attached: cannot encode an SDO write");
    return write_sdo_bytes(index, subindex, value, *od);
}

std::optional<SdoValueRange> TransportFormatter::value_range(const std::string& type) {
    const TypeRow* row = type_row(type);
    if (!row) return std::nullopt;
    return SdoValueRange{row->type, row->whole, row->low, row->high};
}

// Answers in words where write_sdo_bytes would throw, and with nothing when the value fits. The
// address is checked before it is narrowed for the lookup, since a wrapped one could find a
// different entry. The test is stricter than the encoder: a fraction for a whole type or a
// non-finite float is refused here.
std::optional<std::string> TransportFormatter::write_refusal(int index, int subindex, double value,
                                                             const ObjectDictionary& od) {
    if (index < 0 || index > 0xFFFF || subindex < 0 || subindex > 0xFF)
        return fmt::format("0x{:04X}/{} is no object address", index, subindex);
    const auto entry = od.get_object(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex));
    if (!entry) return fmt::format("the object dictionary has no entry 0x{:04X}/{}", index, subindex);
    const auto range = value_range(entry->type);
    if (!range)
        return fmt::format("entry 0x{:04X}/{} is of type {}, which cannot be written", index, subindex, entry->type);
    if (range->holds(value)) return std::nullopt;
    return fmt::format("{} does not fit entry 0x{:04X}/{}: {}", value, index, subindex, range->text());
}

std::optional<std::string> TransportFormatter::write_refusal(const std::string& name, double value,
                                                             const ObjectDictionary& od) {
    const auto key = od.index_of(name);
    if (!key) return fmt::format("the object dictionary has no entry \"{}\"", name);
    return write_refusal(key->index, key->subindex, value, od);
}

bool SdoValueRange::holds(double value) const {
    // The finite test is needed because NaN compares false with both bounds and would slip
    // through.
    if (!std::isfinite(value) || value < low || value > high) return false;
    return !whole || std::trunc(value) == value;
}

std::string SdoValueRange::text() const {
    if (whole) return fmt::format("{} takes whole numbers from {} to {}", type, low, high);
    return fmt::format("{} takes finite numbers from {} to {}", type, low, high);
}

void TransportFormatter::sdo_decode(std::span<const std::uint8_t> d, const std::shared_ptr<ObjectDictionary>& od) {
    // Thrown to the caller, since index and subindex cannot be read from fewer bytes; errors found
    // after this point are reported together with them instead.
    if (d.size() < 4) throw std::invalid_argument(fmt::format("SDO reply of {} bytes is too short", d.size()));
    const std::uint8_t command = d[0];
    const int index = (d[1] << 8) | d[2];
    const int subindex = d[3];
    try {
        // The results are unused; the calls throw when the reply is shorter than 6 bytes, so that
        // even a command ignored below is reported when cut short.
        byte_at(d, 4);
        byte_at(d, 5);
        switch (command) {
            case 0x61: return;
            case 0x75:
            case 0x77:
            case 0x79: store_read_value(command, index, subindex, d, od); return;
            case 0x63:
            case 0x73:
                // The code is in bytes 8 and 9, high byte first: 12 34 is 0x1234. A reply under 10
                // bytes throws and is reported by the catch.
                report_error_code(index, subindex, (static_cast<std::uint32_t>(byte_at(d, 8)) << 8) | byte_at(d, 9));
                return;
            default: return;
        }
    } catch (const std::exception& e) {
        report(LogLevel::Error, fmt::format("SDO error: {:04X}, {}, {}", index, subindex, e.what()));
    }
}

void TransportFormatter::pdo_decode(std::span<const std::uint8_t> d, const std::shared_ptr<ObjectDictionary>& od,
                                    const std::shared_ptr<UserConfig>& config) {
    if (!config) {
        report(LogLevel::Error, "Config is None, cannot decode PDO");
        return;
    }
    try {
        const std::uint8_t b0 = byte_at(d, 0);
        const std::uint8_t b1 = byte_at(d, 1);
        std::int64_t tpdo_id = 0;
        // An unusable id setting gets its own message, so the outer catch does not present it as a
        // decode error.
        try {
            tpdo_id = config->get_int("comm", "tpdo_id_csp", true);
        } catch (const std::exception& exc) {
            report(LogLevel::Error, fmt::format("Invalid tpdo_id_csp in config: {}", exc.what()));
            return;
        }
        if (b0 != 0 || b1 != tpdo_id) return;
        constexpr int joints = GlobalConfig::FINGER_PER_HAND * GlobalConfig::JOINT_PER_FINGER;
        std::int32_t positions[joints];
        // The positions are read in full before the first store, so a short packet throws with the
        // dictionary still unchanged. Position i starts at byte 2 + 4 * i: the sixth (i = 5) fills
        // bytes 22 to 25.
        for (int i = 0; i < joints; ++i) positions[i] = static_cast<std::int32_t>(le(d, 2 + 4 * i, 4));
        if (!od) throw std::runtime_error("object dictionary is not attached");
        const auto adapter = ObjectDictionaryAdapter::get(od);
        for (int i = 0; i < joints; ++i) {
            // Both numbers start at 1: with four joints per finger, i = 5 is finger 2, joint 2.
            const int f = i / GlobalConfig::JOINT_PER_FINGER + 1;
            const int j = i % GlobalConfig::JOINT_PER_FINGER + 1;
            adapter->set_value_by_name(
                object_mapping::joint_entry_name(object_mapping::joint_key(f, j), joint_entry::Position_Actual_Value),
                OdValue(positions[i]));
        }
    } catch (const std::exception& e) {
        report(LogLevel::Error, fmt::format("PDO decode error: {}", e.what()));
    }
}

void set_transport_report_sink(TransportReportSink sink) {
    // An empty function switches the sink off. A report that has already copied the old sink may
    // still call it after this returns, so whatever that sink refers to must outlive such a call.
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

// ---------------------------------------------------------------------------
// The codec's logger

namespace {
// Guards the logger and the panel pointer below, which have to change together.
std::mutex g_logger_mutex;
std::shared_ptr<SmartLogger> g_smart_logger;
// Not owned; kept to notice that the registered panel is no longer the one the logger was built
// with.
LogPanelManagerInterface* g_smart_logger_panel = nullptr;

std::shared_ptr<SmartLogger> make_smart_logger(LogPanelManagerInterface* panel) {
    return std::make_shared<SmartLogger>(get_logger("TransportFormatter"), panel);
}
}  // namespace

// Builds the logger on first use and rebuilds it when the registered panel has changed, so callers
// should fetch it afresh rather than keep it. The shared pointer handed out keeps a replaced
// logger in memory for a caller still using it.
std::shared_ptr<SmartLogger> get_transport_smart_logger() {
    std::shared_ptr<SmartLogger> old;
    std::shared_ptr<SmartLogger> current;
    {
        std::lock_guard lock(g_logger_mutex);
        // Read under the lock: a manager that detach_transport_log_panel has
        // taken out of the store is never attached again.
        LogPanelManagerInterface* panel = global_config().get_ui_log_manager();
        if (!g_smart_logger) {
            g_smart_logger = make_smart_logger(panel);
            g_smart_logger_panel = panel;
        } else if (panel != g_smart_logger_panel) {
            // The log panel came (or changed): pending summaries go to the
            // old targets, later ones to the new panel too.
            old = std::move(g_smart_logger);
            g_smart_logger = make_smart_logger(panel);
            g_smart_logger_panel = panel;
        }
        current = g_smart_logger;
    }
    // Closed after the unlock, as closing joins the flush threads and would hold up other callers
    // waiting for the logger.
    if (old) old->close();
    return current;
}

// Rebuilds even when the panel is the same, unlike get_transport_smart_logger.
void refresh_transport_log_manager() {
    std::shared_ptr<SmartLogger> old;
    {
        std::lock_guard lock(g_logger_mutex);
        old = std::move(g_smart_logger);
        g_smart_logger_panel = global_config().get_ui_log_manager();
        g_smart_logger = make_smart_logger(g_smart_logger_panel);
    }
    if (old) old->close();
}

void detach_transport_log_panel(LogPanelManagerInterface* manager) {
    std::shared_ptr<SmartLogger> old;
    {
        std::lock_guard lock(g_logger_mutex);
        // Cleared before the rebuild, so the new logger is not tied to this manager. A different
        // manager registered meanwhile stays, and a null argument clears nothing, but the logger
        // is rebuilt either way.
        if (manager && global_config().get_ui_log_manager() == manager) global_config().set_ui_log_manager(nullptr);
        old = std::move(g_smart_logger);
        g_smart_logger_panel = global_config().get_ui_log_manager();
        g_smart_logger = make_smart_logger(g_smart_logger_panel);
    }
    // Joins the old logger's flush threads; what they held is written here.
    if (old) old->close();
}

void transport_report(LogLevel level, const std::string& text) {
    if (auto smart = get_transport_smart_logger()) smart->log_batch(text, std::string(level_name(level)));
}
