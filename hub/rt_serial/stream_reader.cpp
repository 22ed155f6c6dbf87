// The search for frames in a serial line's byte stream (stream_reader.h).
#include "stream_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Kelohub_Core::RT_Serial::Driver {

namespace {

constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void Stream_Reader::attach(std::uint8_t* buf, std::uint64_t capacity) {
    if (buf == buf_ && capacity == capacity_) return;
    // Frames kept in view give way first when the bytes held do not fit.
    while (kept_count_ != 0 && count_ - keep_from() > capacity) {
        drop_kept(0);
        ++lost_;
    }
    const std::uint64_t from = keep_from();
    const std::uint64_t keep = count_ - from <= capacity ? count_ - from : 0;
    if (keep != 0) std::memmove(buf, buf_ + from, keep);
    base_ += count_ - keep;
    head_ = keep != 0 ? head_ - from : 0;
    buf_ = buf;
    capacity_ = capacity;
    count_ = keep;
    if (keep == 0) {
        reset_candidate();
        lost_ += kept_count_;
        kept_count_ = 0;
    }
    ready_ = NONE;
}

void Stream_Reader::set_format(const Format& format) {
    if (format == format_) return;
    format_ = format;
    reset_candidate();
    kept_count_ = 0;
    ready_ = NONE;
}

void Stream_Reader::clear() {
    base_ += count_;
    head_ = 0;
    count_ = 0;
    reset_candidate();
    kept_count_ = 0;
    ready_ = NONE;
    wait_until_ = 0;
    cut_count_ = 0;  // the bytes before them are gone
}

void Stream_Reader::cut(std::uint64_t position) {
    if (cut_count_ != 0 && position <= cuts_[cut_count_ - 1]) return;
    if (cut_count_ == MAX_CUTS) {
        cuts_[MAX_CUTS - 1] = position;
        return;
    }
    cuts_[cut_count_++] = position;
}

void Stream_Reader::drop_first_cut() {
    std::copy(cuts_ + 1, cuts_ + cut_count_, cuts_);
    --cut_count_;
}

std::uint64_t Stream_Reader::room() {
    const std::uint64_t from = keep_from();
    if (from != 0) {
        std::memmove(buf_, buf_ + from, count_ - from);
        base_ += from;
        count_ -= from;
        head_ -= from;
    }
    return capacity_ - count_;
}

std::uint64_t Stream_Reader::wanted() const {
    std::uint64_t want = 1;
    if (started()) {
        const std::uint64_t need = parsed_ ? length_ : format_.header_len;
        if (need > held()) want = need - held();
    }
    const std::uint64_t at = received();
    if (wait_until_ > at) want = std::max(want, wait_until_ - at);
    for (std::size_t k = 0; k < kept_count_; ++k) {
        const std::uint64_t end = kept_[k].position + (kept_[k].length != 0 ? kept_[k].length : format_.header_len);
        if (end > at) want = std::max(want, end - at);
    }
    return want;
}

void Stream_Reader::append(const std::uint8_t* from, std::uint64_t n, Time at) {
    n = std::min(n, capacity_ - count_);
    if (n == 0) return;
    if (from != tail()) std::memmove(tail(), from, n);
    count_ += n;
    touch(at);
}

Stream_Reader::Time Stream_Reader::deadline() const {
    if (!started() || whole_within(count_) || !(format_.bound_us_per_byte > 0.0f)) return Time::max();
    const std::uint64_t length = parsed_ ? length_ : format_.header_len;
    const auto line_us = static_cast<std::uint64_t>(static_cast<float>(length) * format_.bound_us_per_byte);
    return last_arrival_ + std::chrono::microseconds(line_us + format_.bound_pause_us);
}

void Stream_Reader::reset_candidate() {
    matched_ = 0;
    parsed_ = false;
    length_ = 0;
}

std::uint64_t Stream_Reader::sync_overlap(std::uint8_t byte) const {
    // The bytes looked at are sync[0 .. matched-1] followed by `byte`: keep
    // the longest tail of them that is again a start of the sync sequence,
    // so a byte that breaks a partial match can still begin one (with AA 55:
    // AA AA 55 synchronises at its second byte).
    for (std::uint64_t k = matched_; k >= 1; --k) {
        if (format_.sync[k - 1] != byte) continue;
        bool match = true;
        for (std::uint64_t i = 0; i + 1 < k; ++i) {
            if (format_.sync[matched_ - k + 1 + i] != format_.sync[i]) {
                match = false;
                break;
            }
        }
        if (match) return k;
    }
    return 0;
}

Stream_Reader::Found Stream_Reader::search(std::uint64_t end, std::uint64_t starts_before) {
    while (matched_ < format_.sync_len) {
        if (head_ >= starts_before) return Found::NOTHING;
        const std::uint64_t at = head_ + matched_;
        if (at >= end) return Found::NOTHING;
        const std::uint8_t byte = buf_[at];
        if (byte == format_.sync[matched_]) {
            ++matched_;
            continue;
        }
        const std::uint64_t keep = sync_overlap(byte);
        head_ = at + 1 - keep;
        matched_ = keep;
    }
    if (end - head_ < format_.header_len) return Found::NOTHING;
    if (!parsed_) {
        length_ = format_.size_parser(format_.port, buf_ + head_);
        parsed_ = true;
    }
    if (length_ < format_.header_len) return Found::TOO_SHORT;
    if (length_ > capacity_) return Found::TOO_LONG;
    if (end - head_ < length_) return Found::NOTHING;
    return Found::FRAME;
}

Stream_Reader::Found Stream_Reader::frontier(std::uint64_t end) {
    // Nothing that begins after the end of a frame kept in view is looked at
    // before it has been decided.
    std::uint64_t starts_before = NO_END;
    for (std::size_t k = 0; k < kept_count_; ++k)
        if (kept_[k].length != 0) starts_before = std::min(starts_before, kept_index(k) + kept_[k].length);
    for (;;) {
        const Found found = search(end, starts_before);
        // A whole frame inside one kept in view that cannot pass is that
        // frame's data (or noise in it): it is not offered.
        if (found == Found::FRAME && kept_count_ != 0 && format_.frame_test != nullptr &&
            !format_.frame_test(format_.test_arg, buf_ + head_, length_, length_)) {
            reject();
            continue;
        }
        if (!unchecked() || !started() || !parsed_ || found == Found::TOO_SHORT || found == Found::TOO_LONG)
            return found;
        switch (inside(base_ + head_, length_)) {
            case Inside::LOST:
                ++lost_;
                reject();
                continue;
            case Inside::WAIT: return Found::NOTHING;
            case Inside::NONE: return found;
        }
    }
}

Stream_Reader::Inside Stream_Reader::inside(std::uint64_t position, std::uint64_t length) {
    const std::uint64_t from = position - base_;
    const std::uint64_t span = length - std::min<std::uint64_t>(length, format_.trailer_len);
    const std::uint64_t end = std::min(from + span, count_);
    const auto wait_for = [this](std::uint64_t at) { wait_until_ = wait_until_ == 0 ? at : std::min(wait_until_, at); };
    // A whole frame that cannot pass is refused, unless a frame that can
    // came whole inside it, before its end: that one takes its place. One
    // that would end after it holds it up for nothing (it is searched for
    // once this one is refused): noise holding a header of the hand's and
    // the answer's own payload header would hold the answer it broke, and
    // every answer behind it, until a kilobyte more had come.
    const bool refused = count_ - from >= length && !format_.frame_test(format_.test_arg, buf_ + from, length, length);
    bool wait = false;
    for (std::uint64_t i = from + 1; i < end; ++i) {
        if (buf_[i] != format_.sync[0]) continue;
        // The search has been past it, and it is not kept in view: it was
        // refused or dropped, and holds nothing up.
        if (i < head_ && !is_kept(i)) continue;
        std::uint64_t k = 1;
        while (k < format_.sync_len && i + k < count_ && buf_[i + k] == format_.sync[k]) ++k;
        if (k < format_.sync_len) {
            if (i + k == count_ && !refused) {  // the sync may still be completed
                wait = true;
                wait_for(base_ + i + format_.sync_len);
            }
            continue;
        }
        const std::uint64_t have = count_ - i;
        if (have < format_.header_len) {
            if (!refused && format_.frame_test(format_.test_arg, buf_ + i, have, 0)) {
                wait = true;
                wait_for(base_ + i + format_.header_len);
            }
            continue;
        }
        const std::uint64_t inner = format_.size_parser(format_.port, buf_ + i);
        if (inner < format_.header_len || inner > capacity_) continue;
        if (refused && i + inner > from + length) continue;
        const std::uint64_t got = std::min(have, inner);
        if (!format_.frame_test(format_.test_arg, buf_ + i, got, inner)) continue;
        if (got < inner) {
            wait = true;
            wait_for(base_ + i + inner);
            continue;
        }
        return Inside::LOST;
    }
    return wait ? Inside::WAIT : Inside::NONE;
}

void Stream_Reader::parse_kept() {
    for (std::size_t k = 0; k < kept_count_;) {
        Kept& f = kept_[k];
        if (f.length == 0 && received() - f.position >= format_.header_len) {
            f.length = format_.size_parser(format_.port, buf_ + kept_index(k));
            if (f.length < format_.header_len || f.length > capacity_) {
                drop_kept(k);
                ++lost_;
                continue;
            }
        }
        ++k;
    }
}

bool Stream_Reader::decide_kept(Found& found) {
    for (std::size_t k = 0; k < kept_count_;) {
        const Kept f = kept_[k];
        if (f.length == 0 || f.position + f.length > received()) {
            ++k;
            continue;
        }
        // One that begins inside another kept in view and cannot pass is
        // that frame's data (or noise in it): it is not offered.
        if (k != 0 && format_.frame_test != nullptr &&
            !format_.frame_test(format_.test_arg, buf_ + kept_index(k), f.length, f.length)) {
            drop_kept(k);
            continue;
        }
        if (!unchecked()) {
            // A frame under way that begins inside it and can still pass is
            // followed first: if it is taken, this one (whose bytes it
            // shares) is dropped; if it is given up, this one is decided then.
            if (started() && base_ + head_ < f.position + f.length && !whole_within(count_) &&
                (format_.frame_test == nullptr ||
                 format_.frame_test(format_.test_arg, buf_ + head_, held(), parsed_ ? length_ : 0))) {
                found = Found::NOTHING;
                return true;
            }
        } else {
            switch (inside(f.position, f.length)) {
                case Inside::LOST:
                    drop_kept(k);
                    ++lost_;
                    continue;
                case Inside::WAIT: found = Found::NOTHING; return true;
                case Inside::NONE: break;
            }
        }
        ready_ = k;
        found = Found::FRAME;
        return true;
    }
    return false;
}

bool Stream_Reader::is_kept(std::uint64_t index) const {
    for (std::size_t k = 0; k < kept_count_; ++k)
        if (kept_index(k) == index) return true;
    return false;
}

bool Stream_Reader::kept_first() const {
    const std::uint64_t at = base_ + head_;
    for (std::size_t k = 0; k < kept_count_; ++k) {
        const Kept& f = kept_[k];
        if (f.length != 0 && f.position + f.length <= received() && f.position < at && at < f.position + f.length)
            return true;
    }
    return false;
}

void Stream_Reader::drop_kept(std::size_t k) {
    std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(k + 1),
              kept_.begin() + static_cast<std::ptrdiff_t>(kept_count_), kept_.begin() + static_cast<std::ptrdiff_t>(k));
    --kept_count_;
}

