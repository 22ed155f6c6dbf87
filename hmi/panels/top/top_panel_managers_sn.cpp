// The serial-number readout of the top panel's manager: after every connect
// it reads the hand's six serial-number parts (from system version 1.1.0 on)
// and shows the number in the panel's label.
#include "panels/top/top_panel_managers.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>

#include <fmt/format.h>

#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping_rules.h"
#include "driver/socket_client.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/hand/sn_parts.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"

namespace {

// Drives the serial-number readout as a small state machine. start_sn_read drops the cached parts
// and starts the timer; update_device_sn then waits for the object dictionary and a system
// version, and either settles or requests the parts and calls check_sn_parts. That method rechecks
// through its own single shots until the parts are complete or the retry count is used up.
// connection_generation_ ties a delayed check to the readout that began it, and sn_read_attempted
// marks the readout as settled.
const QString kNoSn = QStringLiteral("SN: --");

// The valid UTF-8 sequences of `bytes`, every invalid part dropped.
std::string utf8_valid_part(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            // 0xC0 and 0xC1 match no branch below, because they could only begin overlong forms of
            // ASCII.
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // A lower second byte would be an overlong form; after 0xED, one above 0x9F would
            // encode a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            // Higher second bytes would go past U+10FFFF.
            if (b == 0xF4) hi = 0x8F;
        } else {
            ++i;  // not a lead byte
            continue;
        }
        // k ends as the number of bytes that fit. For E2 82 41 it stops at 2, so E2 82 is dropped
        // and 41 is read next as "A"; a sequence cut off by the end of the input is dropped the
        // same way.
        int k = 1;
        for (; k < len && i + k < n; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == len) out.append(bytes.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(k);
    }
    return out;
}

// Works on single bytes: bytes of multi-byte characters are 0x80 or above and never match, so
// trimming can't split a character.
bool is_space(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
}

std::string parts_text(const std::vector<std::optional<std::int64_t>>& parts) {
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i] ? std::to_string(*parts[i]) : std::string("None");
    }
    return out + "]";
}

}  // namespace

// An empty result means either a failure or a text with nothing left after trimming; only a
// failure writes to error, and success doesn't clear it, so pass in an empty string.
std::string parts_to_sn_string(const std::vector<std::int64_t>& parts, std::string* error) {
    std::vector<std::uint32_t> words;
    for (const auto v : parts) {
        // Checked before the cast, which would otherwise wrap: 0x100000000 would become 0.
        if (v < 0 || v > 0xFFFFFFFFLL) {
            if (error) *error = v < 0 ? "can't convert negative int to unsigned" : "int too big to convert";
            return {};
        }
        words.push_back(static_cast<std::uint32_t>(v));
    }
    std::string s = utf8_valid_part(sn_part_bytes(words));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    // Trailing NULs had to go first, since is_space doesn't match them: "AB", a space and two NULs
    // would otherwise keep the space.
    std::size_t first = 0;
    while (first < s.size() && is_space(s[first])) ++first;
    std::size_t last = s.size();
    while (last > first && is_space(s[last - 1])) --last;
    return s.substr(first, last - first);
}

void TopPanelManagers::start_sn_read() {
    // Makes any recheck still pending from an earlier readout return without effect.
    ++connection_generation_;
    sn_read_attempted = false;
    device_sn.reset();
    // Parts left from an earlier read would otherwise pass as a complete number.
    for (const char* part : kSnPartNames) od_adapter->clear_value_by_name(part);
    hmi_log()->debug("SN cache cleared before reading");
    sn_read_timer->start(500);
    hmi_log()->info("SN read timer started");
}

void TopPanelManagers::stop_sn_read() {
    ++connection_generation_;
    sn_read_timer->stop();
    sn_read_attempted = false;
    device_sn.reset();
    // A second hand must never show the first one's number or system version.
    if (top_panel && top_panel->sn_label) set_text_if_changed(top_panel->sn_label, kNoSn);
    // "version" is the text for unknown; update_system_firmware_info stops its timer once it finds
    // anything else here.
    system_firmware_version = "version";
    hmi_log()->info("SN read timer stopped");
}

std::optional<std::array<int, 3>> TopPanelManagers::_get_system_version() {
    try {
        const auto v = od_adapter->get_value_by_name(main_board_entry::System_Version.name);
        if (!v) return std::nullopt;
        const auto w = static_cast<std::uint32_t>(v->as_int());
        // Lowest byte first, top byte ignored: 0x00030201 gives 1.2.3.
        return std::array<int, 3>{static_cast<int>(w & 0xFF), static_cast<int>((w >> 8) & 0xFF),
                                  static_cast<int>((w >> 16) & 0xFF)};
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to get system version: ") + e.what());
        return std::nullopt;
    }
}

