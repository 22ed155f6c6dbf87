// Bounded queue of SDO messages between the network side and the serial link.
// Messages are opaque byte strings of 4..1014 bytes; a full queue drops its
// oldest message; dequeue hands out the first message that fits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Kelohub_Core::RT_Serial::Protocol::SDO {

// The shortest SDO message (a write done without extension bytes, 4 bytes)
// and the longest: what one 1024-byte frame carries after the frame's 8
// bytes and the payload header's 2.
inline constexpr std::size_t MIN_MESSAGE = 4;
inline constexpr std::size_t MAX_MESSAGE = 1014;

// Results of enqueue and seg_enqueue.
inline constexpr std::uint8_t QUEUE_OK = 0;
inline constexpr std::uint8_t QUEUE_REFUSED = 1;      // null data or length outside 4..1014
inline constexpr std::uint8_t QUEUE_NO_SEGMENTS = 7;  // seg_enqueue of an empty list
inline constexpr std::uint8_t QUEUE_BAD_SEGMENT = 9;  // a segment's length outside 1..1014

class Queue {
public:
    struct Segment {
        const std::uint8_t* pointer = nullptr;
        std::size_t length = 0;
    };

    // Copies the first stored message of at most `max` bytes to `dst`, removes
    // it and returns its length; 0 when nothing fits (or max is 0, dst null).
    virtual std::size_t dequeue(std::size_t max, std::uint8_t* dst) = 0;
    // Stores a copy of the message; QUEUE_OK or QUEUE_REFUSED.
    virtual std::uint8_t enqueue(const std::uint8_t* data, std::size_t length) = 0;
    // Stores the segments joined into one message.
    virtual std::uint8_t seg_enqueue(const std::vector<Segment>& segments) = 0;
    virtual ~Queue() = default;

    // Whether a stored message may be taken: called under the queue's lock
    // with each candidate, oldest first; it must only look at the bytes.
    using Fits = bool (*)(const std::uint8_t* message, std::size_t length, void* arg);
    // As dequeue, but the message taken is the first of at most `max` bytes
    // that `fits` also accepts.
    virtual std::size_t dequeue_fitting(std::size_t max, std::uint8_t* dst, Fits fits, void* arg) = 0;
    // As dequeue_fitting called again and again, each time with the space
    // still free, until nothing more fits, in one hold of the lock: the
    // messages taken are copied to `dst` back to back, and their bytes in all
    // are returned. `fits` (none: every message that has room) may count what
    // it accepts and narrow what it accepts next, never widen it, so one walk
    // from the oldest message on takes what the repeated calls would take.
    virtual std::size_t dequeue_all_fitting(std::size_t space, std::uint8_t* dst, Fits fits, void* arg) = 0;
    // As `most` calls of dequeue(max, ...) in one hold of the lock: the
    // messages taken are copied to `dst` back to back (room for `most` times
    // `max` bytes) and their lengths to lengths[0 .. n); returns n.
    virtual std::size_t dequeue_many(std::size_t most, std::size_t max, std::uint8_t* dst, std::size_t* lengths) = 0;
    // Stores each message as enqueue does, in one hold of the lock, and wakes
    // the consumer once; returns how many were stored.
    virtual std::size_t enqueue_each(std::span<const std::span<const std::uint8_t>> messages) = 0;
    // Puts messages that the consumer took back before every stored
    // message, in the given order, in one hold of the lock, without waking
    // the consumer (it is the caller). Where the queue has no room for all,
    // the earliest of them give way, as they would have had they stayed (a
    // full queue drops its oldest), and count as dropped. Returns how many
    // were stored.
    virtual std::size_t requeue_front(std::span<const std::span<const std::uint8_t>> messages) = 0;
    // Number of stored messages; readable from any thread.
    virtual std::size_t count() const = 0;
    // The queue's one consumer asks to be woken: `wake` runs on the producer's
    // thread after every enqueue that stored a message, outside the queue's
    // lock, so it must be short and take no lock that a caller of
    // set_consumer_wake holds (the session and the mailbox post a job). An
    // empty function removes it; once this returns, the previous one is not
    // running and never runs again.
    virtual void set_consumer_wake(std::function<void()> wake) = 0;

protected:
    Queue() = default;
    Queue(const Queue&) = default;
    Queue& operator=(const Queue&) = default;
};

}  // namespace Kelohub_Core::RT_Serial::Protocol::SDO

class SPB_Queue final : public Kelohub_Core::RT_Serial::Protocol::SDO::Queue {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 16384;

    explicit SPB_Queue(std::size_t capacity = DEFAULT_CAPACITY);
    ~SPB_Queue() override = default;
    SPB_Queue(const SPB_Queue&) = delete;
    SPB_Queue& operator=(const SPB_Queue&) = delete;

    std::size_t dequeue(std::size_t max, std::uint8_t* dst) override;
    std::uint8_t enqueue(const std::uint8_t* data, std::size_t length) override;
    std::uint8_t seg_enqueue(const std::vector<Segment>& segments) override;
    std::size_t dequeue_fitting(std::size_t max, std::uint8_t* dst, Fits fits, void* arg) override;
    std::size_t dequeue_all_fitting(std::size_t space, std::uint8_t* dst, Fits fits, void* arg) override;
    std::size_t dequeue_many(std::size_t most, std::size_t max, std::uint8_t* dst, std::size_t* lengths) override;
    std::size_t enqueue_each(std::span<const std::span<const std::uint8_t>> messages) override;
    std::size_t requeue_front(std::span<const std::span<const std::uint8_t>> messages) override;
    void set_consumer_wake(std::function<void()> wake) override;

    std::size_t capacity() const { return capacity_; }
    // Readable from any thread without the lock.
    std::size_t count() const override { return count_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // One stored message: up to INLINE bytes (every SDO request and answer
    // but a long counted value) in place, a longer one on the heap, so that
    // the queue's traffic allocates nothing per message.
    class Message {
    public:
        static constexpr std::size_t INLINE = 22;
        Message(const std::uint8_t* data, std::size_t length);
        const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
        std::size_t size() const { return size_; }

    private:
        std::uint16_t size_;
        std::array<std::uint8_t, INLINE> inline_;
        std::unique_ptr<std::uint8_t[]> heap_;
    };
    // Appends a message, dropping the oldest when the queue is full; with
    // mutex_ held.
    void push_locked(Message&& message);
    void wake_consumer();

    std::size_t capacity_;
    std::deque<Message> messages_;
    std::mutex mutex_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex wake_mutex_;  // held while the consumer's wake runs
    std::function<void()> wake_;
};
