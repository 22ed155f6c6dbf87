// The answers a session is owed, and which request an answer answers
// (session_owed.h).
#include "session_owed.h"

#include <algorithm>

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// The SDO message forms that an answer can have: bits 7-5 of the command
// are the number of extension bytes plus one (001, 010, 011).
unsigned form_of(std::uint8_t command) { return command >> 5; }
bool extension_form(std::uint8_t command) { return form_of(command) >= 1 && form_of(command) <= 3; }
std::uint8_t base_of(std::uint8_t command) {
    return static_cast<std::uint8_t>(command - 0x20 * (form_of(command) - 1));
}

// What a request asks, by its base command.
enum class Asked : std::uint8_t { READ, WRITE, OTHER };
Asked asked_by(std::uint8_t command) {
    switch (base_of(command)) {
        case 0x30: return Asked::READ;
        case 0x20:
        case 0x22:
        case 0x24: return Asked::WRITE;
        default: return Asked::OTHER;
    }
}

// What an answer gives: a value (of a read), a write's acknowledgement, or
// an error (of either).
enum class Reply : std::uint8_t { VALUE, DONE, ERROR };
Reply reply_of(std::uint8_t command) {
    switch (base_of(command)) {
        case 0x21: return Reply::DONE;
        case 0x23:
        case 0x33: return Reply::ERROR;
        default: return Reply::VALUE;
    }
}

}  // namespace

std::uint64_t Owed_Answers::owe(Frame_Kind kind, std::uint64_t from, std::uint64_t now, const std::uint8_t* requests,
                                const Protocol::SDO::Packed_Messages* packed) {
    if (count_ == CAPACITY) {
        // The oldest is far older than any answer can come.
        settle(at(0), State::UNANSWERED);
        pop_settled();
    }
    Entry& e = entries_[(first_ + count_) % CAPACITY];
    e = Entry{kind, State::OWED, true, 0, ++ids_, from, now};
    ++count_;
    ++totals_.owed;
    Backlog& b = backlog(kind);
    if (b.owed++ == 0) b.since = now;
    if (kind == Frame_Kind::NRT) {
        const std::size_t slot = next_frame_++ % KEPT_FRAMES;
        Kept_Frame& f = frames_[slot];
        // A frame this far back is no longer told by what it asked: its
        // answer counts as never come.
        if (f.id != 0 && f.state == State::OWED)
            if (Entry* old = find(f.id)) settle(*old, State::UNANSWERED);
        f.id = e.id;
        f.from = from;
        f.state = State::OWED;
        f.count = 0;
        if (requests != nullptr && packed != nullptr) {
            std::size_t offset = 0;
            for (std::size_t i = 0; i < packed->count && i < MAX_REQUESTS; ++i) {
                const std::uint8_t* r = requests + offset;
                const std::size_t n = packed->lengths[i];
                offset += n;
                if (n < 4) continue;
                f.requests[f.count++] = {r[0], r[1], r[2], r[3], n >= 5 ? r[4] : std::uint8_t{0}, n >= 5};
            }
        }
        e.frame = static_cast<std::uint8_t>(slot);
    }
    const std::uint64_t id = e.id;
    pop_settled();
    return id;
}

void Owed_Answers::wait_ended(std::uint64_t id) {
    if (Entry* e = find(id)) e->waiting = false;
}

void Owed_Answers::cut(std::uint64_t id) {
    if (Entry* e = find(id); e != nullptr && e->state == State::OWED) settle(*e, State::CUT);
    pop_settled();
}

