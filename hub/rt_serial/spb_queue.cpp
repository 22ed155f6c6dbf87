// The bounded SDO message queue: enqueue (dropping the oldest when full),
// and dequeue of the first messages that fit.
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
// The one gate for what enters the queue. The lower bound matters to dequeue_all_fitting too,
// which stops once less than MIN_MESSAGE is free.
bool storable(const std::uint8_t* data, std::size_t length) {
    return data != nullptr && length >= MIN_MESSAGE && length <= MAX_MESSAGE;
}
}  // namespace

// Copies the bytes, so the caller's buffer may be reused at once. Up to INLINE bytes lie in the
// object itself and cost no allocation; longer ones go to the heap, left uninitialised because the
// copy fills all of it. Callers check with storable() first, as a null pointer or a length beyond
// 16 bits isn't caught here.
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

// Call with mutex_ held. When full, the oldest message makes room for the new one: with capacity 3
// and A, B, C held, D leaves B, C, D and one more in dropped_.
void SPB_Queue::push_locked(Message&& message) {
    // The test for an empty list covers a capacity of 0: nothing can be popped then, and the queue
    // holds the single newest message.
    if (count_.load(std::memory_order_relaxed) >= capacity_ && !messages_.empty()) {
        messages_.pop_front();
        count_.fetch_sub(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    messages_.push_back(std::move(message));
    count_.fetch_add(1, std::memory_order_relaxed);
}

// Runs the callback with wake_mutex_ held but mutex_ released, so the callback may dequeue. It
// must not enqueue or call set_consumer_wake, as both would take wake_mutex_ again on the same
// thread.
void SPB_Queue::wake_consumer() {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_) wake_();
}

// QUEUE_OK says that this message was stored, even when an older one was dropped for it.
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

// One lock for the whole batch keeps its messages together, with no other producer's between them,
// and the consumer is woken once. Unstorable messages are skipped. The result counts what was
// stored, including messages that later ones of the batch pushed out: three into a queue of
// capacity 2 return 3, yet only the last two remain.
std::size_t SPB_Queue::enqueue_each(std::span<const std::span<const std::uint8_t>> messages) {
    std::size_t stored = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages) {
            if (!storable(m.data(), m.size())) continue;
            push_locked(Message(m.data(), m.size()));
            ++stored;
        }
    }
    if (stored != 0) wake_consumer();
    return stored;
}

// Puts messages back ahead of those held, in their own order, without displacing any held. With
// room for two, A, B, C go in as C, then B, and A gives way as the oldest: the result is 2 and
// dropped_ grows by one. The consumer isn't woken.
std::size_t SPB_Queue::requeue_front(std::span<const std::span<const std::uint8_t>> messages) {
    std::size_t stored = 0;
    std::size_t gave_way = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t held = count_.load(std::memory_order_relaxed);
    const std::size_t room = capacity_ > held ? capacity_ - held : 0;
    // From the last to the first, each in front of the one after it.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!storable(it->data(), it->size())) continue;
        if (stored == room) {
            ++gave_way;
            continue;
        }
        messages_.emplace_front(it->data(), it->size());
        ++stored;
    }
    count_.fetch_add(stored, std::memory_order_relaxed);
    dropped_.fetch_add(gave_way, std::memory_order_relaxed);
    return stored;
}

// Takes the mutex under which the callback runs, so once this returns the previous callback is no
// longer running and won't be called again. An empty function turns waking off.
void SPB_Queue::set_consumer_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = std::move(wake);
}

// Joins the segments into one message and stores it whole or not at all. Lengths are checked over
// the full list before any pointer is looked at, so a bad length anywhere is reported ahead of a
// null pointer.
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

// Takes the oldest message that fits, not merely the front one: with sizes 40 and 12 and max 20,
// the 12 is taken and the 40 stays first. The fits callback runs under mutex_, so it must not call
// this queue's locking methods.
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

std::size_t SPB_Queue::dequeue_all_fitting(std::size_t space, std::uint8_t* dst, Fits fits, void* arg) {
    if (space == 0 || dst == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // One walk from the oldest message: one that did not fit does not fit
    // later, when less is free. Each run of taken messages is erased when the
    // walk leaves it, so the others keep their order and the usual case (the
    // oldest taken) costs no move of the rest.
    constexpr std::size_t NO_RUN = static_cast<std::size_t>(-1);
    std::size_t used = 0;
    std::size_t run = NO_RUN;  // first of the taken messages just before i
    std::size_t i = 0;
    // After the erase, the message that ended the run has moved down to index run, so i is set
    // there and the loop's ++i steps past it. The count must be taken from i - run before i
    // changes.
    const auto erase_run = [&] {
        messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(run),
                        messages_.begin() + static_cast<std::ptrdiff_t>(i));
        count_.fetch_sub(i - run, std::memory_order_relaxed);
        i = run;
        run = NO_RUN;
    };
    // used never exceeds space, so the subtraction can't wrap. Sizes 12, 30, 8 with space 24: 12
    // is taken, 30 exceeds the 12 left, 8 is taken; 20 bytes are written and 30 stays.
    while (i < messages_.size() && space - used >= MIN_MESSAGE) {
        const Message& m = messages_[i];
        if (m.size() <= space - used && (fits == nullptr || fits(m.data(), m.size(), arg))) {
            std::memcpy(dst + used, m.data(), m.size());
            used += m.size();
            if (run == NO_RUN) run = i;
        } else if (run != NO_RUN) {
            erase_run();
        }
        ++i;
    }
    // A run that reaches the end of the walk has met no untaken message to trigger its erase.
    if (run != NO_RUN) erase_run();
    return used;
}

// Here max limits each message, not the sum, so dst needs room for up to most * max bytes and
// lengths for most entries. The messages lie back to back: sizes 10, 50, 20 with max 30 and most 2
// give lengths 10 and 20, the second at dst + 10, and 50 stays queued.
std::size_t SPB_Queue::dequeue_many(std::size_t most, std::size_t max, std::uint8_t* dst, std::size_t* lengths) {
    if (most == 0 || max == 0 || dst == nullptr || lengths == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    std::size_t at = 0;
    while (n < most) {
        auto it = std::find_if(messages_.begin(), messages_.end(), [=](const Message& m) { return m.size() <= max; });
        if (it == messages_.end()) break;
        std::memcpy(dst + at, it->data(), it->size());
        at += it->size();
        lengths[n++] = it->size();
        messages_.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
    }
    return n;
}
