// The SDO and PDO codec of the HMI.
//
// SDO message (one per UDP datagram between the HMI and the hub), the form
// with two extension bytes that the HMI uses:
//   byte 0 command, 1-2 object index (high byte first), 3 subindex,
//   4 link id (the HMI sends 0, the hub fills it in), 5 segment byte (0),
//   6.. value, little-endian.
// Requests: 0x70 read (6 bytes); 0x60 / 0x62 / 0x64 write 1 / 2 / 4 bytes.
// Replies: 0x61 write done; 0x63 / 0x73 error (code in bytes 8-9, high byte
// first); 0x75 / 0x77 / 0x79 read value of 1 / 2 / 4 bytes; 0x7B counted
// value; 0x7D 8-byte value.
//
// TPDO feedback packet: byte 0 is 0, byte 1 the configured `tpdo_id_csp`,
// then twenty signed 32-bit little-endian positions, F1J1 ... F5J4.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class ObjectDictionary;
class UserConfig;
class SmartLogger;
class LogPanelManagerInterface;
enum class LogLevel : int;

using SdoBytes = std::vector<std::uint8_t>;
// A read request: always six bytes, kept in place.
using SdoReadRequest = std::array<std::uint8_t, 6>;
// A value to write: truth value, whole number, floating number, text
// (written as its UTF-8 bytes) or raw bytes.
using SdoValue = std::variant<bool, std::int64_t, double, std::string, SdoBytes>;

// The numbers an entry of one data type holds: whole numbers from `low` to
// `high` (uint8 ... int32), or finite numbers within an IEEE single's range
// (float).
struct SdoValueRange {
    std::string type;
    bool whole = true;
    double low = 0;
    double high = 0;

    // Whether the number goes out as it is: finite, within the range and,
    // for the whole-number types, whole (the encoder would cut a fraction).
    bool holds(double value) const;
    // "uint16 takes whole numbers from 0 to 65535".
    std::string text() const;
};

class TransportFormatter {
public:
    // "70 hh ll ss 00 00": the read request text of an entry.
    static std::string read_sdo_packet(int index, int subindex);
    // The same request as bytes, as it goes out (no text in between).
    static SdoReadRequest read_sdo_bytes(int index, int subindex);

    // The write request text, sized by the entry's data type in the cache.
    // Throws std::invalid_argument for an entry the cache lacks, a type that
    // cannot be written ("Invalid object type: {type}"), a text or byte
    // value of the wrong size ("Value length mismatch: ...") and
    // std::out_of_range for a number outside the type's range.
    static std::string write_sdo_packet(int index, int subindex, const SdoValue& value, const ObjectDictionary& od);
    static std::string write_sdo_packet(int index, int subindex, const SdoValue& value,
                                        const std::shared_ptr<ObjectDictionary>& od);
    // The same request as bytes, with the same checks.
    static SdoBytes write_sdo_bytes(int index, int subindex, const SdoValue& value, const ObjectDictionary& od);
    static SdoBytes write_sdo_bytes(int index, int subindex, const SdoValue& value,
                                    const std::shared_ptr<ObjectDictionary>& od);

    // The numbers an entry of `type` holds; none for a type that cannot be
    // written (bool, or any other text).
    static std::optional<SdoValueRange> value_range(const std::string& type);
    // Why `value`, as typed by a user, cannot be written to the entry, or
    // none when it can go out unchanged: the cache lacks the entry, its type
    // cannot be written, or the number is not one its type holds (a fraction
    // for a whole-number type included). The reason names the entry, its
    // type and its range. Checked before anything is sent.
    static std::optional<std::string> write_refusal(int index, int subindex, double value, const ObjectDictionary& od);
    // The same for the entry named `name` ("F1J1 Openloop Current Limit").
    static std::optional<std::string> write_refusal(const std::string& name, double value, const ObjectDictionary& od);

    // Stores the value of a read reply in the cache or reports an error
    // reply; never throws.
    static void sdo_decode(std::span<const std::uint8_t> datagram, const std::shared_ptr<ObjectDictionary>& od);

    // Stores the twenty "F{f}J{j} Position Actual Value" entries of a
    // matching feedback packet; never throws.
    static void pdo_decode(std::span<const std::uint8_t> datagram, const std::shared_ptr<ObjectDictionary>& od,
                           const std::shared_ptr<UserConfig>& config);
};

// The codec's de-duplicating logger (batch summaries every 5 s), rebuilt
// when the log panel registered in the process-wide store changes.
std::shared_ptr<SmartLogger> get_transport_smart_logger();
// Closes the codec's logger and builds a new one.
void refresh_transport_log_manager();
// Takes `manager` out of the process-wide store (when it is the one there)
// and closes the codec's logger: its flush threads, which write into the
// log panel from their own threads, end, and what they held is written on
// the calling thread (to `manager` too) before a logger without that panel
// replaces it. Called before the log panel's manager goes. GUI thread.
void detach_transport_log_panel(LogPanelManagerInterface* manager);
// Hands one report of the codec to its de-duplicating logger.
void transport_report(LogLevel level, const std::string& text);

// Also hands every report of the codec, as it is made, to `sink` (an empty
// function removes it). Used by tests to observe the codec.
using TransportReportSink = std::function<void(LogLevel, const std::string&)>;
void set_transport_report_sink(TransportReportSink sink);
