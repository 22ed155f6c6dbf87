// The link table of an SDO mailbox: the endpoint hash, the sparse array of
// link ids and the table that keeps both directions in step.
#include "endpoint.h"

#include <array>
#include <mutex>

namespace Kelohub_Core {

namespace {

// Key of the hash: the address bytes in network order, then the port in host
// order written low byte first. The IPv6 scope id is not part of it.
std::size_t endpoint_key(const Endpoint_Allowed::Endpoint& e, std::array<std::uint8_t, 18>& key) {
    // Ends as the number of bytes used: 4 + 2 = 6 for IPv4, 16 + 2 = 18 for IPv6, which exactly
    // fills the array.
    std::size_t n = 0;
    const auto address = e.address();
    if (address.is_v4()) {
        for (auto b : address.to_v4().to_bytes()) key[n++] = b;
    } else {
        for (auto b : address.to_v6().to_bytes()) key[n++] = b;
    }
    const std::uint16_t port = e.port();
    // Port 5000 is 0x1388 and is written as 0x88, 0x13.
    key[n++] = static_cast<std::uint8_t>(port & 0xFF);
    key[n++] = static_cast<std::uint8_t>(port >> 8);
    return n;
}

}  // namespace

// Each byte is mixed in before the multiplication, so the order of the bytes matters. The product
// wraps modulo 2^64, and a length of 0 returns the starting value.
std::uint64_t Endpoint_Allowed::Endpoint_Hash::fnv1a_hash(const std::uint8_t* bytes, std::size_t length) noexcept {
    std::uint64_t h = 0x811c9dc5ULL;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x01000193ULL;
    }
    return h;
}

std::size_t Endpoint_Allowed::Endpoint_Hash::operator()(const Endpoint& e) const noexcept {
    std::array<std::uint8_t, 18> key{};
    const std::size_t n = endpoint_key(e, key);
    // Only the first n bytes are hashed; the unused tail of an IPv4 key stays out.
    return static_cast<std::size_t>(fnv1a_hash(key.data(), n));
}

bool Endpoint_Allowed::Endpoint_Equal::operator()(const Endpoint& a, const Endpoint& b) const noexcept {
    const auto x = a.address();
    const auto y = b.address();
    if (x.is_v4() && y.is_v4()) return x.to_v4() == y.to_v4() && a.port() == b.port();
    if (x.is_v6() && y.is_v6()) {
        const auto v6a = x.to_v6();
        const auto v6b = y.to_v6();
        // The scope id counts here although the hash leaves it out. Equal endpoints still hash
        // alike, as the map requires, while two that differ only in scope collide and remain
        // separate links.
        return v6a.to_bytes() == v6b.to_bytes() && v6a.scope_id() == v6b.scope_id() && a.port() == b.port();
    }
    // An IPv4 address and its IPv4-mapped IPv6 form are different links.
    return false;
}

Endpoint_Allowed::Endpoint_Allowed() { endpoint_to_epid.max_load_factor(1.0f); }

bool Endpoint_Allowed::add(const Endpoint& endpoint) {
    // One exclusive lock spans the duplicate check and both insertions, so no reader sees a link
    // in one direction only.
    std::unique_lock guard(lock);
    if (endpoint_to_epid.find(endpoint) != endpoint_to_epid.end()) return false;
    const auto index = epid_to_endpoint.add(Endpoint_Struct{endpoint, false});
    if (!index) return false;
    // An id must fit in one byte. With 256 slots the highest index is 255; should the capacity
    // grow, this gives the slot back instead of letting the cast turn 256 into 0.
    if (*index > 255) {
        epid_to_endpoint.remove(*index);
        return false;
    }
    endpoint_to_epid.emplace(endpoint, static_cast<std::uint8_t>(*index));
    return true;
}

bool Endpoint_Allowed::remove(const Endpoint& endpoint) {
    std::unique_lock guard(lock);
    const auto it = endpoint_to_epid.find(endpoint);
    if (it == endpoint_to_epid.end()) return false;
    // Copied before the erase, which invalidates the iterator.
    const std::uint8_t epid = it->second;
    endpoint_to_epid.erase(it);
    epid_to_endpoint.remove(epid);
    return true;
}

void Endpoint_Allowed::clear() {
    std::unique_lock guard(lock);
    endpoint_to_epid.clear();
    epid_to_endpoint.clear();
}

bool Endpoint_Allowed::get(std::uint8_t epid, Endpoint& endpoint) const {
    std::shared_lock guard(lock);
    // An id beyond the slots yields the default slot, which is marked empty, so no range check is
    // needed. The reference is valid only while the lock is held.
    const Endpoint_Struct& slot = epid_to_endpoint[epid];
    if (slot.empty) return false;
    endpoint = slot.endpoint;
    return true;
}

bool Endpoint_Allowed::to_epid(const Endpoint& endpoint, std::uint8_t& epid) const {
    std::shared_lock guard(lock);
    const auto it = endpoint_to_epid.find(endpoint);
    if (it == endpoint_to_epid.end()) return false;
    epid = it->second;
    return true;
}

void Endpoint_Allowed::list_all(std::vector<std::pair<std::uint8_t, Endpoint>>& links) const {
    std::shared_lock guard(lock);
    // The size includes freed slots, hence the test below: with ids 0 to 2 given out and 1
    // removed, the list holds 0 and 2.
    for (std::size_t i = 0; i < epid_to_endpoint.size(); ++i) {
        const Endpoint_Struct& slot = epid_to_endpoint[i];
        if (!slot.empty) links.emplace_back(static_cast<std::uint8_t>(i), slot.endpoint);
    }
}

bool ipv4_reachable(const boost::asio::ip::udp::endpoint& endpoint) {
    // An IPv4-mapped IPv6 address does not pass, as it is not of the IPv4 type.
    return endpoint.address().is_v4() && endpoint.port() != 0;
}

}  // namespace Kelohub_Core
