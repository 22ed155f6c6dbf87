// Finds frames in the byte stream of a serial line: sync bytes open a frame,
// a fixed-length header and a size parser give its length. No I/O and no
// clock of its own: the serial port hands it the bytes it reads with the time
// they came and acts on what it finds; tests and fuzzers drive it the same
// way, in pieces of any size and on a clock of their own.
//
// The bytes are kept in a buffer that the caller owns (the receive record's).
// A frame that its owner refuses is searched again from the byte after its
// first sync byte, so that a real frame lying inside it is still found. A
// frame whose bytes stop coming for its bound (deadline(): counted from the
// arrival of its own latest byte, so that a run of false starts whose bytes
// have all come costs one bound, not one each) is given up and searched
// again the same way; one that the owner's test says can make no frame is
// dropped for good there, and the others stay in view: should the bytes of
// one all come after all (a live frame that the system held back), it is
// handed on, in stream order, before anything that begins inside it or after
// its end (a frame under way inside it that can still pass is followed
// first). Once a frame that begins inside it has been taken, it is dropped
// for good and counted (lost()): its bytes were that frame's start, not its
// own rest (a hand that stops mid-frame and then sends its next answer).
// Frames kept in view nest: each began inside the ones kept before it; one
// that begins inside another and cannot pass the owner's test is that
// frame's data and is not offered.
//
// A request written on the line marks a cut: the stream position from which
// its answer can come. Every frame still under way once the bytes before the
// cut have been searched began before the request and is late: it is given
// up there, as if its bytes had stopped, and so is every frame begun before
// the cut inside it, so that the answer's bytes are never read as the rest
// of any of them.
//
// On a link whose frames carry no check of their own (no CRC: the format's
// `unchecked`), nothing but the bytes can tell a frame cut short and
// completed by the next one from a whole one. There a frame is not handed on
// while a frame that begins inside it can still complete and pass the
// owner's test, and it is dropped (lost()) once such a frame has come whole.
// A whole frame that cannot pass waits only for those that end within it:
// it is refused at once when none has come whole there (one that would end
// after it is searched for once it is refused), so that noise holding a
// header of the hand's does not hold up the answer it broke.
// A frame that begins in the last bytes of another (its trailer, where a CRC
// would be) is not looked at: the owner's test refuses a frame cut short
// there by its trailer.
//
// Positions count the bytes of the stream since the reader was made; they are
// never reset, so a frame's position tells whether it began before or after
// any earlier point of the stream.
//
// Threads: no lock; only its owner touches it (the serial port, on the
// thread that runs the port's I/O context).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Kelohub_Core::RT_Serial::Driver {

class Serial_Port;

class Stream_Reader {
public:
    using Size_Parser = std::uint64_t (*)(Serial_Port* port, const std::uint8_t* buf);
    // Whether `held` bytes at `bytes`, the start of a frame of `length` bytes
    // (0: not yet known), can still make a frame that passes the owner's
    // checks; with all `length` bytes, whether it does. No side effects.
    using Frame_Test = bool (*)(void* arg, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length);
    using Time = std::chrono::steady_clock::time_point;

    struct Format {
        const std::uint8_t* sync = nullptr;  // sync_len bytes
        std::uint8_t sync_len = 0;
        std::uint16_t header_len = 0;  // bytes up to the last one the size parser needs, sync included
        Size_Parser size_parser = nullptr;
        Serial_Port* port = nullptr;  // handed to the size parser
        // The bound of a frame under way: the line's time for the whole frame
        // (its length, or the header's until that is in) at bound_us_per_byte,
        // plus bound_pause_us, counted from the arrival of its latest byte.
        // 0: no bound.
        float bound_us_per_byte = 0;
        std::uint64_t bound_pause_us = 0;
        // The owner's test of a frame's start (none: any frame can pass).
        Frame_Test frame_test = nullptr;
        void* test_arg = nullptr;
        // The frames carry no check of their own (no CRC): see above.
        bool unchecked = false;
        std::uint16_t trailer_len = 0;  // bytes at a frame's end that carry none of its data
        bool operator==(const Format& o) const {
            return sync == o.sync && sync_len == o.sync_len && header_len == o.header_len &&
                   size_parser == o.size_parser && port == o.port && bound_us_per_byte == o.bound_us_per_byte &&
                   bound_pause_us == o.bound_pause_us && frame_test == o.frame_test && test_arg == o.test_arg &&
                   unchecked == o.unchecked && trailer_len == o.trailer_len;
        }
    };

