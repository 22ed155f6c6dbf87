// The fault soak's fault injection (answer_faults.h).
#include "answer_faults.h"

#include <algorithm>
#include <cstdio>

#include "soak_table.h"

namespace soak {

namespace {

constexpr std::array<const char*, FAULT_KINDS> NAMES{"none",     "drop",      "noise", "false-start", "flip",
                                                     "truncate", "duplicate", "delay", "withhold",    "header-start"};
constexpr std::size_t DATA_AT = 8;  // after the payload's protocol and flags (no time stamp)
constexpr std::size_t TRAILER = 2;

std::size_t slot(unsigned kind) { return kind == simhand::ANSWER_TPDO ? 0 : 1; }

// Length of a hand's SDO answer from its command byte (two extension bytes),
// 0 for anything else (the padding).
std::size_t answer_length(std::uint8_t c) {
    switch (c) {
        case 0x61: return 6;
        case 0x63:
        case 0x73: return 10;
        case 0x75: return 7;
        case 0x77: return 8;
        case 0x79: return 10;
        case 0x7D: return 14;
        default: return 0;
    }
}

void put_crc(std::vector<std::uint8_t>& frame) {
    const std::uint16_t sum = simhand::crc16(frame.data(), frame.size() - TRAILER);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(sum);
}

// Length of a hand's read answer from its command byte, the forms a read
// request of the two-extension form can have for an answer (a value or an
// error), at `m` with `left` bytes; 0 for anything else.
std::size_t read_answer_length(const std::uint8_t* m, std::size_t left) {
    switch (m[0]) {
        case 0x7B: return left >= 7 ? 7 + std::size_t{m[6]} : 0;
        case 0x61: return 0;  // a write's acknowledgement answers no read
        default: return answer_length(m[0]);
    }
}

// Whether a frame of the hand's, as it goes on a line without CRC, is one
// that the frame format and its exchange let through: sync bytes, ids, a
// length word whose length is the frame's (the reply quota is free), a
// trailer of 00 00 or the frame's own CRC, a PDO or NRT payload with flags
// bits 4-0 clear whose header fits, and for an NRT answer whole read
// answers, each naming (form, index, subindex, link id) a request of the
// exchange, `asked` (the answer's own messages as built), then zero padding.
// A flip that leaves a frame like this is one no check can see without CRC.
bool passes_without_crc(const std::vector<std::uint8_t>& f, unsigned kind,
                        const std::vector<std::array<std::uint8_t, 5>>& asked) {
    const std::size_t len = f.size();
    if (len < 16 || f[0] != 0xAA || f[1] != 0x55 || f[2] != simhand::HAND_ID || f[3] != simhand::HUB_ID) return false;
    if (((f[4] >> 2) + 1u) * 16u != len) return false;
    const bool zeros = f[len - 2] == 0 && f[len - 1] == 0;
    const std::uint16_t sum = simhand::crc16(f.data(), len - TRAILER);
    if (!zeros && (f[len - 2] != (sum >> 8) || f[len - 1] != (sum & 0xFF))) return false;
    const std::uint8_t protocol = f[6];
    const std::uint8_t flags = f[7];
    if (protocol != (kind == simhand::ANSWER_TPDO ? simhand::PROTOCOL_PDO : simhand::PROTOCOL_NRT)) return false;
    if ((flags & 0x1F) != 0) return false;
    constexpr std::array<std::size_t, 4> STAMP{0, 4, 4, 8};
    const std::size_t header = 2 + ((flags & 0x80) != 0 ? 2 : 0) + STAMP[(flags >> 5) & 3];
    if (header > len - 8) return false;
    if (kind == simhand::ANSWER_TPDO) return true;  // its data are the hand's own
    std::vector<bool> taken(asked.size(), false);
    const std::size_t end = len - TRAILER;
    std::size_t k = 6 + header;
    while (k < end && f[k] != 0) {
        const std::size_t n = read_answer_length(f.data() + k, end - k);
        if (n < 6 || k + n > end) return false;
        bool found = false;
        for (std::size_t i = 0; i < asked.size() && !found; ++i) {
            if (taken[i] || (asked[i][0] >> 5) != (f[k] >> 5)) continue;
            if (!std::equal(asked[i].begin() + 1, asked[i].end(), f.begin() + static_cast<std::ptrdiff_t>(k + 1)))
                continue;
            taken[i] = found = true;
        }
        if (!found) return false;
        k += n;
    }
    return std::all_of(f.begin() + static_cast<std::ptrdiff_t>(k), f.begin() + static_cast<std::ptrdiff_t>(end),
                       [](std::uint8_t v) { return v == 0; });
}

// The frame the hub's reader takes from what the hand wrote for an answer
// (its first sync bytes on, as long as its length word says; a frame cut
// short is made up by the next answer's first bytes), or nothing when it
// begins with no sync.
std::vector<std::uint8_t> frame_read(std::vector<std::uint8_t> written) {
    if (written.size() < 5 || written[0] != 0xAA || written[1] != 0x55) return {};
    const std::size_t len = ((written[4] >> 2) + 1u) * 16u;
    static constexpr std::array<std::uint8_t, 4> NEXT{0xAA, 0x55, simhand::HAND_ID, simhand::HUB_ID};
    for (std::size_t i = 0; written.size() < len; ++i) written.push_back(i < NEXT.size() ? NEXT[i] : 0);
    written.resize(len);
    return written;
}

}  // namespace

const char* name_of(Fault_Kind kind) { return NAMES[static_cast<std::size_t>(kind)]; }

std::optional<Fault_Kind> parse_fault(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (name == NAMES[i]) return static_cast<Fault_Kind>(i);
    return std::nullopt;
}

std::vector<Fault_Kind> parse_faults(std::string_view list) {
    if (list == "all") return {ALL_FAULTS.begin(), ALL_FAULTS.end()};
    std::vector<Fault_Kind> kinds;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const auto kind = parse_fault(list.substr(0, comma));
        if (!kind || *kind == Fault_Kind::NONE) return {};
        kinds.push_back(*kind);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return kinds;
}

bool damages(Fault_Kind kind) {
    switch (kind) {
        case Fault_Kind::DROP:
        case Fault_Kind::NOISE:
        case Fault_Kind::FALSE_START:
        case Fault_Kind::FLIP:
        case Fault_Kind::TRUNCATE:
        case Fault_Kind::HEADER_START: return true;
        default: return false;
    }
}

std::string Answer_Record::label() const {
    return std::string(name_of(fault)) + (kind == simhand::ANSWER_TPDO ? " (TPDO)" : " (NRT)");
}

std::string Answer_Record::what() const {
    auto hex = [](const std::uint8_t* b, std::size_t n) {
        std::string s;
        char x[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(x, sizeof x, i ? " %02x" : "%02x", b[i]);
            s += x;
        }
        return s;
    };
    std::string s = std::string(kind == simhand::ANSWER_TPDO ? "TPDO" : "NRT") + " answer #" + std::to_string(seq) +
                    " (" + std::to_string(length) + " bytes";
    if (kind == simhand::ANSWER_TPDO)
        s += ", counter " + std::to_string(tpdo_counter);
    else
        s += ", " + std::to_string(messages) + " SDO answers";
    s += "): ";
    switch (fault) {
        case Fault_Kind::NONE: s += "sent whole"; break;
        case Fault_Kind::DROP: s += "byte " + std::to_string(position) + " dropped"; break;
        case Fault_Kind::NOISE:
        case Fault_Kind::FALSE_START:
        case Fault_Kind::HEADER_START:
            s += std::string(fault == Fault_Kind::NOISE ? "noise " : "false start ") +
                 hex(inserted.data(), inserted_len) + " inserted at byte " + std::to_string(position);
            break;
        case Fault_Kind::FLIP:
            s += "bit " + std::to_string(bit) + " of byte " + std::to_string(position) + " flipped";
            break;
        case Fault_Kind::TRUNCATE: s += "cut after " + std::to_string(position) + " bytes"; break;
        case Fault_Kind::DUPLICATE: s += "sent twice"; break;
        case Fault_Kind::DELAY: s += "delayed"; break;
        case Fault_Kind::WITHHOLD: s += "withheld"; break;
    }
    if (unseen) s += " (no check can see it without CRC)";
    if (burst) {
        s += "; after a noise burst of " + std::to_string(burst_size) + " bytes " + hex(burst_bytes.data(), burst_len);
        if (burst_size > burst_len) s += " ..";
    }
    return s;
}

Answer_Faults::Answer_Faults(Fault_Options options) : options_(std::move(options)), rng_(options_.seed) {
    // Room for a long run up front: growing these (a vector moved, a map
    // rehashed, 0.1-0.5 s at a million entries) on the hand's thread would
    // hold up its answers, and show as the hub's lateness.
    records_.reserve(1 << 21);
    carriers_.reserve(1 << 22);  // every key a read can have: 4 links x 4096 entries x 256 tags
}

simhand::Answer_Filter Answer_Faults::filter() {
    return [this](unsigned kind, std::vector<std::uint8_t> frame) { return apply(kind, std::move(frame)); };
}

Fault_Kind Answer_Faults::choose(unsigned kind) {
    if ((options_.applies_to & kind) == 0 || options_.kinds.empty()) return Fault_Kind::NONE;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) >= options_.rate) return Fault_Kind::NONE;
    return options_.kinds[rng_() % options_.kinds.size()];
}

