// Arbitrary received frames through the session's frame checks, the NRT
// answer splitter and the TPDO hand-over. The first input byte picks the
// CRC switch (bit 0) and whether the frame's header and CRC are made valid
// first (bit 1), so that the payload paths are reached often; the rest is
// the frame, in a buffer of exactly its size so that any read beyond it is
// caught. With bit 2 the rest is instead a run of the answers owed: requests
// written, waits ended, writes cut, answers paired, time going on, and a
// stop; every request owed is answered, counted as never answered, cut
// (sent again), or dropped at the stop, and the time-outs counted are those
// never answered and the answers paired with none.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rt_serial/nrt_sdo.h"
#include "rt_serial/session_owed.h"
#include "rt_serial/session_rx.h"
#include "rt_serial/spb_queue.h"

namespace rt = Kelohub_Core::RT_Serial;

namespace {

struct Tpdo_Copy {
    std::vector<std::uint8_t> data;
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
};

void take_tpdo(void* arg, const std::uint8_t* data, std::size_t length) {
    auto* copy = static_cast<Tpdo_Copy*>(arg);
    if (data < copy->begin || data + length > copy->end) std::abort();  // outside the received frame
    copy->data.assign(data, data + length);
}

using rt::Control::Frame_Kind;
using rt::Control::Owed_Answers;

// The input's bytes one at a time, zeros once it is spent.
struct Script {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool done() const { return at == end; }
    std::uint8_t next() { return at != end ? *at++ : 0; }
};

// An SDO message of one of a few entries and link ids, so that answers and
// requests often meet: a request (read or write) or an answer (a value, a
// write's acknowledgement, an error, or a few bytes of anything).
std::vector<std::uint8_t> message(Script& in, bool request) {
    const std::uint8_t pick = in.next();
    const std::uint8_t index_low = pick & 0x03;
    const std::uint8_t subindex = (pick >> 2) & 0x01;
    const std::uint8_t link = (pick >> 3) & 0x03;
    const std::uint8_t form = (pick >> 5) & 0x07;
    if (request) {
        if (form & 1) return {0x60, 0x20, index_low, subindex, link, 0x00, in.next()};
        return {0x70, 0x20, index_low, subindex, link, 0x00};
    }
    switch (form) {
        case 0:
        case 1:
        case 2: return {0x79, 0x20, index_low, subindex, link, 0x00, in.next(), 0, 0, 0};
        case 3:
        case 4: return {0x61, 0x20, index_low, subindex, link, 0x00};
        case 5: return {0x73, 0x20, index_low, subindex, link, 0x00, 0x00, 0x00, 0x02, 0x06};
        default: {
            std::vector<std::uint8_t> any(1 + in.next() % 12);
            for (std::uint8_t& b : any) b = in.next();
            return any;
        }
    }
}

void run_ledger(Script in) {
    static Owed_Answers* owed = new Owed_Answers;  // large: made once, reset per run
    *owed = Owed_Answers{};
    std::atomic<std::uint64_t> timeouts{0};
    owed->count_in(timeouts);
    std::vector<std::uint64_t> ids;
    std::uint64_t position = 0;
    std::uint64_t now = 1'000'000;
    std::uint64_t pairs = 0;
    const auto check = [&] {
        const Owed_Answers::Totals& t = owed->totals();
        std::uint64_t still = 0;
        for (const std::uint64_t id : ids) still += owed->owed(id);
        if (t.owed != ids.size()) std::abort();
        if (t.owed != t.answered + t.unanswered + t.cut + t.dropped + still) std::abort();
        if (timeouts.load() != t.unanswered + t.unpaired) std::abort();
        if (t.answered + t.unpaired != pairs) std::abort();
    };
    const auto some_id = [&] {
        const std::uint8_t back = in.next();
        return ids.empty() ? std::uint64_t{0} : ids[ids.size() - 1 - back % std::min<std::size_t>(ids.size(), 32)];
    };
    while (!in.done() && ids.size() < 8000) {
        const std::uint8_t op = in.next();
        now += (op >> 3) * 500'000ull;  // up to 15.5 ms on
        switch (op & 0x07) {
            case 0: {
                const std::uint64_t id = owed->owe(Frame_Kind::PDO, position, now);
                if (owed->owed(id) != true) std::abort();
                ids.push_back(id);
                position += 16;
                break;
            }
            case 1: {
                std::vector<std::uint8_t> requests;
                rt::Protocol::SDO::Packed_Messages packed;
                for (std::size_t n = 1 + in.next() % 4; n > 0; --n) {
                    const std::vector<std::uint8_t> m = message(in, true);
                    requests.insert(requests.end(), m.begin(), m.end());
                    packed.lengths[packed.count++] = static_cast<std::uint16_t>(m.size());
                }
                ids.push_back(owed->owe(Frame_Kind::NRT, position, now, requests.data(), &packed));
                position += 32;
                break;
            }
            case 2:
                if (const std::uint64_t id = some_id()) owed->wait_ended(id);
                break;
            case 3:
                if (const std::uint64_t id = some_id()) owed->cut(id);
                break;
            case 4:
            case 5: {
                const bool nrt = (op & 0x07) == 5;
                const std::uint64_t at = position - std::min<std::uint64_t>(position, in.next() % 64);
                std::vector<std::uint8_t> data;
                if (nrt)
                    for (std::size_t n = in.next() % 4; n > 0; --n) {
                        const std::vector<std::uint8_t> m = message(in, false);
                        data.insert(data.end(), m.begin(), m.end());
                    }
                data.resize(data.size() + in.next() % 8, 0x00);  // padding
                if (nrt) {
                    // The exchange checks look, and change nothing.
                    (void)owed->answers_a_frame(at, data.data(), data.size());
                    (void)owed->may_answer(data.data(), data.size() / 2, data.size());
                }
                const Owed_Answers::Pairing p =
                    nrt ? owed->pair(Frame_Kind::NRT, at, data.data(), data.size()) : owed->pair(Frame_Kind::PDO, at);
                ++pairs;
                if (p.paired && (owed->owed(p.id) || p.latest < p.id)) std::abort();
                position += 16;
                break;
            }
            case 6:
                now += in.next() * 10'000'000ull;  // up to 2.55 s on
                owed->commit(now);
                // What the limit was due for has been counted: the next one
                // lies ahead (a timer armed for it cannot spin).
                if (const std::uint64_t limit = owed->next_limit(); limit != 0 && limit <= now) std::abort();
                break;
            default: owed->commit(now); break;
        }
        check();
    }
    // The stop: nothing is owed any more.
    owed->commit(now, true);
    check();
    for (const std::uint64_t id : ids)
        if (owed->owed(id)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 1) return 0;
    if ((input[0] & 4) != 0) {
        run_ledger({input + 1, input + size});
        return 0;
    }
    const bool check_crc = (input[0] & 1) != 0;
    std::size_t len = size - 1;
    std::vector<std::uint8_t> frame(input + 1, input + size);
    if ((input[0] & 2) != 0 && len >= 16) {
        len = std::min<std::size_t>(len / 16 * 16, 1024);
        frame.resize(len);
        frame[0] = 0xAA;
        frame[1] = 0x55;
        frame[2] = rt::Datalink::HAND_ID;
        frame[3] = rt::Datalink::HUB_ID;
        frame[4] = static_cast<std::uint8_t>(((len / 16 - 1) << 2) | (frame[4] & 0x03));
        const std::uint16_t crc = rt::Datalink::crc16(frame.data(), len - 2);
        frame[len - 2] = static_cast<std::uint8_t>(crc >> 8);
        frame[len - 1] = static_cast<std::uint8_t>(crc & 0xFF);
        frame = std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(len));
    }
    const std::uint8_t* buf = frame.empty() ? nullptr : frame.data();

