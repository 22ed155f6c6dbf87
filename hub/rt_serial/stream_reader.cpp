// The search for frames in a serial line's byte stream (stream_reader.h).
#include "stream_reader.h"

#include <algorithm>
#include <cstring>

namespace Kelohub_Core::RT_Serial::Driver {

void Stream_Reader::attach(std::uint8_t* buf, std::uint64_t capacity) {
    if (buf == buf_ && capacity == capacity_) return;
    std::uint64_t from = keep_from();
    if (count_ - from > capacity) {
        late_ = false;  // no room for the frame given up
        from = head_;
    }
    const std::uint64_t keep = count_ - from <= capacity ? count_ - from : 0;
    if (keep != 0) std::memmove(buf, buf_ + from, keep);
    base_ += count_ - keep;
    head_ = keep != 0 ? head_ - from : 0;
    buf_ = buf;
    capacity_ = capacity;
    count_ = keep;
    if (keep == 0) {
        reset_candidate();
        late_ = false;
    }
}

void Stream_Reader::set_format(const Format& format) {
    if (format == format_) return;
    format_ = format;
    reset_candidate();
    late_ = false;
}

void Stream_Reader::clear() {
    base_ += count_;
    head_ = 0;
    count_ = 0;
    reset_candidate();
    late_ = false;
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
    if (matched_ >= format_.sync_len) {
        const std::uint64_t need = parsed_ ? length_ : format_.header_len;
        want = need > held() ? need - held() : 1;
    }
    if (late_ && late_end() > count_) want = std::max(want, late_end() - count_);
    return want;
}

void Stream_Reader::append(const std::uint8_t* from, std::uint64_t n) {
    n = std::min(n, capacity_ - count_);
    if (from != tail()) std::memmove(tail(), from, n);
    count_ += n;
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

Stream_Reader::Found Stream_Reader::next() {
    late_ready_ = false;
    while (cut_count_ != 0) {
        const std::uint64_t at = cuts_[0];
        // The candidate begins at or after the cut: nothing before it is left.
        if (at <= base_ + head_) {
            drop_first_cut();
            continue;
        }
        const std::uint64_t end = std::min(count_, at - base_);
        const Found found = find(end);
        if (found != Found::NOTHING || end < at - base_) return found;
        // Every byte before the request has been searched: a frame still
        // under way began before it and is late.
        drop_first_cut();
        if (started()) {
            give_up_at(at);
            return Found::GIVEN_UP;
        }
    }
    return find(count_);
}

Stream_Reader::Found Stream_Reader::find(std::uint64_t end) {
    if (!late_) return search(end, end);
    if (late_length_ == 0 && end > late_index() && end - late_index() >= format_.header_len) {
        late_length_ = format_.size_parser(format_.port, buf_ + late_index());
        if (late_length_ < format_.header_len || late_length_ > capacity_) {
            late_ = false;
            return search(end, end);
        }
    }
    // Nothing that begins after the given-up frame's end is looked at before
    // it; a frame that begins inside it is followed to its own end, and if
    // it is taken, the given-up frame (whose bytes it shares) is dropped.
    const std::uint64_t late_end_at = late_end();
    const Found found = search(end, late_end_at);
    if (found != Found::NOTHING) return found;
    if (head_ < late_end_at) {
        // Both must fit into the buffer; the given-up frame gives way.
        const std::uint64_t need = parsed_ ? length_ : format_.header_len;
        if (started() && head_ + need - late_index() > capacity_) late_ = false;
        return Found::NOTHING;
    }
    if (late_length_ == 0) return Found::NOTHING;
    late_ready_ = true;
    return Found::FRAME;
}

void Stream_Reader::take() {
    if (late_ready_) {
        // What lies inside the frame is the frame's: the search goes on after it.
        const std::uint64_t end = late_end();
        late_ = false;
        late_ready_ = false;
        if (head_ < end) {
            head_ = end;
            reset_candidate();
        }
    } else {
        head_ += std::min(length_, held());
        reset_candidate();
        // A frame found while one given up is in view began inside it: the
        // given-up frame's bytes are the ones this frame was made of, and
        // it is never handed on (without a CRC its checks could not refuse
        // it, and taking it would skip the start of what follows).
        late_ = false;
    }
    if (head_ == count_ && !late_) {
        base_ += count_;
        head_ = 0;
        count_ = 0;
    }
}

void Stream_Reader::reject() {
    if (late_ready_) {  // its bytes have been searched already
        late_ = false;
        late_ready_ = false;
        return;
    }
    if (held() != 0) ++head_;
    reset_candidate();
}

void Stream_Reader::give_up_at(std::uint64_t quiet_at) {
    // A frame begun inside the one in view by bytes that came after that one
    // was given up takes its place: the line went quiet and then began
    // something new, as a hand does that stops mid-frame and answers the
    // next request. One begun by bytes already held when the earlier frame
    // was given up lies inside that frame's data and leaves it in view.
    if (started() && (!late_ || position() >= late_quiet_at_)) {
        late_ = true;
        late_position_ = position();
        late_length_ = parsed_ ? length_ : 0;
        late_quiet_at_ = quiet_at;
    }
    reject();
}

}  // namespace Kelohub_Core::RT_Serial::Driver