std::vector<std::uint8_t> Answer_Faults::noise(std::size_t min, std::size_t max) {
    std::vector<std::uint8_t> b(min + rng_() % (max - min + 1));
    for (auto& v : b) v = static_cast<std::uint8_t>(rng_());
    return b;
}

std::vector<std::uint8_t> Answer_Faults::false_start() {
    // Half of them name the hand and the hub, as a frame of the hand would.
    std::vector<std::uint8_t> b{0xAA, 0x55};
    if (rng_() % 2 == 0) {
        b.insert(b.end(), {0xA0, 0x00, static_cast<std::uint8_t>(rng_()), static_cast<std::uint8_t>(rng_())});
    } else {
        const auto more = noise(0, 3);
        b.insert(b.end(), more.begin(), more.end());
    }
    return b;
}

std::vector<std::uint8_t> Answer_Faults::burst() {
    switch (rng_() % 3) {
        case 0: return noise(1, 24);
        case 1: {
            std::vector<std::uint8_t> b = noise(0, 12);
            const auto start = false_start();
            b.insert(b.end(), start.begin(), start.end());
            return b;
        }
        default: {
            std::vector<std::uint8_t> b;
            for (std::size_t i = 1 + rng_() % 10; i > 0; --i) b.insert(b.end(), {0xAA, 0x55});
            return b;
        }
    }
}

