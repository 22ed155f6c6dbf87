// The fault soak's report: what became of every read and every TPDO answer,
// the wrong, lost and late ones grouped by the fault that caused them (the
// fault on the answer that carried them and on the answer before it, with
// examples), and the hub's counters beside what the hand injected.
//
// Threads: any, once every client and the hand have stopped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "answer_faults.h"
#include "hub_counters.h"
#include "read_ledger.h"
#include "simhand/sim_hand.h"
#include "tpdo_ledger.h"

namespace soak {

// What a read or a TPDO answer came to.
enum class Outcome : std::uint8_t {
    RIGHT,         // delivered right, in time
    LATE,          // delivered right, later than the late bound
    WRONG_TOLD,    // delivered wrong, and its bytes could tell
    WRONG_UNSEEN,  // delivered wrong by damage that no check can see on a link without CRC
    FAILED,        // an error answer reached the client
    FAULTED,       // never delivered, its answer damaged or withheld by the hand
    LOST,          // never delivered, its answer sent whole (or the request never reached the hand)
    DUPLICATE,     // delivered once more
    STRAY,         // a datagram the hand never sent
    STRAY_UNSEEN,  // the same, made by damage that no check can see without CRC
};
inline constexpr std::size_t OUTCOMES = 10;
const char* name_of(Outcome outcome);

struct Read_Totals {
    std::uint64_t sent = 0;
    std::array<std::uint64_t, OUTCOMES> by{};
};

struct Mailbox_Totals {
    std::uint64_t accepted = 0;   // requests the mailbox took from the clients
    std::uint64_t answered = 0;   // answers it sent to them
    std::uint64_t received = 0;   // datagrams the clients took (answers and strays)
    std::uint64_t tpdo_sent = 0;  // TPDO datagrams the channel sent
    // Datagrams the system dropped on the soak's own sockets: no fault of the hub.
    std::uint64_t answers_dropped = 0;
    std::uint64_t tpdo_dropped = 0;
};

struct Soak_Results {
    std::vector<const Read_Ledger*> clients;
    const Tpdo_Ledger* tpdo = nullptr;  // null: the PDO cycle was off
    const Answer_Faults* faults = nullptr;
    Hub_Totals hub;
    Mailbox_Totals mailbox;
    simhand::Counters hand;
    std::chrono::milliseconds late{100};
    bool crc = true;
    // The hand stopped the hub's output now and then: writes a PDO step cut
    // are counted by the hub and never seen whole by the hand.
    bool writes_cut = false;
};

class Soak_Report {
public:
    explicit Soak_Report(const Soak_Results& results);
    Read_Totals reads() const { return reads_; }
    Read_Totals tpdo() const { return tpdo_; }
    // The whole report.
    void print(std::FILE* out, std::size_t examples = 3) const;

private:
    struct Group {
        std::uint64_t count = 0;
        std::vector<std::string> examples;
    };
    void note(const std::string& what, Outcome outcome, const std::string& own, const std::string& before,
              const std::string& example);
    static constexpr std::uint64_t FAULT_LOOKBACK = 4;
    std::string cause(const std::optional<Answer_Record>& own) const;
    // The nearest faulted answer among the few before answer `seq`, and its text.
    std::optional<Answer_Record> fault_before(std::uint64_t seq) const;
    std::string cause_before(std::uint64_t seq, const std::optional<Answer_Record>& before) const;
    void classify_reads();
    void classify_tpdo();

    const Soak_Results& r_;
    Clock::time_point start_;  // the first read sent
    Read_Totals reads_, tpdo_;
    // "SDO read" / "TPDO datagram", outcome, own fault, fault before -> group
    std::map<std::tuple<std::string, int, std::string, std::string>, Group> groups_;
};

}  // namespace soak
