// One client's account of its SDO reads (read_ledger.h).
#include "read_ledger.h"

namespace soak {

Read_Ledger::Read_Ledger(const Value_Table& table, std::uint8_t link, std::uint64_t seed)
    : table_(table), link_(link), rng_(seed) {
    // Room up front: a rehash of a million keys on the client's thread would
    // hold its datagrams unread, and show as lateness.
    reads_.reserve(1 << 19);
    awaited_.reserve(1 << 10);
    answered_.reserve(1 << 20);
}

std::vector<std::uint8_t> Read_Ledger::next_read(Clock::time_point now) {
    const auto& entries = table_.entries();
    for (;;) {
        const Table_Entry& e = entries[rng_() % entries.size()];
        const std::uint8_t tag = tag_++;
        const Sdo_Key key = sdo_key(link_, e.index, e.subindex, tag);
        if (awaited_.count(key) != 0) continue;
        awaited_[key] = reads_.size();
        Read_Record r;
        r.key = key;
        r.entry = &e;
        r.sent = now;
        reads_.push_back(std::move(r));
        ++outstanding_;
        return read_request(e, tag);
    }
}

void Read_Ledger::on_datagram(const std::uint8_t* data, std::size_t length, Clock::time_point at) {
    const auto stray = [&](bool duplicate) { strays_.push_back({at, duplicate, {data, data + length}}); };
    if (length < 6) return stray(false);
    const Sdo_Key key = sdo_key_of(data);
    const auto it = awaited_.find(key);
    if (it == awaited_.end()) {
        // A second answer to a read answered already is one only when it is
        // that read's answer; anything else with its key is a stray.
        const auto done = answered_.find(key);
        stray(done != answered_.end() &&
              check_answer(*reads_[done->second].entry, data, length) == Answer_Check::RIGHT);
        if (strays_.back().duplicate) strays_.back().read = done->second;
        return;
    }
    Read_Record& r = reads_[it->second];
    switch (check_answer(*r.entry, data, length)) {
        case Answer_Check::RIGHT: r.fate = Read_Fate::RIGHT; break;
        case Answer_Check::WRONG: r.fate = Read_Fate::WRONG; break;
        case Answer_Check::FAILED: r.fate = Read_Fate::FAILED; break;
    }
    if (r.fate != Read_Fate::RIGHT) r.got.assign(data, data + length);
    r.answered = at;
    if (!r.given_up) --outstanding_;
    answered_[key] = it->second;
    awaited_.erase(it);
}

void Read_Ledger::give_up(Clock::time_point before) {
    while (oldest_ < reads_.size()) {
        Read_Record& r = reads_[oldest_];
        if (r.fate == Read_Fate::AWAITED && !r.given_up) {
            if (r.sent >= before) return;
            r.given_up = true;
            --outstanding_;
        }
        ++oldest_;
    }
}

}  // namespace soak
