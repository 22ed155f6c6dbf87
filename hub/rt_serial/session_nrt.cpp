// The NRT scheduling: SDO messages from the transmit queue packed into NRT
// frames and sent in the gaps the PDO cycle leaves, one exchange at a time.
#include "session.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>

#include "nrt_sdo.h"
#include "session_rx.h"
#include "session_timers.h"
#include "session_tx.h"
#include "spb_queue.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t NRT_RETRY_US = 1000;

}  // namespace

void Session::nrt_wake() {
    // While an answer is awaited the line is not free, and the end of the
    // exchange runs the scheduler anyway: a message queued meanwhile waits for
    // that run instead of waking the session thread for nothing. The queue's
    // lock orders this look after the message's enqueue, and the session
    // thread clears the flag before that run looks at the queue.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (answer_awaited_.load()) return;
    // One run per burst of wake-ups: the flag is set until the run begins.
    if (nrt_wake_posted_.exchange(true)) return;
    asio::post(io_context_, [this] {
        nrt_wake_posted_.store(false);
        nrt_start_transfer(0);
    });
}

bool Session::nrt_has_work() const { return nrt_pending_ || tx_entities_->queue->count() != 0; }

void Session::nrt_retry() {
    // With work waiting the scheduler looks again 1 ms later (or earlier,
    // when an RPDO frame has been written). While the line is busy, the end
    // of what keeps it busy runs the scheduler (the awaited answer's arrival
    // or deadline, the RPDO write's completion): no timer. Idle, it arms
    // nothing: the next queued message wakes it.
    if (!line_free()) return;
    if (nrt_has_work()) nrt_start_transfer(NRT_RETRY_US);
}

