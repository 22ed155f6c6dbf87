#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "rt_serial/spb_queue.h"

using Kelohub_Core::RT_Serial::Protocol::SDO::Queue;

namespace {
std::vector<std::uint8_t> message(std::size_t len, std::uint8_t tag) {
    std::vector<std::uint8_t> m(len, tag);
    return m;
}
std::vector<std::uint8_t> take(SPB_Queue& q, std::size_t max) {
    std::vector<std::uint8_t> buf(1024);
    const std::size_t n = q.dequeue(max, buf.data());
    buf.resize(n);
    return buf;
}
}  // namespace

TEST(SpbQueue, FullQueueDropsTheOldest) {
    SPB_Queue q(3);
    for (std::uint8_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(q.enqueue(message(6, tag).data(), 6), 0);
    EXPECT_EQ(q.enqueue(message(6, 4).data(), 6), 0);
    EXPECT_EQ(q.count(), 3u);
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(take(q, 1024)[0], 2);
    EXPECT_EQ(take(q, 1024)[0], 3);
    EXPECT_EQ(take(q, 1024)[0], 4);
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.dropped(), 1u);
}

TEST(SpbQueue, SizeLimits) {
    SPB_Queue q;
    std::vector<std::uint8_t> big(1015, 1);
    struct {
        std::size_t len;
        std::uint8_t result;
    } cases[] = {{3, 1}, {1015, 1}, {4, 0}, {1014, 0}, {0, 1}};
    for (auto c : cases) EXPECT_EQ(q.enqueue(big.data(), c.len), c.result) << c.len;
    EXPECT_EQ(q.enqueue(nullptr, 6), 1);
    EXPECT_EQ(q.count(), 2u);
    EXPECT_EQ(q.capacity(), 16384u);
}

TEST(SpbQueue, FirstFitKeepsTheOrderOfTheRest) {
    SPB_Queue q;
    q.enqueue(message(10, 0xA).data(), 10);
    q.enqueue(message(6, 0x6).data(), 6);
    q.enqueue(message(8, 0x8).data(), 8);
    EXPECT_EQ(take(q, 7), message(6, 0x6));
    EXPECT_TRUE(take(q, 7).empty());
    EXPECT_EQ(q.count(), 2u);
    EXPECT_EQ(take(q, 1024), message(10, 0xA));
    EXPECT_EQ(take(q, 1024), message(8, 0x8));
}

TEST(SpbQueue, DequeueWithoutRoomChangesNothing) {
    SPB_Queue q;
    q.enqueue(message(6, 1).data(), 6);
    std::array<std::uint8_t, 16> buf{};
    EXPECT_EQ(q.dequeue(0, buf.data()), 0u);
    EXPECT_EQ(q.dequeue(16, nullptr), 0u);
    EXPECT_EQ(q.count(), 1u);
    SPB_Queue empty;
    EXPECT_EQ(empty.dequeue(16, buf.data()), 0u);
}

