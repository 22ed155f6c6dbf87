// Finds frames in the byte stream of a serial line: sync bytes open a frame,
// a fixed-length header and a size parser give its length. No I/O and no
// clock: the serial port hands it the bytes it reads and acts on what it
// finds; tests and fuzzers drive it the same way, in pieces of any size.
//
// The bytes are kept in a buffer that the caller owns (the receive record's).
// A frame that its owner refuses, or gives up because its bytes stopped
// coming, is searched again from the byte after its first sync byte, so that
// a real frame lying inside it is still found. A frame given up stays in
// view: should its bytes all come after all (a live frame that the system
// held back), it is handed on once more, in stream order, before anything
// that lies after its end. Once a frame that begins inside it has been
// taken, it is dropped for good: its bytes were that frame's start, not its
// own rest (a hand that stops mid-frame and then sends its next answer).
//
// A request written on the line marks a cut: the stream position from which
// its answer can come. A frame that is still under way once every byte
// before the cut has been searched began before the request and is late; it
// is given up there, as if its bytes had stopped, so that the answer's bytes
// are never read as its rest (on a link without CRC nothing else could tell).
//
// Positions count the bytes of the stream since the reader was made; they are
// never reset, so a frame's position tells whether it began before or after
// any earlier point of the stream.
//
// Threads: no lock; only its owner touches it (the serial port, on the
// thread that runs the port's I/O context).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Kelohub_Core::RT_Serial::Driver {

class Serial_Port;

class Stream_Reader {
public:
    using Size_Parser = std::uint64_t (*)(Serial_Port* port, const std::uint8_t* buf);

    struct Format {
        const std::uint8_t* sync = nullptr;  // sync_len bytes
        std::uint8_t sync_len = 0;
        std::uint16_t header_len = 0;  // bytes up to the last one the size parser needs, sync included
        Size_Parser size_parser = nullptr;
        Serial_Port* port = nullptr;  // handed to the size parser
        bool operator==(const Format& o) const {
            return sync == o.sync && sync_len == o.sync_len && header_len == o.header_len &&
                   size_parser == o.size_parser && port == o.port;
        }
    };

    enum class Found {
        NOTHING,    // more bytes are needed: wanted() of them
        FRAME,      // a whole frame of its parsed length: frame(), length()
        TOO_SHORT,  // its parsed length is below the header's
        TOO_LONG,   // its parsed length exceeds the buffer
        GIVEN_UP,   // the frame under way reached a cut unfinished and was given up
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
    // `n` bytes from the line: read to tail() already, or copied there from
    // `from` (n at most room()).
    void append(const std::uint8_t* from, std::uint64_t n);

    // Searches the bytes held. After FRAME, TOO_SHORT or TOO_LONG the
    // candidate stays current until take() or reject().
    Found next();
    // The current candidate (after FRAME it may be a frame given up earlier
    // whose bytes have all come).
    const std::uint8_t* frame() const { return buf_ + (late_ready_ ? late_index() : head_); }
    // Its parsed length, 0 before its header is in.
    std::uint64_t length() const { return late_ready_ ? late_length_ : parsed_ ? length_ : 0; }
    // The stream position of its first byte.
    std::uint64_t position() const { return late_ready_ ? late_position_ : base_ + head_; }
    // The sync bytes are matched: a frame is under way.
    bool started() const { return format_.sync_len != 0 && matched_ == format_.sync_len; }
    // The frame is used: the search goes on after it. Its bytes stay where
    // they are until bytes are appended or room() is asked.
    void take();
    // The frame is refused: searched again from the byte after its first
    // sync byte.
    void reject();
    // The frame under way is given up, its bytes having stopped coming: as
    // reject(), and it stays in view until its length has come or a frame
    // begun inside it is taken (the first frame given up while none is in
    // view, or one begun inside that by bytes that came after it).
    void give_up() { give_up_at(received()); }
    // A request is written whose answer can only begin at stream position
    // `position` (the bytes read and those waiting in the driver before it):
    // a frame still under way once the bytes before it have all been
    // searched is given up there by next() (GIVEN_UP). Cuts come in stream
    // order; one at or before the last is no new cut.
    void cut(std::uint64_t position);
    // Cuts that the search has not reached yet.
    std::uint64_t cuts_pending() const { return cut_count_; }

    // Bytes held from the candidate's first byte on.
    std::uint64_t held() const { return count_ - head_; }
    std::uint64_t received() const { return base_ + count_; }  // bytes appended since the reader was made

private:
    void reset_candidate();
    // give_up() where the bytes after `quiet_at` came after the frame's.
    void give_up_at(std::uint64_t quiet_at);
    // next() over the bytes before buf_[end] only.
    Found find(std::uint64_t end);
    void drop_first_cut();
    // The longest start of the sync sequence that ends with `byte` after the
    // matched sync bytes.
    std::uint64_t sync_overlap(std::uint8_t byte) const;
    // The search over bytes [head_, end) for a frame that begins before
    // `starts_before`.
    Found search(std::uint64_t end, std::uint64_t starts_before);
    std::uint64_t late_index() const { return late_position_ - base_; }
    // Where the search stops while a given-up frame is in view: its end (or
    // its header's, until that is in).
    std::uint64_t late_end() const { return late_index() + (late_length_ != 0 ? late_length_ : format_.header_len); }
    // The first byte that must stay in the buffer.
    std::uint64_t keep_from() const { return late_ ? std::min(head_, late_index()) : head_; }

    std::uint8_t* buf_ = nullptr;
    std::uint64_t capacity_ = 0;
    Format format_;
    std::uint64_t head_ = 0;     // the candidate's first byte
    std::uint64_t count_ = 0;    // bytes in buf_
    std::uint64_t base_ = 0;     // stream position of buf_[0]
    std::uint64_t matched_ = 0;  // sync bytes matched at head_
    bool parsed_ = false;        // length_ is the candidate's parsed length
    std::uint64_t length_ = 0;
    // A frame given up and still in view, and whether next() found it whole.
    bool late_ = false;
    bool late_ready_ = false;
    std::uint64_t late_position_ = 0;
    std::uint64_t late_length_ = 0;    // 0 until its header is in
    std::uint64_t late_quiet_at_ = 0;  // stream position of the first byte that came after it was given up
    // Cuts not yet reached, in stream order. A cut beyond these (more
    // requests written while the bytes before the first are still unread)
    // moves the last one on to it.
    static constexpr std::size_t MAX_CUTS = 4;
    std::uint64_t cuts_[MAX_CUTS] = {};
    std::size_t cut_count_ = 0;
};

}  // namespace Kelohub_Core::RT_Serial::Driver
