// The answers a session is owed. Every request written that expects an
// answer (a TPDO request, an NRT frame) is owed one, in the order of the
// requests, until its answer comes, it counts as never answered
// (rx_timeouts), or its write turns out cut. Of the latest NRT frames the
// requests are kept as far as an answer names them (command, index,
// subindex, link id), so that an NRT answer can be told by what it answers.
//
// The hand answers each kind in order. An answer pairs with the request it
// answers: an NRT answer with the oldest NRT frame owed that was written
// before it began and whose requests it answers, a TPDO answer with the
// oldest TPDO request owed that was written before it began (nothing in a
// TPDO answer tells more: a hand that answers a period late and one that
// withholds an answer look alike until time tells). Every request of its
// kind owed before the one it answers will never be answered, and counts at
// once. So does the oldest of its kind once requests of that kind have been
// owed without a break for longer than the limit of a late answer (one of
// them was withheld, and the answers of the later ones were taken for those
// of the earlier ones): a request owed that long counts once its wait has
// ended. An answer that pairs with no request (a copy of one that came
// already, the answer to a request already counted, or an NRT answer whose
// messages answer no frame owed) counts too.
//
// Bookkeeping only: stream positions and steady-clock times (ns) are handed
// in; no I/O and no timers of its own. Session thread only (the fuzzer
// drives it alone).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nrt_sdo.h"

namespace Kelohub_Core::RT_Serial::Control {

// What a received frame turned out to be.
enum class Frame_Kind {
    PDO,    // a TPDO answer
    NRT,    // an NRT answer
    OTHER,  // a frame that failed a check, or of another protocol
};

class Owed_Answers {
public:
    static constexpr std::uint64_t LATE_ANSWER_LIMIT_NS = 1'000'000'000;
    static constexpr std::size_t CAPACITY = 2048;
    // NRT frames whose requests are kept. One NRT exchange is awaited at a
    // time: the answer to a frame this many exchanges back is long overdue.
    static constexpr std::size_t KEPT_FRAMES = 16;
    static constexpr std::size_t MAX_REQUESTS = std::tuple_size_v<decltype(Protocol::SDO::Packed_Messages::lengths)>;

    // What became of the requests owed an answer since the ledger was made.
    struct Totals {
        std::uint64_t owed = 0;        // requests written
        std::uint64_t answered = 0;    // paired with their answer
        std::uint64_t unanswered = 0;  // counted as never answered (rx_timeouts)
        std::uint64_t cut = 0;         // their write was cut: owed nothing
        std::uint64_t dropped = 0;     // still awaited when the session stopped
        std::uint64_t unpaired = 0;    // answers that paired with no request (rx_timeouts)
    };

    struct Pairing {
        bool paired = false;
        std::uint64_t id = 0;  // the request it answers
        // The newest request still owed that it could be the answer of, were
        // the hand a request behind (the same as id when none newer).
        std::uint64_t latest = 0;
    };

    // Where each count of rx_timeouts goes (none: nowhere).
    void count_in(std::atomic<std::uint64_t>& timeouts) { timeouts_ = &timeouts; }