TEST(SpbQueue, SegmentedEnqueue) {
    SPB_Queue q;
    const std::uint8_t a[] = {1, 2}, b[] = {3, 4, 5, 6}, c[] = {7};
    using S = Queue::Segment;
    EXPECT_EQ(q.seg_enqueue({}), 7);
    EXPECT_EQ(q.seg_enqueue({S{a, 2}, S{a, 0}}), 9);
    EXPECT_EQ(q.seg_enqueue({S{a, 2}, S{c, 1}}), 1);
    std::vector<std::uint8_t> big(1014, 0);
    EXPECT_EQ(q.seg_enqueue({S{big.data(), 1014}, S{c, 1}}), 1);
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.seg_enqueue({S{a, 2}, S{b, 4}}), 0);
    EXPECT_EQ(take(q, 1024), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// Two producers and one consumer on their own threads: nothing lost while
// the queue has room, each producer's messages in their order.
TEST(SpbQueue, ConcurrentProducersAndConsumer) {
    constexpr std::uint32_t per_producer = 20000;
    SPB_Queue q(2 * per_producer);
    auto produce = [&q](std::uint8_t id) {
        std::uint8_t m[10] = {};
        for (std::uint32_t i = 0; i < per_producer; ++i) {
            m[0] = id;
            std::memcpy(m + 1, &i, sizeof i);
            ASSERT_EQ(q.enqueue(m, 6 + id), 0);  // producer 1: 7 bytes, producer 2: 8 bytes
        }
    };
    std::atomic<bool> done{false};
    std::array<std::uint32_t, 3> next{};
    std::size_t received = 0;
    std::thread consumer([&] {
        std::uint8_t buf[1024];
        for (;;) {
            const bool finished = done.load();
            const std::size_t n = q.dequeue(sizeof buf, buf);
            if (n == 0) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            const std::uint8_t id = buf[0];
            ASSERT_TRUE(id == 1 || id == 2);
            ASSERT_EQ(n, 6u + id);
            std::uint32_t seq = 0;
            std::memcpy(&seq, buf + 1, sizeof seq);
            ASSERT_EQ(seq, next[id]);
            ++next[id];
            ++received;
        }
    });
    std::thread p1(produce, 1), p2(produce, 2);
    p1.join();
    p2.join();
    done.store(true);
    consumer.join();
    EXPECT_EQ(received, 2u * per_producer);
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(q.count(), 0u);
}

// A small queue under the same load: every message is either taken or
// counted as dropped.
TEST(SpbQueue, ConcurrentOverflowCountsEveryDrop) {
    constexpr std::uint32_t total = 30000;
    SPB_Queue q(64);
    std::atomic<bool> done{false};
    std::uint64_t received = 0;
    std::thread consumer([&] {
        std::uint8_t buf[1024];
        for (;;) {
            const bool finished = done.load();
            if (q.dequeue(7, buf) == 0) {  // only the short messages fit
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            ++received;
        }
    });
    std::thread producer([&] {
        std::uint8_t m[20] = {};
        for (std::uint32_t i = 0; i < total; ++i) q.enqueue(m, (i % 2) ? 6 : 12);
    });
    producer.join();
    done.store(true);
    consumer.join();
    std::uint8_t buf[1024];
    std::uint64_t left_long = 0;
    while (q.dequeue(sizeof buf, buf) != 0) ++left_long;
    EXPECT_EQ(received + q.dropped() + left_long, total);
}

// One walk under one hold of the lock takes exactly what first-fit dequeues
// with the space still free take one by one, and leaves the rest in order;
// each case fills two queues alike with messages of pseudo-random lengths.
TEST(SpbQueue, AllFittingTakesWhatRepeatedFirstFitTakes) {
    struct Case {
        std::size_t space;
        std::size_t messages;
        std::size_t longest;
    };
    const Case cases[] = {{1014, 300, 14}, {100, 40, 30}, {37, 12, 40}, {1014, 20, 600}, {5, 10, 8}, {4, 3, 4}};
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (const auto& c : cases) {
        SPB_Queue one_by_one, at_once;
        for (std::size_t i = 0; i < c.messages; ++i) {
            const std::size_t len = 4 + (next() >> 8) % (c.longest - 3);
            const auto m = message(len, static_cast<std::uint8_t>(i));
            one_by_one.enqueue(m.data(), len);
            at_once.enqueue(m.data(), len);
        }
        std::vector<std::uint8_t> expected(c.space), got(c.space);
        std::size_t used = 0;
        while (const std::size_t n = one_by_one.dequeue(c.space - used, expected.data() + used)) used += n;
        EXPECT_EQ(at_once.dequeue_all_fitting(c.space, got.data(), nullptr, nullptr), used) << c.space;
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + used, got.begin())) << c.space;
        ASSERT_EQ(at_once.count(), one_by_one.count()) << c.space;
        while (one_by_one.count() != 0) EXPECT_EQ(take(at_once, 1024), take(one_by_one, 1024)) << c.space;
    }
}

// The acceptance check sees each candidate once, oldest first, and what it
// accepts is taken: here every other message that has room.
TEST(SpbQueue, AllFittingAsksTheCheckAboutEachCandidate) {
    SPB_Queue q;
    for (std::uint8_t tag = 1; tag <= 6; ++tag) q.enqueue(message(6, tag).data(), 6);
    struct Seen {
        std::vector<std::uint8_t> tags;
    } seen;
    const auto every_other = [](const std::uint8_t* m, std::size_t, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->tags.push_back(m[0]);
        return m[0] % 2 == 1;
    };
    std::uint8_t out[64];
    EXPECT_EQ(q.dequeue_all_fitting(sizeof out, out, every_other, &seen), 18u);
    EXPECT_EQ(seen.tags, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[6], 3);
    EXPECT_EQ(out[12], 5);
    EXPECT_EQ(take(q, 1024)[0], 2);
    EXPECT_EQ(take(q, 1024)[0], 4);
    EXPECT_EQ(take(q, 1024)[0], 6);
}

