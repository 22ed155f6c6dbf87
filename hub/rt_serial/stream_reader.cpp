#include "stream_reader.h"

#include <algorithm>
#include <cstring>

namespace Kelohub_Core::RT_Serial::Driver {

void Stream_Reader::attach(std::uint8_t* buf, std::uint64_t capacity) {
    if (buf == buf_ && capacity == capacity_) return;
    const std::uint64_t keep = held() <= capacity ? held() : 0;
    if (keep != 0) std::memmove(buf, buf_ + head_, keep);
    base_ += count_ - keep;
    buf_ = buf;
    capacity_ = capacity;
    head_ = 0;
    count_ = keep;
    if (keep == 0) reset_candidate();
}

void Stream_Reader::set_format(const Format& format) {
    if (format == format_) return;
    format_ = format;
    reset_candidate();
}

void Stream_Reader::clear() {
    base_ += count_;
    head_ = 0;
    count_ = 0;
    reset_candidate();
}

std::uint64_t Stream_Reader::room() {
    if (head_ != 0) {
        std::memmove(buf_, buf_ + head_, count_ - head_);
        base_ += head_;
        count_ -= head_;
        head_ = 0;
    }
    return capacity_ - count_;
}

std::uint64_t Stream_Reader::wanted() const {
    if (matched_ < format_.sync_len) return 1;
    const std::uint64_t need = parsed_ ? length_ : format_.header_len;
    return need > held() ? need - held() : 1;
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

Stream_Reader::Found Stream_Reader::next() {
    while (matched_ < format_.sync_len) {
        const std::uint64_t at = head_ + matched_;
        if (at >= count_) return Found::NOTHING;
        const std::uint8_t byte = buf_[at];
        if (byte == format_.sync[matched_]) {
            ++matched_;
            continue;
        }
        const std::uint64_t keep = sync_overlap(byte);
        head_ = at + 1 - keep;
        matched_ = keep;
    }
    if (held() < format_.header_len) return Found::NOTHING;
    if (!parsed_) {
        length_ = format_.size_parser(format_.port, buf_ + head_);
        parsed_ = true;
    }
    if (length_ < format_.header_len) return Found::TOO_SHORT;
    if (length_ > capacity_) return Found::TOO_LONG;
    if (held() < length_) return Found::NOTHING;
    return Found::FRAME;
}

void Stream_Reader::take() {
    head_ += std::min(length_, held());
    reset_candidate();
    if (head_ == count_) {
        base_ += count_;
        head_ = 0;
        count_ = 0;
    }
}

void Stream_Reader::reject() {
    if (held() != 0) ++head_;
    reset_candidate();
}

}  // namespace Kelohub_Core::RT_Serial::Driver
