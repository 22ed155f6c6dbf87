// The fault soak's account of one client's SDO reads: each read sent (a
// random entry of the value table and a tag, never one that is still
// awaited), each datagram that comes back checked against the table, and at
// the end what became of every read. The benchmarks that count wrong values
// keep the same account.
//
// Threads: one client's thread; read the results once it has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "answer_faults.h"
#include "soak_table.h"

namespace soak {

enum class Read_Fate : std::uint8_t {
    AWAITED,  // no answer yet (at the end: never answered)
    RIGHT,    // the entry's value
    WRONG,    // another value, length or command
    FAILED,   // an SDO error answer
};

struct Read_Record {
    Sdo_Key key = 0;
    const Table_Entry* entry = nullptr;
    Clock::time_point sent{};
    Clock::time_point answered{};
    Read_Fate fate = Read_Fate::AWAITED;
    bool given_up = false;          // no longer counted among the outstanding
    std::vector<std::uint8_t> got;  // the answer of a wrong or failed read
};

// A datagram that answered no read awaited.
struct Stray {
    Clock::time_point at{};
    bool duplicate = false;  // a second, right answer to a read already answered
    std::vector<std::uint8_t> bytes;
    std::size_t read = 0;  // of a duplicate: the read it answered again (its index in reads())
};

class Read_Ledger {
public:
    // Reads with link id `link` (the hub writes it into byte 4; the hand
    // copies it into its answer).
    Read_Ledger(const Value_Table& table, std::uint8_t link, std::uint64_t seed);

    // The next read's request, noted as sent now.
    std::vector<std::uint8_t> next_read(Clock::time_point now);
    // A datagram that came at `at`.
    void on_datagram(const std::uint8_t* data, std::size_t length, Clock::time_point at);
    // Reads awaited since before `before` stop counting as outstanding (their
    // answers are still taken when they come).
    void give_up(Clock::time_point before);
    // Reads awaited and not given up.
    std::size_t outstanding() const { return outstanding_; }
    std::size_t awaited() const { return awaited_.size(); }

    const std::vector<Read_Record>& reads() const { return reads_; }
    const std::vector<Stray>& strays() const { return strays_; }
    std::uint8_t link() const { return link_; }

private:
    const Value_Table& table_;
    std::uint8_t link_;
    std::mt19937_64 rng_;
    std::uint8_t tag_ = 0;
    std::vector<Read_Record> reads_;
    std::vector<Stray> strays_;
    std::unordered_map<Sdo_Key, std::size_t> awaited_;   // key -> reads_ index
    std::unordered_map<Sdo_Key, std::size_t> answered_;  // key -> reads_ index of its latest read
    std::size_t outstanding_ = 0;
    std::size_t oldest_ = 0;  // reads_ before this are answered or given up
};

}  // namespace soak
