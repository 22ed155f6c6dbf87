// The waits for answers: each request that expects an answer is awaited
// until its deadline on the answer timer, and the line counts as free once
// no answer is awaited and no write runs. Apart from the waits, the answers
// owed (session_owed.h) tell the requests never answered.
#include "session.h"

#include "session_rx.h"
#include "session_timers.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// A deadline that finds bytes unread in the driver looks again this much
// later, once the port has read them.
constexpr std::uint64_t LOOK_AGAIN_NS = 200'000;

}  // namespace

void Session::await_answer(Awaited_Answer& answer, std::uint64_t timeout_us, std::uint64_t from,
                           const std::uint8_t* requests, const Protocol::SDO::Packed_Messages* packed) {
    const std::uint64_t now = now_ns();
    answer.awaited = true;
    answer.grace_used = false;
    answer.since = now;
    answer.span_ns = timeout_us * 1000;
    answer.deadline = now + answer.span_ns;
    answer.from_position = from;
    owed_.commit(now);
    answer.owed_id = owed_.owe(answer.kind, from, now, requests, packed);
    note_awaited();
    arm_answer_timer();
    listen();
}

void Session::answer_arrived(Frame_Kind kind, std::uint64_t position, Owed_Answers::Pairing pairing) {
    const auto can_answer = [position](const Awaited_Answer& a) { return a.awaited && a.from_position <= position; };
    Awaited_Answer* answer = nullptr;
    switch (kind) {
        case Frame_Kind::PDO: answer = &tpdo_answer_; break;
        case Frame_Kind::NRT: answer = &nrt_answer_; break;
        case Frame_Kind::OTHER:
            // A frame that cannot be told (it failed a check): the hand answers
            // in order, so it stands for the answer awaited longest. It answers
            // no request: that one stays owed, and counts as never answered
            // unless its answer still comes.
            if (can_answer(nrt_answer_) && (!can_answer(tpdo_answer_) || nrt_answer_.since <= tpdo_answer_.since))
                answer = &nrt_answer_;
            else if (can_answer(tpdo_answer_))
                answer = &tpdo_answer_;
            if (answer != nullptr) end_wait(*answer);
            arm_answer_timer();
            return;
    }
    // Only the answer to the awaited request ends its wait: a late answer of
    // an earlier one, delivered all the same, or one that pairs with none,
    // changes nothing here. One that the awaited request could have had, the
    // hand a request behind, ends it too (it tells no more).
    if (pairing.paired && answer->awaited && (answer->owed_id == pairing.id || answer->owed_id == pairing.latest))
        end_wait(*answer);
    arm_answer_timer();
}

void Session::end_wait(Awaited_Answer& answer) {
    answer.awaited = false;
    owed_.wait_ended(answer.owed_id);
    if (writing_ == &answer) writing_ = nullptr;
    note_awaited();
}

void Session::write_cut() {
    const Driver::Serial_Port::TX_Config* cut = last_write_;
    port_->stop_write();
    // Whether the hand got a request, the report tells: till then it stays
    // owed, and an NRT frame's requests wait to be put back or not.
    if (cut == &nrt_tx_) {
        nrt_cut_pending_ = true;
        nrt_cut_id_ = nrt_answer_.owed_id;
    } else if (cut == &tpdo_tx_) {
        tpdo_cut_id_ = tpdo_answer_.owed_id;
    }
    if (writing_ != nullptr) {
        end_wait(*writing_);
        arm_answer_timer();
    }
}

void Session::write_cut_told(Frame_Kind kind, std::size_t written) {
    const bool whole = written >= (kind == Frame_Kind::PDO ? tpdo_tx_.size : nrt_tx_.size);
    if (kind == Frame_Kind::PDO) {
        if (!whole) owed_.cut(tpdo_cut_id_);
        return;
    }
    if (!nrt_cut_pending_) return;  // cut before a stop
    nrt_cut_pending_ = false;
    if (!whole) {
        owed_.cut(nrt_cut_id_);
        // The frame waiting came later: its requests go back behind the cut
        // one's. Any the queue has no room for count among its drops.
        if (nrt_pending_) {
            Protocol::SDO::put_back(*tx_entities_->queue,
                                    tx_entities_->nrt_frame[nrt_pending_area_].data() + nrt_pending_data_at_,
                                    nrt_pending_messages_);
            nrt_pending_ = false;
        }
        Protocol::SDO::put_back(*tx_entities_->queue,
                                tx_entities_->nrt_frame[nrt_inflight_area_].data() + nrt_inflight_data_at_,
                                nrt_inflight_messages_);
    }
    nrt_start_transfer(0);
}

bool Session::answer_under_way(const Awaited_Answer& answer) const {
    std::uint64_t position = 0;
    std::uint64_t held = 0;
    const std::uint8_t* bytes = nullptr;
    return port_->frame_under_way(position, bytes, held) &&
           can_be_answer(answer.kind, answer.from_position, position, bytes, held, source_filter_, destination_filter_);
}

void Session::note_awaited() { answer_awaited_.store(nrt_answer_.awaited || tpdo_answer_.awaited); }

void Session::arm_answer_timer() {
    std::uint64_t next = owed_.next_limit();
    for (const Awaited_Answer* a : {&nrt_answer_, &tpdo_answer_})
        if (a->awaited && (next == 0 || a->deadline < next)) next = a->deadline;
    if (next == 0) {
        answer_timer_.cancel();
        return;
    }
    answer_timer_.expires_at(to_time_point(next));
    on_expiry(answer_timer_, "Answer", [this] { on_answer_deadline(); });
}

void Session::on_answer_deadline() {
    const std::uint64_t now = now_ns();
    owed_.commit(now);
    bool ended = false;
    for (Awaited_Answer* a : {&nrt_answer_, &tpdo_answer_}) {
        if (!a->awaited || a->deadline > now) continue;
        // The deadline is only looked at when this thread runs again. Kept from
        // running (a busy machine), it may find the answer already there but
        // not yet read: the port reads it first, for up to one more span.
        if (now < a->since + 2 * a->span_ns && port_->bytes_waiting() != 0) {
            a->deadline = now + LOOK_AGAIN_NS;
            continue;
        }
        // Its frame arriving: one more span of its time-out.
        if (!a->grace_used && answer_under_way(*a)) {
            a->grace_used = true;
            answer_graces_.fetch_add(1, std::memory_order_relaxed);
            a->deadline = now + a->span_ns;
            continue;
        }
        end_wait(*a);
        ended = true;
    }
    arm_answer_timer();
    if (ended) nrt_start_transfer(0);
}

bool Session::line_free() const { return !port_->tx_busy() && !nrt_answer_.awaited && !tpdo_answer_.awaited; }

}  // namespace Kelohub_Core::RT_Serial::Control