void Answer_Faults::note_messages(const std::vector<std::uint8_t>& frame, Answer_Record& r,
                                  std::vector<std::array<std::uint8_t, 5>>& asked) {
    const std::size_t end = frame.size() - TRAILER;
    std::size_t k = DATA_AT;
    while (k < end) {
        const std::size_t n = answer_length(frame[k]);
        if (n == 0 || k + n > end) break;
        carriers_[sdo_key_of(frame.data() + k)].push_back(r.seq);
        asked.push_back({frame[k], frame[k + 1], frame[k + 2], frame[k + 3], frame[k + 4]});
        ++r.messages;
        k += n;
    }
}

std::vector<simhand::Line_Piece> Answer_Faults::apply(unsigned kind, std::vector<std::uint8_t> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer_Record r;
    r.seq = records_.size() + 1;
    r.kind = kind;
    r.at = Clock::now();
    r.length = frame.size();
    ++counts_.answers[slot(kind)];

    // The content every answer is checked by.
    std::vector<std::array<std::uint8_t, 5>> asked;  // what its SDO answers name of their requests
    if (kind == simhand::ANSWER_TPDO) {
        r.tpdo_counter = next_counter_++;
        const std::vector<std::uint8_t> data = tpdo_data(r.tpdo_counter, options_.tpdo_id);
        if (frame.size() >= DATA_AT + data.size() + TRAILER) {
            std::copy(data.begin(), data.end(), frame.begin() + DATA_AT);
            if (options_.crc) put_crc(frame);
        }
        tpdo_seqs_.push_back(r.seq);
    } else {
        note_messages(frame, r, asked);
    }

    std::vector<simhand::Line_Piece> pieces;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < options_.burst_rate) {
        const std::vector<std::uint8_t> b = burst();
        r.burst = true;
        r.burst_len = static_cast<std::uint8_t>(std::min(b.size(), r.burst_bytes.size()));
        r.burst_size = static_cast<std::uint8_t>(b.size());
        std::copy_n(b.begin(), r.burst_len, r.burst_bytes.begin());
        pieces.push_back({std::chrono::microseconds(0), b});
        ++counts_.bursts;
    }

    r.fault = choose(kind);
    const std::size_t len = frame.size();
    // Without CRC, damage that leaves the frame the hub reads one that the
    // format and the exchange allow cannot be seen: a flip in a value, in a
    // TPDO answer's data, in the reply quota or in a message's byte 5, a
    // command flipped to a longer one that takes up padding, noise inside a
    // TPDO answer no longer than its padding.
    // The messages of such a frame carry their keys as damaged (a flip in a
    // tag makes the answer of another read of the entry): noted as carried
    // by this answer too, a datagram with one is traced to it.
    const auto unseen = [&](const std::vector<std::uint8_t>& written) {
        const std::vector<std::uint8_t> read = frame_read(written);
        r.unseen = !options_.crc && passes_without_crc(read, kind, asked);
        if (!r.unseen) return;
        ++counts_.unseen[slot(kind)];
        if (kind == simhand::ANSWER_TPDO) return;
        for (std::size_t k = DATA_AT; k < read.size() - TRAILER;) {
            const std::size_t n = answer_length(read[k]);
            if (n == 0 || k + n > read.size() - TRAILER) break;
            std::vector<std::uint64_t>& seqs = carriers_[sdo_key_of(read.data() + k)];
            if (seqs.empty() || seqs.back() != r.seq) seqs.push_back(r.seq);
            k += n;
        }
    };
    switch (r.fault) {
        case Fault_Kind::NONE: pieces.push_back({{}, std::move(frame)}); break;
        case Fault_Kind::DROP:
            r.position = rng_() % len;
            frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(r.position));
            unseen(frame);
            pieces.push_back({{}, std::move(frame)});
            break;
        case Fault_Kind::NOISE:
        case Fault_Kind::FALSE_START:
        case Fault_Kind::HEADER_START: {
            // A header of the hand's right after the answer's own header:
            // the answer's payload header reads as the false frame's.
            std::vector<std::uint8_t> in;
            if (r.fault == Fault_Kind::HEADER_START)
                in = {0xAA,
                      0x55,
                      simhand::HAND_ID,
                      simhand::HUB_ID,
                      static_cast<std::uint8_t>(rng_()),
                      static_cast<std::uint8_t>(rng_())};
            else
                in = r.fault == Fault_Kind::NOISE ? noise(1, 8) : false_start();
            r.position = r.fault == Fault_Kind::HEADER_START ? 6 : 1 + rng_() % (len - 1);
            r.inserted_len = static_cast<std::uint8_t>(std::min(in.size(), r.inserted.size()));
            std::copy_n(in.begin(), r.inserted_len, r.inserted.begin());
            frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(r.position), in.begin(), in.end());
            unseen(frame);
            // The answer refused, the reader looks inside it: a false header
            // whose length word gives an NRT answer's own length makes a frame
            // of the answer's bytes, its last padding bytes as the trailer,
            // that passes with the values right (so does the answer itself
            // behind a false start of its own first bytes, AA 55 at byte 2).
            if (!r.unseen && kind != simhand::ANSWER_TPDO)
                unseen({frame.begin() + static_cast<std::ptrdiff_t>(r.position), frame.end()});
            pieces.push_back({{}, std::move(frame)});
            break;
        }
        case Fault_Kind::FLIP: {
            r.position = rng_() % len;
            r.bit = static_cast<std::uint8_t>(rng_() % 8);
            frame[r.position] ^= static_cast<std::uint8_t>(1u << r.bit);
            unseen(frame);
            pieces.push_back({{}, std::move(frame)});
            break;
        }
        case Fault_Kind::TRUNCATE:
            r.position = 1 + rng_() % (len - 1);
            frame.resize(r.position);
            pieces.push_back({{}, std::move(frame)});
            break;
        case Fault_Kind::DUPLICATE:
            pieces.push_back({{}, frame});
            pieces.push_back({{}, std::move(frame)});
            break;
        case Fault_Kind::DELAY:
            r.at += options_.delay;
            pieces.push_back({options_.delay, std::move(frame)});
            break;
        case Fault_Kind::WITHHOLD: break;
    }
    if (r.fault != Fault_Kind::NONE) ++counts_.faults[static_cast<std::size_t>(r.fault)][slot(kind)];
    if (r.fault != Fault_Kind::NONE || r.burst) faulted_.push_back(r.seq);
    records_.push_back(r);
    return pieces;
}