    static const rt::Datalink::ID_Filter source{{rt::Datalink::HAND_ID}, true};
    static const rt::Datalink::ID_Filter destination{{rt::Datalink::HUB_ID}, true};
    rt::Control::Session::Diagnostic_Raw counters;
    SPB_Queue queue(64);
    Tpdo_Copy tpdo{{}, buf, buf + len};

    if (buf != nullptr)
        rt::Control::check_and_sort_frame(buf, len, check_crc, source, destination, counters, queue, take_tpdo, &tpdo);

    // Every frame counts exactly once: in a check counter or in ok_frames.
    // Without a CRC the payload is one of the checks, so a frame refused
    // for it counts there and not in ok_frames.
    const auto c = counters.get_copy();
    const std::uint32_t refused_payload = check_crc ? 0 : c.payload_errors;
    const std::uint32_t counted = c.ok_frames + c.header_errors + c.source_id_errors + c.destination_id_errors +
                                  c.length_errors + c.crc_errors + refused_payload;
    if (buf != nullptr && counted != 1) std::abort();
    if (c.rx_pdo + c.rx_nrt + (c.payload_errors - refused_payload) > c.ok_frames) std::abort();

    // The splitter on its own, over the raw bytes.
    if (buf != nullptr) rt::Protocol::SDO::unpack(queue, buf, len);

    std::uint8_t out[1024];
    while (std::size_t n = queue.dequeue(sizeof out, out)) {
        if (n < 4 || n > 1014) std::abort();
    }
    return 0;
}