    enum class Found {
        NOTHING,    // more bytes are needed: wanted() of them
        FRAME,      // a whole frame of its parsed length: frame(), length()
        TOO_SHORT,  // its parsed length is below the header's
        TOO_LONG,   // its parsed length exceeds the buffer
        GIVEN_UP,   // a frame under way reached a cut unfinished and was given up
    };

    // Keeps the bytes in `buf` (`capacity` bytes) from now on. Bytes held in
    // an earlier buffer move along when they fit, else they are dropped.
    void attach(std::uint8_t* buf, std::uint64_t capacity);
    // The frame format; a change starts the search again at the current
    // candidate's first byte.
    void set_format(const Format& format);
    // Drops every byte held.
    void clear();

    // Where the next bytes from the line belong, and how many fit there (the
    // bytes held move to the buffer's start first).
    std::uint8_t* tail() const { return buf_ + count_; }
    std::uint64_t room();
    // After next() found NOTHING: how many more bytes the search needs before
    // it can tell more (1 while hunting for the sync bytes, then the rest of
    // the header, then the rest of the frame).
    std::uint64_t wanted() const;
    // `n` bytes from the line that came at `at`: read to tail() already, or
    // copied there from `from` (n at most room()).
    void append(const std::uint8_t* from, std::uint64_t n, Time at);
    // Bytes came at `at` that are not appended yet (waiting in the driver):
    // the frame under way is alive as if they had been.
    void touch(Time at) { last_arrival_ = std::max(last_arrival_, at); }

    // Searches the bytes held. After FRAME, TOO_SHORT or TOO_LONG the
    // candidate stays current until take() or reject().
    Found next();
    // The current candidate (after FRAME it may be a frame given up earlier
    // whose bytes have all come).
    const std::uint8_t* frame() const { return buf_ + (ready_ != NONE ? kept_index(ready_) : head_); }
    // Its parsed length, 0 before its header is in.
    std::uint64_t length() const { return ready_ != NONE ? kept_[ready_].length : parsed_ ? length_ : 0; }
    // The stream position of its first byte.
    std::uint64_t position() const { return ready_ != NONE ? kept_[ready_].position : base_ + head_; }
    // The sync bytes are matched: a frame is under way (or whole, on a link
    // without CRC, while a frame that begins inside it can still complete).
    bool started() const { return format_.sync_len != 0 && matched_ == format_.sync_len; }
    // The frame is used: the search goes on after it, and the frames kept in
    // view are dropped: those it begins inside for good (lost()), those that
    // begin inside it as its data. Its bytes stay where they are until bytes
    // are appended or room() is asked.
    void take();
    // The frame is refused: searched again from the byte after its first
    // sync byte (one kept in view is dropped: its bytes have been searched).
    void reject();
    // The frame under way is given up, its bytes having stopped coming: as
    // reject(), and it is kept in view until its length has come or a frame
    // begun inside it is taken. One that the owner's test says cannot pass
    // is dropped for good at once (lost()); when MAX_KEPT frames are kept
    // already, those that can no longer pass give way, else the oldest.
    void give_up();
    // When the frame under way is to be given up: the arrival of its latest
    // byte plus its bound. Time::max() when no frame is under way or the
    // format sets no bound.
    Time deadline() const;
    // A request is written whose answer can only begin at stream position
    // `position` (the bytes read and those waiting in the driver before it):
    // every frame still under way once the bytes before it have all been
    // searched is given up there by next() (GIVEN_UP, one at a time). Cuts
    // come in stream order; one at or before the last is no new cut.
    void cut(std::uint64_t position);
    // Cuts that the search has not reached yet.
    std::uint64_t cuts_pending() const { return cut_count_; }

