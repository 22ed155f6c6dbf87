/*
 * Converts a serial number between text and six 32-bit words, and moves those words between the
 * hand and the cache. The request functions only send reads through the controller; the cached
 * values are picked up separately by name, so a caller requests first and collects later. Part
 * index k means the same part throughout.
 */
#include "panels/common/hand/sn_parts.h"

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary_adapter.h"

namespace {

using Read = void (EnhancedBaseController::*)(const std::string&);

// Must stay in the order of kSnPartNames, since the same k picks the read here and the cache name
// there.
const std::array<Read, 6> kPartReads{
    &EnhancedBaseController::spinal_sn_part1_update, &EnhancedBaseController::spinal_sn_part2_update,
    &EnhancedBaseController::spinal_sn_part3_update, &EnhancedBaseController::spinal_sn_part4_update,
    &EnhancedBaseController::spinal_sn_part5_update, &EnhancedBaseController::spinal_sn_part6_update};

}  // namespace

std::string sn_part_bytes(std::span<const std::uint32_t> parts) {
    std::string bytes;
    bytes.reserve(parts.size() * 4);
    for (const std::uint32_t part : parts) {
        // Shifting fixes the byte order whatever the host's: 0x32314E53 gives 53 4E 31 32, the
        // text "SN12". Zero padding is kept in the result.
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((part >> (8 * b)) & 0xFF));
    }
    return bytes;
}

std::optional<SnParts> sn_text_parts(std::string_view sn) {
    // A longer text is refused, not cut; a shorter one leaves the zero-initialised tail as
    // padding.
    if (sn.size() > 24) return std::nullopt;
    std::array<std::uint8_t, 24> bytes{};
    for (std::size_t i = 0; i < sn.size(); ++i) bytes[i] = static_cast<std::uint8_t>(sn[i]);
    SnParts parts{};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        parts[k] = static_cast<std::uint32_t>(bytes[4 * k]) | static_cast<std::uint32_t>(bytes[4 * k + 1]) << 8 |
                   static_cast<std::uint32_t>(bytes[4 * k + 2]) << 16 |
                   static_cast<std::uint32_t>(bytes[4 * k + 3]) << 24;
    }
    return parts;
}

std::array<std::optional<std::int64_t>, 6> cached_sn_parts(ObjectDictionaryAdapter& adapter) {
    std::array<std::optional<std::int64_t>, 6> parts;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (const auto value = adapter.get_value_by_name(kSnPartNames[k])) parts[k] = value->as_int();
    }
    return parts;
}

std::optional<SnParts> complete_sn_parts(ObjectDictionaryAdapter& adapter) {
    const auto values = cached_sn_parts(adapter);
    SnParts parts{};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (!values[k]) return std::nullopt;
        // The cast keeps the low 32 bits, so a cached -1 becomes 0xFFFFFFFF.
        parts[k] = static_cast<std::uint32_t>(*values[k]);
    }
    return parts;
}

// A k above 5 makes at() throw std::out_of_range before anything is sent.
void request_sn_part(EnhancedBaseController& controller, std::size_t k, const std::string& device) {
    (controller.*kPartReads.at(k))(device);
}

void request_sn_parts(EnhancedBaseController& controller, const std::string& device) {
    for (std::size_t k = 0; k < kPartReads.size(); ++k) request_sn_part(controller, k, device);
}
