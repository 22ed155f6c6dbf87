/*
 * Exercises a table that gives each endpoint a one-byte id, along with the hash and equality
 * behind its lookups, the slot array type and the IPv4 check. Most table tests follow one path:
 * add peers, perhaps remove some, then look ids up by endpoint or endpoints up by id. Ids depend
 * on the order of adds and removes, so the expected numbers hold only for the exact sequence in
 * each test.
 */
#include "endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using Kelohub_Core::Endpoint_Allowed;
using Kelohub_Core::Sparse_Array;
using Endpoint = Endpoint_Allowed::Endpoint;

Endpoint ep(const std::string& address, std::uint16_t port) {
    return Endpoint(boost::asio::ip::make_address(address), port);
}

Endpoint peer(unsigned i) {  // distinct IPv4 peers
    return ep("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 6000);
}

std::uint8_t id_of(const Endpoint_Allowed& t, const Endpoint& e) {
    // A failed expectation doesn't end the helper, so the id needs a defined value to return.
    std::uint8_t id = 0xEE;
    EXPECT_TRUE(t.to_epid(e, id));
    return id;
}

TEST(Endpoint_Hash, Fnv1aOfLoopbackKey) {
    EXPECT_EQ(Endpoint_Allowed::Endpoint_Hash{}(ep("127.0.0.1", 6000)), 0xb74834970ee66090ULL);
    // The four address bytes in network order, then port 6000 (0x1770) with its low byte first.
    const std::uint8_t key[] = {0x7F, 0x00, 0x00, 0x01, 0x70, 0x17};
    EXPECT_EQ(Endpoint_Allowed::Endpoint_Hash::fnv1a_hash(key, sizeof key), 0xb74834970ee66090ULL);
    EXPECT_EQ(Endpoint_Allowed::Endpoint_Hash::fnv1a_hash(key, 0), 0x811c9dc5ULL);
}

TEST(Endpoint_Hash, ScopeIdIsNotHashedButCompared) {
    auto a = ep("fe80::1", 7000);
    auto b = a;
    auto v6 = b.address().to_v6();
    v6.scope_id(3);
    // to_v6() returns a copy, so the changed scope must be written back to the endpoint.
    b.address(v6);
    Endpoint_Allowed::Endpoint_Hash h;
    Endpoint_Allowed::Endpoint_Equal eq;
    EXPECT_EQ(h(a), h(b));
    EXPECT_FALSE(eq(a, b));
    EXPECT_TRUE(eq(a, ep("fe80::1", 7000)));
}

TEST(Endpoint_Allowed, FirstIdsInOrderAndDuplicateRefused) {
    Endpoint_Allowed t;
    for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(t.add(peer(i)));
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(id_of(t, peer(i)), i);
    EXPECT_FALSE(t.add(peer(1)));
    EXPECT_EQ(id_of(t, peer(1)), 1);
}

TEST(Endpoint_Allowed, FullTableThenFreedIdReused) {
    Endpoint_Allowed t;
    for (unsigned i = 0; i < 256; ++i) ASSERT_TRUE(t.add(peer(i))) << i;
    EXPECT_FALSE(t.add(peer(256)));
    // Ids 0 to 255 are all taken here, so 77 becomes the only one peer(256) can get.
    ASSERT_TRUE(t.remove(peer(77)));
    ASSERT_TRUE(t.add(peer(256)));
    EXPECT_EQ(id_of(t, peer(256)), 77);
    EXPECT_FALSE(t.add(peer(257)));
}

TEST(Endpoint_Allowed, LastFreedIdFirst) {
    Endpoint_Allowed t;
    for (unsigned i = 0; i < 6; ++i) ASSERT_TRUE(t.add(peer(i)));
    ASSERT_TRUE(t.remove(peer(3)));
    ASSERT_TRUE(t.remove(peer(5)));
    // Freed ids come back last in, first out: 3 then 5 were freed, so 5 is handed out before 3.
    ASSERT_TRUE(t.add(peer(10)));
    ASSERT_TRUE(t.add(peer(11)));
    EXPECT_EQ(id_of(t, peer(10)), 5);
    EXPECT_EQ(id_of(t, peer(11)), 3);
    EXPECT_FALSE(t.remove(peer(3)));
}

TEST(Endpoint_Allowed, ClearStartsAgainAtZero) {
    Endpoint_Allowed t;
    for (unsigned i = 0; i < 4; ++i) ASSERT_TRUE(t.add(peer(i)));
    ASSERT_TRUE(t.remove(peer(2)));
    // Id 2 is free at this point; clearing must forget that too, or peer(9) would get 2 instead of
    // 0.
    t.clear();
    Endpoint out;
    EXPECT_FALSE(t.get(0, out));
    ASSERT_TRUE(t.add(peer(9)));
    EXPECT_EQ(id_of(t, peer(9)), 0);
    std::uint8_t id;
    EXPECT_FALSE(t.to_epid(peer(0), id));
}

TEST(Endpoint_Allowed, GetOfUnknownFreedAndBeyondIds) {
    Endpoint_Allowed t;
    for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(t.add(peer(i)));
    ASSERT_TRUE(t.remove(peer(1)));
    Endpoint out;
    EXPECT_TRUE(t.get(2, out));
    EXPECT_EQ(out, peer(2));
    EXPECT_FALSE(t.get(1, out));    // freed
    EXPECT_FALSE(t.get(3, out));    // never handed out
    EXPECT_FALSE(t.get(200, out));  // beyond the slots
}

TEST(Endpoint_Allowed, PortsAndFamiliesAreDistinctLinks) {
    Endpoint_Allowed t;
    ASSERT_TRUE(t.add(ep("192.168.0.10", 6000)));
    EXPECT_TRUE(t.add(ep("192.168.0.10", 6001)));
    // An IPv4-mapped address is an IPv6 address, so it is a third link beside the plain IPv4 one.
    EXPECT_TRUE(t.add(ep("::ffff:192.168.0.10", 6000)));
    EXPECT_EQ(id_of(t, ep("::ffff:192.168.0.10", 6000)), 2);
    std::uint8_t id;
    EXPECT_FALSE(t.to_epid(ep("192.168.0.11", 6000), id));
}

TEST(Endpoint_Allowed, ListAllInIncreasingId) {
    Endpoint_Allowed t;
    ASSERT_TRUE(t.add(ep("127.0.0.1", 6000)));
    ASSERT_TRUE(t.add(ep("127.0.0.1", 6001)));
    ASSERT_TRUE(t.add(ep("192.168.1.5", 7000)));
    ASSERT_TRUE(t.remove(ep("127.0.0.1", 6001)));
    // The entry already present shows that listing keeps the vector's contents; the table's links
    // start at index 1.
    std::vector<std::pair<std::uint8_t, Endpoint>> links{{99, Endpoint{}}};
    t.list_all(links);
    ASSERT_EQ(links.size(), 3u);  // appends
    EXPECT_EQ(links[1].first, 0);
    EXPECT_EQ(links[1].second, ep("127.0.0.1", 6000));
    EXPECT_EQ(links[2].first, 2);
    EXPECT_EQ(links[2].second, ep("192.168.1.5", 7000));
}

TEST(Endpoint_Allowed, LookupsWhileLinksChange) {
    Endpoint_Allowed t;
    ASSERT_TRUE(t.add(peer(0)));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        Endpoint out;
        std::uint8_t id;
        while (!stop.load()) {
            // peer(0) is never removed, so its lookups must succeed throughout, while the loop
            // below adds and removes only peers 1 to 50.
            EXPECT_TRUE(t.to_epid(peer(0), id));
            EXPECT_EQ(id, 0);
            EXPECT_TRUE(t.get(0, out));
            std::vector<std::pair<std::uint8_t, Endpoint>> l;
            t.list_all(l);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        ASSERT_TRUE(t.add(peer(1 + round % 50)));
        ASSERT_TRUE(t.remove(peer(1 + round % 50)));
    }
    stop = true;
    reader.join();
}

TEST(Sparse_Array, DefaultBeyondSlotsAndCapacity) {
    Sparse_Array<int> a(2);
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(a.add(7), 0);
    EXPECT_EQ(a.add(8), 1);
    EXPECT_FALSE(a.add(9).has_value());
    a.remove(0);
    EXPECT_EQ(a[0], 0);
    // The size counts slots, including the one just emptied, and that slot is reused by the next
    // add.
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.add(9), 0);
    EXPECT_EQ(a[0], 9);
}

TEST(Ipv4_Reachable, RefusesIpv6AndPortZero) {
    EXPECT_TRUE(Kelohub_Core::ipv4_reachable(ep("127.0.0.1", 6000)));
    EXPECT_FALSE(Kelohub_Core::ipv4_reachable(ep("127.0.0.1", 0)));
    EXPECT_FALSE(Kelohub_Core::ipv4_reachable(ep("::1", 6000)));
    EXPECT_FALSE(Kelohub_Core::ipv4_reachable(ep("::ffff:127.0.0.1", 6000)));
}

}  // namespace