void Stream_Reader::fit() {
    while (kept_count_ != 0) {
        std::uint64_t need = std::max(received(), wait_until_);
        if (started()) need = std::max(need, base_ + head_ + (parsed_ ? length_ : format_.header_len));
        for (std::size_t k = 0; k < kept_count_; ++k)
            need = std::max(need, kept_[k].position + (kept_[k].length != 0 ? kept_[k].length : format_.header_len));
        if (need - kept_[0].position <= capacity_) return;
        drop_kept(0);
        ++lost_;
    }
}

Stream_Reader::Found Stream_Reader::next() {
    ready_ = NONE;
    wait_until_ = 0;
    for (;;) {
        parse_kept();
        Found found = Found::NOTHING;
        while (cut_count_ != 0 && found == Found::NOTHING) {
            const std::uint64_t at = cuts_[0];
            // The candidate begins at or after the cut: nothing before it is left.
            if (at <= base_ + head_) {
                drop_first_cut();
                continue;
            }
            const std::uint64_t end = std::min(count_, at - base_);
            found = frontier(end);
            if (found != Found::NOTHING && !kept_first()) return found;
            if (found != Found::NOTHING) break;
            // A whole frame waits for one that begins inside it; bytes before
            // the cut are still to come.
            if (whole_within(end) || end < at - base_) break;
            // Every byte before the request has been searched: a frame still
            // under way began before it and is late. The cut stays until no
            // frame begun before it is left under way.
            if (started()) {
                give_up_before(end);
                return Found::GIVEN_UP;
            }
            drop_first_cut();
        }
        if (cut_count_ == 0) {
            found = frontier(count_);
            if (found != Found::NOTHING && !kept_first()) return found;
        }
        // The search can tell no more: a frame kept in view whose bytes have
        // all come is decided, in stream order.
        const std::size_t kept_before = kept_count_;
        if (decide_kept(found) && found == Found::FRAME) return found;
        if (kept_count_ != kept_before) continue;  // one was dropped for a frame inside it: search on
        fit();
        return Found::NOTHING;
    }
}

