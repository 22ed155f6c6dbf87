// What the two sweep benchmarks share: the entries the top panel's status
// sweep reads, as the sweep's own table of reads asks for them, and the
// drops counter of a UDP socket, which both report. Main thread, before a
// benchmark's run.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// The addresses of one pass of the sweep over a fully connected hand, as
// index << 8 | subindex, in the sweep's order.
struct Sweep_Entries {
    // Per joint entry the sweep reads (49), its address in each joint, F1J1
    // to F5J4.
    std::vector<std::vector<std::uint32_t>> joints;
    // The main board's entries (13: those read while the board reports no
    // system version).
    std::vector<std::uint32_t> board;
};

// Sends each row of the sweep's tables (sweep_joint_reads, for every joint,
// and sweep_spinal_reads) once through a controller whose requests reach a
// socket of this process, and takes the entries from the requests that
// arrive; once, on the first call. Throws std::runtime_error when a row's
// requests do not all arrive.
const Sweep_Entries& sweep_entries();

// Datagrams the system dropped at the UDP sockets bound to `port` on this
// machine (the last column of /proc/net/udp).
std::uint64_t udp_drops(int port);

}  // namespace bench