    // Bytes held from the candidate's first byte on.
    std::uint64_t held() const { return count_ - head_; }
    std::uint64_t received() const { return base_ + count_; }  // bytes appended since the reader was made
    // Frame starts given up that were then dropped for good, never handed
    // on (a frame begun inside one was taken, or no room was left for it;
    // on a link without CRC also a frame dropped for one that begins inside
    // it), since the reader was made.
    std::uint64_t lost() const { return lost_; }
    // Frames given up and kept in view.
    std::size_t kept() const { return kept_count_; }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    static constexpr std::size_t MAX_KEPT = 8;
    struct Kept {
        std::uint64_t position;
        std::uint64_t length;  // 0 until its header is in
    };
    // What the frames that begin inside a whole frame leave it (links without CRC).
    enum class Inside {
        NONE,  // none that can pass: it may be handed on
        WAIT,  // one can still complete
        LOST,  // one has come whole and can pass: it is dropped
    };

    bool unchecked() const { return format_.unchecked && format_.frame_test != nullptr; }
    void reset_candidate();
    void drop_first_cut();
    // The longest start of the sync sequence that ends with `byte` after the
    // matched sync bytes.
    std::uint64_t sync_overlap(std::uint8_t byte) const;
    // The search over bytes [head_, end) for a candidate that begins before
    // `starts_before`.
    Found search(std::uint64_t end, std::uint64_t starts_before);
    // search(), with the rule for links without CRC.
    Found frontier(std::uint64_t end);
    // The frames that begin inside the frame at `position` of `length` bytes
    // (notes in wait_until_ when one can be decided next).
    Inside inside(std::uint64_t position, std::uint64_t length);
    // The candidate's bytes before buf_[end] are all of it (on a link without
    // CRC it then waits only for frames that begin inside it).
    bool whole_within(std::uint64_t end) const { return started() && parsed_ && end - head_ >= length_; }
    // The kept frames: their lengths once their headers are in; the first
    // whole one, decided (FRAME, NOTHING to wait, or none to decide).
    void parse_kept();
    bool decide_kept(Found& found);
    // A frame kept in view is whole and holds the candidate's first byte: it
    // comes first in the stream and is decided before the candidate.
    bool kept_first() const;
    // Whether a frame kept in view begins at buf_[index].
    bool is_kept(std::uint64_t index) const;
    void drop_kept(std::size_t k);
    // Whether the frame at buf_[from] (`length`: 0 before its header is in)
    // can still pass the owner's test with its bytes before buf_[until].
    bool can_pass(std::uint64_t from, std::uint64_t length, std::uint64_t until) const;
    // A place in view for one more frame given up, judged by the bytes
    // before buf_[until].
    void make_room(std::uint64_t until);
    // give_up(), judged by the bytes before buf_[until]: at a cut, those
    // before it (what came after it does not depend on how the line was
    // read).
    void give_up_before(std::uint64_t until);
    // Drops the outermost kept frames while the bytes from theirs on cannot
    // all fit into the buffer.
    void fit();
    std::uint64_t kept_index(std::size_t k) const { return kept_[k].position - base_; }
    // The first byte that must stay in the buffer.
    std::uint64_t keep_from() const { return kept_count_ != 0 ? std::min(head_, kept_index(0)) : head_; }

    std::uint8_t* buf_ = nullptr;
    std::uint64_t capacity_ = 0;
    Format format_;
    std::uint64_t head_ = 0;     // the candidate's first byte
    std::uint64_t count_ = 0;    // bytes in buf_
    std::uint64_t base_ = 0;     // stream position of buf_[0]
    std::uint64_t matched_ = 0;  // sync bytes matched at head_
    bool parsed_ = false;        // length_ is the candidate's parsed length
    std::uint64_t length_ = 0;
    Time last_arrival_{};  // of the latest byte appended
    // Frames given up and still in view, outermost first; the one next()
    // found whole (NONE: the candidate at head_).
    std::array<Kept, MAX_KEPT> kept_{};
    std::size_t kept_count_ = 0;
    std::size_t ready_ = NONE;
    std::uint64_t wait_until_ = 0;  // stream position a whole frame waits for, while one inside it may complete
    std::uint64_t lost_ = 0;
    // Cuts not yet reached, in stream order. A cut beyond these (more
    // requests written while the bytes before the first are still unread)
    // moves the last one on to it.
    static constexpr std::size_t MAX_CUTS = 4;
    std::uint64_t cuts_[MAX_CUTS] = {};
    std::size_t cut_count_ = 0;
};

}  // namespace Kelohub_Core::RT_Serial::Driver
