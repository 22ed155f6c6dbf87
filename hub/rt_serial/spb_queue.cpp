#include "spb_queue.h"

#include <algorithm>
#include <cstring>

using Kelohub_Core::RT_Serial::Protocol::SDO::MAX_MESSAGE;
using Kelohub_Core::RT_Serial::Protocol::SDO::MIN_MESSAGE;
using Kelohub_Core::RT_Serial::Protocol::SDO::QUEUE_BAD_SEGMENT;
using Kelohub_Core::RT_Serial::Protocol::SDO::QUEUE_NO_SEGMENTS;
using Kelohub_Core::RT_Serial::Protocol::SDO::QUEUE_OK;
using Kelohub_Core::RT_Serial::Protocol::SDO::QUEUE_REFUSED;

namespace {
bool storable(const std::uint8_t* data, std::size_t length) {
    return data != nullptr && length >= MIN_MESSAGE && length <= MAX_MESSAGE;
}
}  // namespace

SPB_Queue::Message::Message(const std::uint8_t* data, std::size_t length)
    : size_(static_cast<std::uint16_t>(length)), inline_{} {
    if (length > INLINE) {
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(length);
        std::memcpy(heap_.get(), data, length);
    } else {
        std::memcpy(inline_.data(), data, length);
    }
}

SPB_Queue::SPB_Queue(std::size_t capacity) : capacity_(capacity) {}

void SPB_Queue::push_locked(Message&& message) {
    if (count_.load(std::memory_order_relaxed) >= capacity_ && !messages_.empty()) {
        messages_.pop_front();
        count_.fetch_sub(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    messages_.push_back(std::move(message));
    count_.fetch_add(1, std::memory_order_relaxed);
}

void SPB_Queue::wake_consumer() {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_) wake_();
}

std::uint8_t SPB_Queue::enqueue(const std::uint8_t* data, std::size_t length) {
    if (!storable(data, length)) return QUEUE_REFUSED;
    Message message(data, length);  // copied before the lock is taken
    {
        std::lock_guard<std::mutex> lock(mutex_);
        push_locked(std::move(message));
    }
    wake_consumer();
    return QUEUE_OK;
}

void SPB_Queue::set_consumer_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = std::move(wake);
}

std::uint8_t SPB_Queue::seg_enqueue(const std::vector<Segment>& segments) {
    if (segments.empty()) return QUEUE_NO_SEGMENTS;
    std::size_t total = 0;
    for (const Segment& s : segments) {
        if (s.length < 1 || s.length > MAX_MESSAGE) return QUEUE_BAD_SEGMENT;
        total += s.length;
    }
    if (total < MIN_MESSAGE || total > MAX_MESSAGE) return QUEUE_REFUSED;
    std::vector<std::uint8_t> joined;
    joined.reserve(total);
    for (const Segment& s : segments) {
        if (s.pointer == nullptr) return QUEUE_REFUSED;
        joined.insert(joined.end(), s.pointer, s.pointer + s.length);
    }
    return enqueue(joined.data(), joined.size());
}

std::size_t SPB_Queue::dequeue(std::size_t max, std::uint8_t* dst) {
    return dequeue_fitting(max, dst, nullptr, nullptr);
}

std::size_t SPB_Queue::dequeue_fitting(std::size_t max, std::uint8_t* dst, Fits fits, void* arg) {
    if (max == 0 || dst == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(messages_.begin(), messages_.end(), [=](const Message& m) {
        return m.size() <= max && (fits == nullptr || fits(m.data(), m.size(), arg));
    });
    if (it == messages_.end()) return 0;
    const std::size_t n = it->size();
    std::memcpy(dst, it->data(), n);
    messages_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return n;
}
