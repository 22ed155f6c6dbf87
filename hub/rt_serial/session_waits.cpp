// The waits for answers: each request that expects an answer is awaited
// until its deadline on the answer timer, and the line counts as free once
// no answer is awaited and no write runs. Apart from the waits, the answers
// owed tell the requests never answered.
#include "session.h"

#include "session_rx.h"
#include "session_timers.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// A deadline that finds bytes unread in the driver looks again this much
// later, once the port has read them.
constexpr std::uint64_t LOOK_AGAIN_NS = 200'000;

}  // namespace

void Session::await_answer(Awaited_Answer& answer, std::uint64_t timeout_us, std::uint64_t from) {
    const std::uint64_t now = now_ns();
    answer.awaited = true;
    answer.grace_used = false;
    answer.since = now;
    answer.span_ns = timeout_us * 1000;
    answer.deadline = now + answer.span_ns;
    answer.from_position = from;
    commit_owed(now);
    owe_answer(answer);
    note_awaited();
    arm_answer_timer();
    listen();
}

void Session::answer_arrived(Frame_Kind kind, std::uint64_t position) {
    settle_answer(kind, position);
    // Only a frame that began after a request was started can answer it; an
    // answer that comes later than its exchange's wait is delivered all the
    // same and changes nothing here.
    const auto can_answer = [position](const Awaited_Answer& a) { return a.awaited && a.from_position <= position; };
    Awaited_Answer* answer = nullptr;
    switch (kind) {
        case Frame_Kind::PDO: answer = &tpdo_answer_; break;
        case Frame_Kind::NRT: answer = &nrt_answer_; break;
        case Frame_Kind::OTHER:
            // A frame that cannot be told (it failed a check): the hand answers
            // in order, so it stands for the answer awaited longest.
            if (can_answer(nrt_answer_) && (!can_answer(tpdo_answer_) || nrt_answer_.since <= tpdo_answer_.since))
                answer = &nrt_answer_;
            else if (can_answer(tpdo_answer_))
                answer = &tpdo_answer_;
            break;
    }
    if (answer == nullptr || !can_answer(*answer)) return;
    end_wait(*answer);
    arm_answer_timer();
}

void Session::end_wait(Awaited_Answer& answer) {
    answer.awaited = false;
    if (writing_ == &answer) writing_ = nullptr;
    note_awaited();
}

void Session::write_cut() {
    port_->stop_write();
    // What the hand got of the frame is no request it answers.
    if (writing_ != nullptr) {
        drop_owed(writing_->owed_id);
        end_wait(*writing_);
        arm_answer_timer();
    }
}

// ---- the answers owed -------------------------------------------------------

void Session::owe_answer(Awaited_Answer& answer) {
    // The oldest is far older than any answer can come.
    if (owed_count_ == OWED_CAPACITY) pop_owed(true);
    answer.owed_id = ++owed_ids_;
    owed_[(owed_first_ + owed_count_) % OWED_CAPACITY] = {answer.kind,          true,         answer.owed_id,
                                                          answer.from_position, answer.since, answer.deadline};
    ++owed_count_;
}

void Session::pop_owed(bool unanswered) {
    // The port's time-out counter: the port runs no time-out of its own for
    // the session's receive.
    if (unanswered && owed_at(0).live) port_->diagnostic().rx_timeouts.fetch_add(1);
    owed_first_ = (owed_first_ + 1) % OWED_CAPACITY;
    --owed_count_;
}

void Session::settle_answer(Frame_Kind kind, std::uint64_t position) {
    std::size_t at = 0;
    while (at < owed_count_ && !(owed_at(at).live && (kind == Frame_Kind::OTHER || owed_at(at).kind == kind))) ++at;
    if (at == owed_count_ || owed_at(at).from_position > position) {
        // A frame that failed a check may be noise; an answer is one too many.
        if (kind != Frame_Kind::OTHER) port_->diagnostic().rx_timeouts.fetch_add(1);
        return;
    }
    // Those of its kind owed before it will not come; those of the other
    // kind may still (the hand may answer an NRT frame after a later TPDO
    // request): they stay owed, in order.
    if (kind != Frame_Kind::OTHER)
        for (std::size_t i = 0; i < at; ++i)
            if (owed_at(i).kind == kind && owed_at(i).live) {
                port_->diagnostic().rx_timeouts.fetch_add(1);
                owed_at(i).live = false;
            }
    owed_at(at).live = false;
    while (owed_count_ != 0 && !owed_at(0).live) pop_owed(false);
}

void Session::drop_owed(std::uint64_t id) {
    for (std::size_t i = owed_count_; i-- > 0;) {
        if (owed_at(i).id != id) continue;
        if (i + 1 == owed_count_)
            --owed_count_;
        else
            owed_at(i).live = false;
        return;
    }
}

void Session::commit_owed(std::uint64_t now, bool stopping) {
    while (owed_count_ != 0) {
        const Owed_Answer& first = owed_at(0);
        if (!first.live || first.since + LATE_ANSWER_LIMIT_NS <= now) {
            pop_owed(true);
            continue;
        }
        if (!stopping) return;
        pop_owed(first.deadline <= now);
    }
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
    std::uint64_t next = owed_count_ != 0 ? owed_at(0).since + LATE_ANSWER_LIMIT_NS : 0;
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
    commit_owed(now);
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