void Stream_Reader::take() {
    // The frames kept in view either hold its first byte or begin inside it:
    // their bytes are its own, and they are never handed on (without a CRC
    // their checks could not refuse them).
    if (ready_ != NONE) {
        // Those it lies in are lost; those that begin inside it were its data.
        const Kept f = kept_[ready_];
        lost_ += ready_;
        kept_count_ = 0;
        ready_ = NONE;
        const std::uint64_t end = f.position + f.length;
        if (base_ + head_ < end) {
            head_ = end - base_;
            reset_candidate();
        }
    } else {
        lost_ += kept_count_;
        kept_count_ = 0;
        head_ += std::min(length_, held());
        reset_candidate();
    }
    if (head_ == count_) {
        base_ += count_;
        head_ = 0;
        count_ = 0;
    }
}

void Stream_Reader::reject() {
    if (ready_ != NONE) {  // its bytes have been searched already
        drop_kept(ready_);
        ready_ = NONE;
        return;
    }
    if (held() != 0) ++head_;
    reset_candidate();
}

bool Stream_Reader::can_pass(std::uint64_t from, std::uint64_t length, std::uint64_t until) const {
    if (format_.frame_test == nullptr) return true;
    const std::uint64_t held = length != 0 ? std::min(until - from, length) : until - from;
    return format_.frame_test(format_.test_arg, buf_ + from, held, length);
}

