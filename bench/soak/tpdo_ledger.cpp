// The account of the TPDO datagrams delivered (tpdo_ledger.h).
#include "tpdo_ledger.h"

#include "soak_table.h"

namespace soak {

void Tpdo_Ledger::on_datagram(const std::uint8_t* data, std::size_t length, Clock::time_point at) {
    const Tpdo_Check c = check_tpdo(data, length, tpdo_id_);
    Tpdo_Delivery d;
    d.at = at;
    d.right = c.right;
    d.counter = c.counter;
    if (!c.right) d.bytes.assign(data, data + length);
    deliveries_.push_back(std::move(d));
}

}  // namespace soak