std::optional<Answer_Record> Answer_Faults::carrier(Sdo_Key key, Clock::time_point sent) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = carriers_.find(key);
    if (it == carriers_.end()) return std::nullopt;
    for (const std::uint64_t seq : it->second)
        if (records_[seq - 1].at >= sent) return records_[seq - 1];
    return std::nullopt;
}

std::optional<Answer_Record> Answer_Faults::carrier_until(Sdo_Key key, Clock::time_point until) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = carriers_.find(key);
    if (it == carriers_.end()) return std::nullopt;
    for (auto seq = it->second.rbegin(); seq != it->second.rend(); ++seq)
        if (records_[*seq - 1].at <= until) return records_[*seq - 1];
    return std::nullopt;
}

std::optional<Answer_Record> Answer_Faults::record(std::uint64_t seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq == 0 || seq > records_.size()) return std::nullopt;
    return records_[seq - 1];
}

std::optional<Answer_Record> Answer_Faults::tpdo_answer(std::uint32_t counter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counter >= tpdo_seqs_.size()) return std::nullopt;
    return records_[tpdo_seqs_[counter] - 1];
}

std::optional<Answer_Record> Answer_Faults::last_fault_before(Clock::time_point t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it =
        std::upper_bound(faulted_.begin(), faulted_.end(), t,
                         [this](Clock::time_point at, std::uint64_t seq) { return at < records_[seq - 1].at; });
    if (it == faulted_.begin()) return std::nullopt;
    return records_[*std::prev(it) - 1];
}

std::vector<Answer_Record> Answer_Faults::tpdo_answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Answer_Record> out;
    out.reserve(tpdo_seqs_.size());
    for (const std::uint64_t seq : tpdo_seqs_) out.push_back(records_[seq - 1]);
    return out;
}

Fault_Counts Answer_Faults::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

}  // namespace soak
