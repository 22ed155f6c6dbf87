// The fault soak's account of the TPDO datagrams a PDO channel delivers:
// each checked whole against the content of the answer it names
// (soak_table.h), with its arrival time. What became of every TPDO answer
// of the hand is read from it and the hand's answer records at the end.
//
// Threads: the channel peer's thread; read the results once it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "answer_faults.h"

namespace soak {

struct Tpdo_Delivery {
    Clock::time_point at{};
    bool right = false;
    std::optional<std::uint32_t> counter;  // the answer it names, when it tells
    std::vector<std::uint8_t> bytes;       // of a wrong one
};

class Tpdo_Ledger {
public:
    explicit Tpdo_Ledger(std::uint8_t tpdo_id) : tpdo_id_(tpdo_id) {}
    void on_datagram(const std::uint8_t* data, std::size_t length, Clock::time_point at);
    const std::vector<Tpdo_Delivery>& deliveries() const { return deliveries_; }

private:
    std::uint8_t tpdo_id_;
    std::vector<Tpdo_Delivery> deliveries_;
};

}  // namespace soak