bool TopPanelManagers::_check_sn_support() {
    const auto v = _get_system_version();
    // Compares major, then minor, then patch, so 1.0.9 is too old and 1.10.0 is enough. An unknown
    // version counts as unsupported.
    return v && *v >= SN_MIN_SYSTEM_VERSION;
}

void TopPanelManagers::_display_sn(const std::string& sn) {
    // The prefix must match kNoSn: read_sn_again passes "--" to get the same text.
    if (top_panel && top_panel->sn_label) set_text_if_changed(top_panel->sn_label, "SN: " + QString::fromStdString(sn));
}

std::string TopPanelManagers::_parts_to_sn_string(const std::vector<std::int64_t>& parts) {
    std::string error;
    std::string sn = parts_to_sn_string(parts, &error);
    if (!error.empty()) hmi_log()->error("Failed to convert SN parts to string: " + error);
    return sn;
}

// The leading :: is needed, as the plain name would find this method instead of the free function.
void TopPanelManagers::request_sn_parts() { ::request_sn_parts(*controller, hand->dev_name()); }

std::vector<std::optional<std::int64_t>> TopPanelManagers::cached_sn_parts() const {
    const auto parts = ::cached_sn_parts(*od_adapter);
    return {parts.begin(), parts.end()};
}

void TopPanelManagers::settle_sn() {
    sn_read_attempted = true;
    sn_read_timer->stop();
}

// Serial-number readout, every 500 ms from connect until it settles.
void TopPanelManagers::update_device_sn() {
    if (sn_read_attempted) {
        sn_read_timer->stop();
        return;
    }
    if (!client->od()) return;
    const auto version = _get_system_version();
    // Unknown is not the same as too old: returning without settling lets the next tick try again.
    if (!version) {
        hmi_log()->debug("SN read: system version not available yet");
        return;
    }
    if (*version < SN_MIN_SYSTEM_VERSION) {
        hmi_log()->info(fmt::format("SN not displayed: system version {}.{}.{} < 1.1.0", (*version)[0], (*version)[1],
                                    (*version)[2]));
        if (top_panel && top_panel->sn_label && top_panel->sn_label->text() != kNoSn) {
            top_panel->sn_label->setText(kNoSn);
            hmi_log()->debug("SN label reset to default due to unsupported system version");
        }
        settle_sn();
        return;
    }
    request_sn_parts();
    _sn_force_refresh_retry = 0;
    check_sn_parts(connection_generation_);
}

void TopPanelManagers::check_sn_parts(std::uint64_t generation) {
    // A re-check of an earlier connection ends here.
    if (generation != connection_generation_) return;
    const auto parts = cached_sn_parts();
    const bool missing = std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p.has_value(); });
    if (missing) {
        if (_sn_force_refresh_retry < 5) {
            ++_sn_force_refresh_retry;
            hmi_log()->debug(
                fmt::format("SN parts not ready yet (retry {}): {}", _sn_force_refresh_retry, parts_text(parts)));
            // Parts that did arrive are dropped too, so the whole set is asked for again.
            for (const char* part : kSnPartNames) od_adapter->clear_value_by_name(part);
            request_sn_parts();
            // With this as context, Qt drops the call if the manager is destroyed first;
            // generation is captured by value to be compared with the current one.
            QTimer::singleShot(sn_recheck_delay_ms, this, guarded([this, generation] { check_sn_parts(generation); }));
        } else {
            hmi_log()->warning("SN parts not ready after retries: " + parts_text(parts));
            settle_sn();
        }
        return;
    }
    std::vector<std::int64_t> values;
    // Each part has a value here, because the missing case has returned.
    for (const auto& p : parts) values.push_back(*p);
    if (std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 0; })) {
        hmi_log()->info("SN not displayed: SN not written (all zeros)");
        settle_sn();
        return;
    }
    const std::string sn = _parts_to_sn_string(values);
    if (!sn.empty()) {
        device_sn = sn;
        _display_sn(sn);
        hmi_log()->info("Device SN displayed: " + sn);
    } else {
        hmi_log()->info("SN not displayed: failed to convert SN parts to string");
    }
    // Settles after a failed conversion too, so the parts are not read again until the next
    // start_sn_read.
    settle_sn();
}