    // A request written at `now` whose answer can only begin at stream
    // position `from`: owed, and awaited until wait_ended. An NRT frame's
    // requests lie back to back at `requests`, as `packed` notes them.
    // Returns its id.
    std::uint64_t owe(Frame_Kind kind, std::uint64_t from, std::uint64_t now, const std::uint8_t* requests = nullptr,
                      const Protocol::SDO::Packed_Messages* packed = nullptr);
    // Its wait has ended: from now on it may count as never answered.
    void wait_ended(std::uint64_t id);
    // Its write was cut before its end: the hand got no whole request, and
    // nothing is owed.
    void cut(std::uint64_t id);
    // An answer of `kind` (PDO or NRT) that began at stream position
    // `position`; of an NRT answer its data (`len` bytes, padding included).
    // Pairs it with the request it answers, or with none.
    Pairing pair(Frame_Kind kind, std::uint64_t position, const std::uint8_t* data = nullptr, std::size_t len = 0);
    // Whether the NRT answer data at data[0..len) can answer an NRT frame
    // written before stream position `position` (owed, or answered already):
    // each of its messages a request of that one frame.
    bool answers_a_frame(std::uint64_t position, const std::uint8_t* data, std::size_t len) const;
    // Whether the whole messages among the first `held` of `total` data bytes
    // of an NRT answer still coming can all answer requests of one kept frame.
    bool may_answer(const std::uint8_t* data, std::size_t held, std::size_t total) const;
    // Counts what has been owed past the limit; `stopping`: also every
    // request whose wait has ended, and drops the rest.
    void commit(std::uint64_t now, bool stopping = false);
    // When commit can next count a request by the limit (0: none can yet).
    std::uint64_t next_limit() const;
    // Whether the request is still owed its answer.
    bool owed(std::uint64_t id) const;

    const Totals& totals() const { return totals_; }

private:
    enum class State : std::uint8_t { OWED, ANSWERED, UNANSWERED, CUT, DROPPED };
    struct Entry {
        Frame_Kind kind = Frame_Kind::OTHER;
        State state = State::OWED;
        bool waiting = false;
        std::uint8_t frame = 0;  // NRT: its slot among the kept frames
        std::uint64_t id = 0;
        std::uint64_t from = 0;
        std::uint64_t since = 0;
    };
    // What an answer names of the request it answers.
    struct Request_Key {
        std::uint8_t command = 0;
        std::uint8_t index_high = 0;
        std::uint8_t index_low = 0;
        std::uint8_t subindex = 0;
        std::uint8_t link = 0;
        bool has_link = false;
    };
    struct Kept_Frame {
        std::uint64_t id = 0;  // 0: none
        std::uint64_t from = 0;
        State state = State::OWED;
        std::uint16_t count = 0;
        std::array<Request_Key, MAX_REQUESTS> requests{};
    };
    // The answer messages of an NRT answer's data, in order.
    struct Messages {
        std::array<const std::uint8_t*, MAX_REQUESTS> at{};
        std::size_t count = 0;
    };
    // Of each kind (PDO, NRT): since when requests have been owed without a break.
    struct Backlog {
        std::size_t owed = 0;
        std::uint64_t since = 0;
    };

    Entry& at(std::size_t i) { return entries_[(first_ + i) % CAPACITY]; }
    const Entry& at(std::size_t i) const { return entries_[(first_ + i) % CAPACITY]; }
    // The entry's place (count_: none).
    std::size_t index_of(std::uint64_t id) const;
    Entry* find(std::uint64_t id);
    const Entry* find(std::uint64_t id) const;
    Backlog& backlog(Frame_Kind kind) { return backlogs_[kind == Frame_Kind::PDO ? 0 : 1]; }
    // Sets the state of an entry still owed (and of its kept frame),
    // counting what counts.
    void settle(Entry& entry, State state);
    // The oldest entry of `kind` still owed (count_: none).
    std::size_t oldest_owed(Frame_Kind kind) const;
    // The entry answered: it, and every one of its kind owed before it.
    Pairing answer(std::size_t i, std::uint64_t latest);
    Pairing unpaired();
    void pop_settled();
    static void split(const std::uint8_t* data, std::size_t len, Messages& out);
    static bool matches(const Kept_Frame& frame, const Messages& messages);

    std::array<Entry, CAPACITY> entries_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::uint64_t ids_ = 0;
    std::array<Backlog, 2> backlogs_{};
    std::array<Kept_Frame, KEPT_FRAMES> frames_{};
    std::size_t next_frame_ = 0;
    std::atomic<std::uint64_t>* timeouts_ = nullptr;
    Totals totals_;
};

}  // namespace Kelohub_Core::RT_Serial::Control