// Several messages in one hold: first fit for each, back to back, at most
// the number asked for.
TEST(SpbQueue, DequeueManyTakesFirstFitsInOrder) {
    SPB_Queue q;
    q.enqueue(message(10, 0xA).data(), 10);
    q.enqueue(message(6, 0x6).data(), 6);
    q.enqueue(message(8, 0x8).data(), 8);
    q.enqueue(message(7, 0x7).data(), 7);
    std::uint8_t out[3 * 8];
    std::size_t lengths[3] = {};
    EXPECT_EQ(q.dequeue_many(2, 8, out, lengths), 2u);
    EXPECT_EQ(lengths[0], 6u);
    EXPECT_EQ(lengths[1], 8u);
    EXPECT_EQ(out[0], 0x6);
    EXPECT_EQ(out[6], 0x8);
    EXPECT_EQ(q.dequeue_many(3, 8, out, lengths), 1u);
    EXPECT_EQ(out[0], 0x7);
    EXPECT_EQ(q.dequeue_many(3, 8, out, lengths), 0u);
    EXPECT_EQ(q.dequeue_many(0, 1024, out, lengths), 0u);
    EXPECT_EQ(q.count(), 1u);
}

// Each message of a batch is stored as enqueue stores it (refused sizes
// left out, the oldest dropped when full), and the consumer is woken once.
TEST(SpbQueue, EnqueueEachStoresLikeEnqueueAndWakesOnce) {
    SPB_Queue q(3);
    int wakes = 0;
    q.set_consumer_wake([&wakes] { ++wakes; });
    const auto a = message(6, 1), b = message(3, 2), c = message(7, 3), d = message(8, 4), e = message(9, 5);
    const std::span<const std::uint8_t> batch[] = {a, b, c, d, e};
    EXPECT_EQ(q.enqueue_each(batch), 4u);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(q.count(), 3u);
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(take(q, 1024), c);
    EXPECT_EQ(take(q, 1024), d);
    EXPECT_EQ(take(q, 1024), e);
    EXPECT_EQ(q.enqueue_each(std::span<const std::span<const std::uint8_t>>(batch + 1, 1)), 0u);
    EXPECT_EQ(wakes, 1);
    q.set_consumer_wake({});
}

// Messages the consumer took and could not send go back before everything
// stored, in their order; where room is short the earliest of them give way
// and count as dropped, as they would have had they stayed queued. The
// consumer is not woken: it is the one putting them back.
TEST(SpbQueue, RequeueFrontPutsMessagesBackFirstInTheirOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::uint8_t> stored;  // tags of 6-byte messages queued before
        std::vector<std::size_t> back;     // lengths of the messages put back, tagged 1, 2, ...
        std::vector<std::uint8_t> out;     // tags in the order dequeue hands them out
        std::size_t taken_back;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"room for all", 8, {7, 8}, {6, 6, 6}, {1, 2, 3, 7, 8}, 3, 0},
        {"room for two of three", 4, {7, 8}, {6, 6, 6}, {2, 3, 7, 8}, 2, 1},
        {"no room", 2, {7, 8}, {6}, {7, 8}, 0, 1},
        {"into an empty queue, a message of a wrong size skipped", 8, {}, {6, 3, 6}, {1, 3}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SPB_Queue q(c.capacity);
        for (const std::uint8_t tag : c.stored) ASSERT_EQ(q.enqueue(message(6, tag).data(), 6), 0);
        int wakes = 0;
        q.set_consumer_wake([&wakes] { ++wakes; });
        std::vector<std::vector<std::uint8_t>> back;
        for (std::size_t i = 0; i < c.back.size(); ++i)
            back.push_back(message(c.back[i], static_cast<std::uint8_t>(i + 1)));
        const std::vector<std::span<const std::uint8_t>> spans(back.begin(), back.end());
        EXPECT_EQ(q.requeue_front(spans), c.taken_back);
        EXPECT_EQ(wakes, 0);
        EXPECT_EQ(q.count(), c.out.size());
        EXPECT_EQ(q.dropped(), c.dropped);
        std::vector<std::uint8_t> out;
        for (std::vector<std::uint8_t> m = take(q, 1024); !m.empty(); m = take(q, 1024)) out.push_back(m[0]);
        EXPECT_EQ(out, c.out);
        q.set_consumer_wake({});
    }
}
