// The link table of an SDO mailbox: which UDP peers may use the mailbox and
// the link id (EPID, 0 to 255) that each of them has. Both directions are
// indexed: endpoint -> id by a hash map, id -> endpoint by a sparse array
// that hands freed ids out again, the most recently freed first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace Kelohub_Core {

// Index-addressed slots; `remove` frees an index and `add` reuses the index
// freed last before it appends a new slot. Not thread-safe: its owner locks.
template <typename T>
class Sparse_Array {
public:
    explicit Sparse_Array(std::size_t capacity) : capacity(capacity) {}

    // Stores the value and answers its index; empty when every slot is taken.
    std::optional<std::uint16_t> add(const T& value) {
        if (!free_indices.empty()) {
            const std::uint16_t index = free_indices.back();
            free_indices.pop_back();
            slots[index] = value;
            return index;
        }
        if (slots.size() < capacity && slots.size() <= UINT16_MAX) {
            slots.push_back(value);
            return static_cast<std::uint16_t>(slots.size() - 1);
        }
        return std::nullopt;
    }

    // Only for an index that `add` handed out and that still holds a value.
    void remove(std::uint16_t index) {
        if (index >= slots.size()) return;
        slots[index] = default_value_;
        free_indices.push_back(index);
    }

    void clear() {
        slots.clear();
        free_indices.clear();
    }

    // Slot i, or the default value for an index beyond the slots.
    const T& operator[](std::size_t i) const { return i < slots.size() ? slots[i] : default_value_; }

    std::size_t size() const { return slots.size(); }

private:
    std::vector<T> slots;
    std::deque<std::uint16_t> free_indices;  // oldest at the front
    std::size_t capacity;
    static inline const T default_value_{};
};

class Endpoint_Allowed {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    struct Endpoint_Struct {
        Endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
        bool empty = true;
    };

    struct Endpoint_Hash {
        std::size_t operator()(const Endpoint& e) const noexcept;
        // 64-bit FNV-1a: offset basis 0x811c9dc5, prime 0x01000193.
        static std::uint64_t fnv1a_hash(const std::uint8_t* bytes, std::size_t length) noexcept;
    };

    struct Endpoint_Equal {
        bool operator()(const Endpoint& a, const Endpoint& b) const noexcept;
    };

    Endpoint_Allowed();

    // Registers a new link; false when it is already a link or no id is free.
    bool add(const Endpoint& endpoint);
    // Forgets a link; false when the endpoint is no link.
    bool remove(const Endpoint& endpoint);
    // Forgets every link; ids start again at 0.
    void clear();
    // The link of an id; false for an empty slot or an id beyond the slots.
    bool get(std::uint8_t epid, Endpoint& endpoint) const;
    // The id of a link; false when the endpoint is no link.
    bool to_epid(const Endpoint& endpoint, std::uint8_t& epid) const;
    // Appends (id, endpoint) for every link, in increasing id.
    void list_all(std::vector<std::pair<std::uint8_t, Endpoint>>& links) const;

    static constexpr std::size_t max_links = 256;

private:
    std::unordered_map<Endpoint, std::uint8_t, Endpoint_Hash, Endpoint_Equal> endpoint_to_epid;
    Sparse_Array<Endpoint_Struct> epid_to_endpoint{max_links};
    mutable std::shared_mutex lock;
};

// True when the hub's IPv4 UDP sockets can send to the endpoint: an IPv4
// address and a port other than 0.
bool ipv4_reachable(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace Kelohub_Core