void Session::nrt_start_transfer(std::uint64_t delay_us) {
    if (delay_us != 0) {
        nrt_wake_ = now_ns() + delay_us * 1000;
        nrt_timer_.expires_at(to_time_point(nrt_wake_));
        on_expiry(nrt_timer_, "NRT", [this] {
            nrt_timer_runs_.fetch_add(1, std::memory_order_relaxed);
            nrt_start_transfer(0);
        });
        return;
    }

    // Budget of this run.
    if (!pdo_running_.load()) {
        nrt_budget_ = NRT_BUDGET_PDO_OFF;
    } else {
        nrt_budget_ = calc_comm_cycle_bytes(get_next_sync_remaining_us());
        if (nrt_budget_ == 0) return nrt_retry();
    }

    // The report of a cut NRT write runs the scheduler: what it puts back goes
    // first.
    if (nrt_cut_pending_) return;

    // A waiting frame goes first.
    if (nrt_pending_) {
        if (!line_free()) return nrt_retry();
        const std::uint64_t need = nrt_pending_length_ + nrt_pending_quota_;
        if (nrt_budget_ >= need) {
            nrt_tx_.data = tx_entities_->nrt_frame[nrt_pending_area_].data();
            nrt_tx_.size = static_cast<std::uint16_t>(nrt_pending_length_);
            // The answer is awaited for as long as the allowance the frame could
            // have had: a hand that a busy machine delays is still waited for
            // before the line counts as free again. Its answer can only begin
            // after the bytes already there.
            const std::uint64_t from = port_->received_position() + port_->bytes_waiting();
            if (port_->start_transfer(&nrt_tx_, nullptr) != Driver::TRANSFER_OK) return nrt_retry();
            // A frame still coming in that began before this request is
            // late: the answer's bytes must not become its rest.
            port_->request_written(from);
            last_write_ = &nrt_tx_;
            writing_ = &nrt_answer_;
            await_answer(nrt_answer_, calc_comm_cycle_timeout_us(std::max(need, nrt_pending_wait_bytes_)), from,
                         nrt_tx_.data + nrt_pending_data_at_, &nrt_pending_messages_);
            nrt_budget_ -= need;
            bump(diag_raw_.nrt_started);
            nrt_pending_ = false;
            nrt_inflight_area_ = nrt_pending_area_;  // untouched until its write has ended
            nrt_inflight_data_at_ = nrt_pending_data_at_;
            nrt_inflight_messages_ = nrt_pending_messages_;
        } else {
            const std::uint64_t half = half_period_budget();
            if (half >= need) return nrt_retry();
            // It fits no gap of this cycle. A frame that is small itself but was
            // packed with a larger allowance than a gap holds is granted one
            // that fits the gap, never less than its requests' answers need.
            if (rescue_pending_frame(half)) return nrt_retry();
            // Too large even for half a period: its requests go back to the
            // head of the transmit queue, in their order, and the frames
            // packed for this cycle's gaps carry them. Any the queue has no
            // room for count among its drops.
            Protocol::SDO::put_back(*tx_entities_->queue,
                                    tx_entities_->nrt_frame[nrt_pending_area_].data() + nrt_pending_data_at_,
                                    nrt_pending_messages_);
            nrt_pending_ = false;
        }
    }

    // Pack a new frame into the area that is not in flight.
    const std::size_t s = Payload::Timestamp_Size_Table[timestamp_mode_ & 3];
    const std::uint64_t overhead = s + 10;
    const std::uint64_t min_frame = ((s + 29) / 16) * 16;
    const std::uint64_t f = std::max<std::uint64_t>(min_frame, nrt_budget_ / 2);
    const std::uint64_t frame_cap = std::min<std::uint64_t>(f, Datalink::MAX_FRAME);
    const std::uint64_t space = frame_cap - overhead;
    // The hand's answer must fit the allowance this frame can get: every
    // message reserves its largest answer out of the answer frame's data.
    const std::uint64_t allowance_cap =
        nrt_budget_ > frame_cap ? std::min<std::uint64_t>(nrt_budget_ - frame_cap, MAX_REPLY_ALLOWANCE) : 0;
    const std::uint64_t answer_room = allowance_cap >= 16 ? (allowance_cap / 16) * 16 - overhead : 0;

    const unsigned area = nrt_inflight_area_ ^ 1u;
    std::uint8_t* frame = tx_entities_->nrt_frame[area].data();
    std::uint8_t* data = frame + Datalink::HEADER_SIZE + 2 + s;
    std::size_t reserved = 0;
    // Noted for the waiting frame straight away: no frame waits while one is packed.
    Protocol::SDO::Packed_Messages& packed = nrt_pending_messages_;
    const std::size_t used = Protocol::SDO::pack(data, *tx_entities_->queue, space, answer_room, reserved, packed);
    if (used == 0) return nrt_retry();

    Payload::Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_NRT;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    p.data = data;
    p.data_len = used;
    // Taken off the queue, the requests are this frame's: a frame that cannot
    // be built gives them back rather than losing them.
    const auto give_back = [&] {
        Protocol::SDO::put_back(*tx_entities_->queue, data, packed);
        nrt_retry();
    };
    std::size_t payload_len = 0;
    if (p.pack(frame + Datalink::HEADER_SIZE, &payload_len) != Payload::PACK_OK) return give_back();
    const std::uint64_t length = payload_len + Datalink::OVERHEAD;
    // The allowance is what the answers to these requests can take, in whole
    // 16-byte blocks, so that the exchange takes no more of the gap than it
    // can need.
    const std::uint64_t allowance = std::max<std::uint64_t>(((reserved + overhead + 15) / 16) * 16, min_frame);
    if (pack_frame(frame, payload_len, static_cast<std::uint16_t>(allowance / 4), !usb_device_) == 0)
        return give_back();

    nrt_pending_ = true;
    nrt_pending_length_ = length;
    nrt_pending_quota_ = allowance;
    nrt_pending_answer_need_ = allowance;
    nrt_pending_wait_bytes_ =
        length +
        std::max(std::min<std::uint64_t>(nrt_budget_ - std::min(nrt_budget_, length), MAX_REPLY_ALLOWANCE), allowance);
    nrt_pending_area_ = area;
    nrt_pending_data_at_ = static_cast<std::size_t>(data - frame);
    // Sent at the next run, which may come at once when the line is free;
    // otherwise the end of the exchange on the line runs it.
    if (line_free())
        nrt_wake();
    else
        nrt_retry();
}

bool Session::rescue_pending_frame(std::uint64_t half) {
    const std::size_t s = Payload::Timestamp_Size_Table[timestamp_mode_ & 3];
    const std::uint64_t min_frame = ((s + 29) / 16) * 16;
    const std::uint64_t length = nrt_pending_length_;
    if (length + min_frame > half) return false;
    std::uint64_t allowance = half / 2 > length ? half / 2 - length : 0;
    allowance = std::max(std::min<std::uint64_t>(allowance, MAX_REPLY_ALLOWANCE), min_frame);
    allowance = std::max(allowance, nrt_pending_answer_need_);
    if (length + allowance > half || allowance >= nrt_pending_quota_) return false;
    std::uint8_t* frame = tx_entities_->nrt_frame[nrt_pending_area_].data();
    if (pack_frame(frame, length - Datalink::OVERHEAD, static_cast<std::uint16_t>(allowance / 4), !usb_device_) == 0)
        return false;
    nrt_pending_quota_ = allowance;
    return true;
}

void nrt_tx_cut_cb(Driver::Serial_Port* /*port*/, std::size_t written, void* arg) {
    static_cast<Session*>(arg)->write_cut_told(Frame_Kind::NRT, written);
}

}  // namespace Kelohub_Core::RT_Serial::Control