void Stream_Reader::make_room(std::uint64_t until) {
    // Those that the bytes come since have shown to be no frame go first
    // (one inside another kept is that frame's data: not counted), then the
    // oldest: the frame given up last is the live one, should the system
    // have held one back.
    for (std::size_t k = 0; k < kept_count_;) {
        if (can_pass(kept_index(k), kept_[k].length, until)) {
            ++k;
            continue;
        }
        if (k == 0) ++lost_;
        drop_kept(k);
    }
    if (kept_count_ < MAX_KEPT) return;
    drop_kept(0);
    ++lost_;
}

void Stream_Reader::give_up() { give_up_before(count_); }

void Stream_Reader::give_up_before(std::uint64_t until) {
    if (!started()) return;
    const std::uint64_t length = parsed_ ? length_ : 0;
    // A start that cannot make a frame that passes is no frame held back:
    // dropped for good now, it keeps no place in view. Inside a frame kept
    // in view (the frames under way always are) it is that frame's data, or
    // noise counted with it.
    if (!can_pass(head_, length, until)) {
        if (kept_count_ == 0) ++lost_;
    } else {
        if (kept_count_ == MAX_KEPT) make_room(until);
        kept_[kept_count_++] = {base_ + head_, length};
    }
    if (held() != 0) ++head_;
    reset_candidate();
}

}  // namespace Kelohub_Core::RT_Serial::Driver