std::size_t Owed_Answers::index_of(std::uint64_t id) const {
    // The ids grow along the entries: a binary search.
    std::size_t lo = 0;
    std::size_t hi = count_;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (at(mid).id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count_ && at(lo).id == id ? lo : count_;
}

Owed_Answers::Entry* Owed_Answers::find(std::uint64_t id) {
    const std::size_t i = index_of(id);
    return i != count_ ? &at(i) : nullptr;
}

const Owed_Answers::Entry* Owed_Answers::find(std::uint64_t id) const {
    const std::size_t i = index_of(id);
    return i != count_ ? &at(i) : nullptr;
}

bool Owed_Answers::owed(std::uint64_t id) const {
    const Entry* e = find(id);
    return e != nullptr && e->state == State::OWED;
}

std::size_t Owed_Answers::oldest_owed(Frame_Kind kind) const {
    std::size_t i = 0;
    while (i < count_ && !(at(i).kind == kind && at(i).state == State::OWED)) ++i;
    return i;
}

void Owed_Answers::settle(Entry& entry, State state) {
    if (entry.state != State::OWED) return;
    entry.state = state;
    entry.waiting = false;
    --backlog(entry.kind).owed;
    switch (state) {
        case State::ANSWERED: ++totals_.answered; break;
        case State::UNANSWERED:
            ++totals_.unanswered;
            if (timeouts_ != nullptr) timeouts_->fetch_add(1);
            break;
        case State::CUT: ++totals_.cut; break;
        case State::DROPPED: ++totals_.dropped; break;
        case State::OWED: break;
    }
    if (entry.kind == Frame_Kind::NRT && frames_[entry.frame].id == entry.id) frames_[entry.frame].state = state;
}

void Owed_Answers::pop_settled() {
    while (count_ != 0 && at(0).state != State::OWED) {
        first_ = (first_ + 1) % CAPACITY;
        --count_;
    }
}

Owed_Answers::Pairing Owed_Answers::answer(std::size_t i, std::uint64_t latest) {
    Entry& e = at(i);
    const std::uint64_t id = e.id;
    // Those of its kind owed before it will not come; those of the other
    // kind may still (the hand may answer an NRT frame after a later TPDO
    // request).
    for (std::size_t k = 0; k < i; ++k)
        if (at(k).kind == e.kind) settle(at(k), State::UNANSWERED);
    settle(e, State::ANSWERED);
    pop_settled();
    return {true, id, latest != 0 ? latest : id};
}

Owed_Answers::Pairing Owed_Answers::unpaired() {
    ++totals_.unpaired;
    if (timeouts_ != nullptr) timeouts_->fetch_add(1);
    return {};
}

Owed_Answers::Pairing Owed_Answers::pair(Frame_Kind kind, std::uint64_t position, const std::uint8_t* data,
                                         std::size_t len) {
    if (kind == Frame_Kind::PDO) {
        // Nothing in it tells its request: the oldest owed written before it
        // began, the hand answering in order.
        std::size_t oldest = count_;
        std::uint64_t latest = 0;
        for (std::size_t i = 0; i < count_ && at(i).from <= position; ++i) {
            if (at(i).kind != Frame_Kind::PDO || at(i).state != State::OWED) continue;
            if (oldest == count_) oldest = i;
            latest = at(i).id;
        }
        return oldest != count_ ? answer(oldest, latest) : unpaired();
    }
    if (kind != Frame_Kind::NRT) return {};

    // The oldest frame owed, written before it began, whose requests it
    // answers.
    Messages messages;
    split(data, len, messages);
    std::uint64_t told = 0;
    std::uint64_t latest = 0;
    for (std::size_t back = std::min(KEPT_FRAMES, next_frame_); back > 0; --back) {
        const Kept_Frame& f = frames_[(next_frame_ - back) % KEPT_FRAMES];
        if (f.id == 0 || f.state != State::OWED || f.from > position || !matches(f, messages)) continue;
        if (told == 0) told = f.id;
        latest = f.id;
    }
    // One that answers a frame answered already (a copy, or one counted
    // already), or none (what the hand made of a frame cut on its way).
    if (told == 0) return unpaired();
    return answer(index_of(told), latest);
}

void Owed_Answers::split(const std::uint8_t* data, std::size_t len, Messages& out) {
    out.count = 0;
    std::size_t k = 0;
    while (k < len && out.count < MAX_REQUESTS) {
        const std::size_t n = Protocol::SDO::answer_length(data + k, len - k);
        if (n == 0) break;  // the padding, or the end of what the split delivers
        out.at[out.count++] = data + k;
        k += n;
    }
}

bool Owed_Answers::matches(const Kept_Frame& frame, const Messages& messages) {
    if (messages.count > frame.count) return false;
    std::array<bool, MAX_REQUESTS> taken{};
    std::array<bool, MAX_REQUESTS> done{};
    const auto same_entry = [](const std::uint8_t* m, const Request_Key& r) {
        if (!extension_form(r.command) || form_of(m[0]) != form_of(r.command)) return false;
        if (m[1] != r.index_high || m[2] != r.index_low || m[3] != r.subindex) return false;
        return form_of(r.command) == 1 || !r.has_link || m[4] == r.link;
    };
    // Each message takes a request of its own. The most particular pairs
    // first (a value for a read, an acknowledgement for a write), then those
    // that requests of other forms may have, then the errors, which any
    // request may have: so no message takes a request that another needs.
    for (int pass = 0; pass < 3; ++pass) {
        std::size_t hint = 0;  // the hand answers in order: search on from the last one taken
        for (std::size_t i = 0; i < messages.count; ++i) {
            if (done[i]) continue;
            const std::uint8_t* m = messages.at[i];
            const Reply reply = reply_of(m[0]);
            if ((pass == 2) != (reply == Reply::ERROR)) continue;
            for (std::size_t step = 0; step < frame.count; ++step) {
                const std::size_t j = (hint + step) % frame.count;
                if (taken[j] || !same_entry(m, frame.requests[j])) continue;
                const Asked asked = asked_by(frame.requests[j].command);
                const bool fits =
                    pass == 2 || (pass == 0 ? (reply == Reply::VALUE ? asked == Asked::READ : asked == Asked::WRITE)
                                            : asked == Asked::OTHER);
                if (!fits) continue;
                taken[j] = true;
                done[i] = true;
                hint = j + 1;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < messages.count; ++i)
        if (!done[i]) return false;
    return true;
}

bool Owed_Answers::answers_a_frame(std::uint64_t position, const std::uint8_t* data, std::size_t len) const {
    Messages messages;
    split(data, len, messages);
    for (const Kept_Frame& f : frames_)
        if (f.id != 0 && f.state != State::CUT && f.from <= position && matches(f, messages)) return true;
    return false;
}

bool Owed_Answers::may_answer(const std::uint8_t* data, std::size_t held, std::size_t total) const {
    // The most bytes of a message that its length is read from.
    constexpr std::size_t LENGTH_BYTES = 7;
    Messages messages;
    std::size_t k = 0;
    while (k < held && messages.count < MAX_REQUESTS) {
        if (held < total && held - k < LENGTH_BYTES) break;
        const std::size_t n = Protocol::SDO::answer_length(data + k, total - k);
        if (n == 0 || k + n > held) break;
        messages.at[messages.count++] = data + k;
        k += n;
    }
    if (messages.count == 0) return true;
    for (const Kept_Frame& f : frames_)
        if (f.id != 0 && f.state != State::CUT && matches(f, messages)) return true;
    return false;
}

void Owed_Answers::commit(std::uint64_t now, bool stopping) {
    if (stopping) {
        for (std::size_t i = 0; i < count_; ++i) settle(at(i), at(i).waiting ? State::DROPPED : State::UNANSWERED);
        pop_settled();
        return;
    }
    // Each owed longer than the limit, in the order of the requests: none
    // after the first one owed less long is owed that long.
    std::array<bool, 2> counted{};
    for (std::size_t i = 0; i < count_ && at(i).since + LATE_ANSWER_LIMIT_NS <= now; ++i) {
        Entry& e = at(i);
        if (e.state != State::OWED || e.waiting) continue;
        counted[e.kind == Frame_Kind::PDO ? 0 : 1] = true;
        settle(e, State::UNANSWERED);
    }
    // Of a kind owed without a break for longer than the limit, the oldest:
    // its answer was withheld, and the later ones' answers were taken for
    // earlier ones'.
    for (const Frame_Kind kind : {Frame_Kind::PDO, Frame_Kind::NRT}) {
        Backlog& b = backlog(kind);
        if (b.owed == 0) continue;
        if (counted[kind == Frame_Kind::PDO ? 0 : 1]) {
            b.since = now;
            continue;
        }
        if (b.since + LATE_ANSWER_LIMIT_NS > now) continue;
        const std::size_t i = oldest_owed(kind);
        if (i == count_ || at(i).waiting) continue;
        settle(at(i), State::UNANSWERED);
        b.since = now;
    }
    pop_settled();
}

std::uint64_t Owed_Answers::next_limit() const {
    // One still awaited counts only once its wait has ended, which the
    // session tells.
    std::uint64_t next = 0;
    const auto earliest = [&next](std::uint64_t t) {
        if (next == 0 || t < next) next = t;
    };
    for (std::size_t i = 0; i < count_; ++i)
        if (at(i).state == State::OWED && !at(i).waiting) {
            earliest(at(i).since + LATE_ANSWER_LIMIT_NS);
            break;
        }
    for (const Frame_Kind kind : {Frame_Kind::PDO, Frame_Kind::NRT}) {
        const Backlog& b = backlogs_[kind == Frame_Kind::PDO ? 0 : 1];
        if (b.owed == 0) continue;
        const std::size_t i = oldest_owed(kind);
        if (i != count_ && !at(i).waiting) earliest(b.since + LATE_ANSWER_LIMIT_NS);
    }
    return next;
}

}  // namespace Kelohub_Core::RT_Serial::Control
