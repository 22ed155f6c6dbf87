// Arbitrary datagrams into the intake of an SDO mailbox and of a PDO channel.
// Byte 0 of the input picks the target and the sender; the rest is the
// datagram. Checked: what reaches the device's transmit queue or the staged
// RPDO data is exactly what the rules let through, nothing else.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "device.h"
#include "pdo_service.h"
#include "rt_serial/logger.h"
#include "sdo_service.h"

namespace {

using Kelohub_Core::Device;
using Kelohub_Core::PDO_Service;
using Kelohub_Core::SDO_Service;
using Endpoint = boost::asio::ip::udp::endpoint;

// Prints the failed condition and traps, so the fuzzer records the input as a crash. Unlike
// assert, it still evaluates its argument when NDEBUG is defined, which matters because the rig's
// set-up calls run inside it.
#define CHECK(c)                                            \
    do {                                                    \
        if (!(c)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #c); \
            __builtin_trap();                               \
        }                                                   \
    } while (0)

Endpoint peer(std::uint16_t port) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

struct Rig {
    boost::asio::io_context io;
    int master = -1;
    std::shared_ptr<Device> device;
    std::unique_ptr<SDO_Service> sdo;
    std::unique_ptr<PDO_Service> pdo;
    std::shared_ptr<SDO_Service::Mailbox> mailbox;
    std::shared_ptr<PDO_Service::Channel> channel;

    Rig() {
        Kelohub_Core::Utility::set_log_level(Kelohub_Core::Utility::Log_Level::FATAL);
        // The device needs a serial port to open, so a pseudo-terminal stands in; its other end
        // must be granted and unlocked before the device gets its name.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        CHECK(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
        device = std::make_shared<Device>("hand", ::ptsname(master), 4000000, false);
        const auto host = boost::asio::ip::make_address("127.0.0.1");
        // Port 0: the system picks free ports; the loop is never run.
        sdo = std::make_unique<SDO_Service>(io, host, 0);
        pdo = std::make_unique<PDO_Service>(io, host, 0);
        sdo->add_mailbox(device);
        mailbox = sdo->get_mailbox(device.get(), 0);
        // The order matters: port 6000 becomes link 0 and port 6001 link 1, the numbers the
        // mailbox checks expect.
        CHECK(mailbox && mailbox->add_link(peer(6000)) && mailbox->add_link(peer(6001)));
        pdo->add_channel(peer(7000), device);
        channel = pdo->get_channel(device.get(), 0);
        CHECK(channel);
    }
};

// Works out from the input alone whether the mailbox should take the datagram, then compares that
// with the transmit queue and the link's counter.
void fuzz_mailbox(Rig& rig, std::uint8_t selector, const std::uint8_t* d, std::size_t n) {
    static const std::uint16_t senders[] = {6000, 6001, 6002, 5999};
    const std::uint16_t from = senders[selector & 3];
    // A sender without a link (6002 or 5999) is checked against link 0, whose count must then stay
    // unchanged.
    const auto before = rig.mailbox->get_diagnostics(from == 6001 ? 1 : 0);
    rig.mailbox->handle_datagram(d, n, peer(from));
    const bool link = from == 6000 || from == 6001;
    // Accepts 0x60 to 0x7F, and 0xF0 alone: 0x7F & 0xE0 gives 0x60 and passes, 0x80 gives 0x80 and
    // fails.
    const bool command = n >= 1 && (((d[0] & 0xE0) == 0x60) || d[0] == 0xF0);
    const bool accepted = link && n >= 6 && command;
    std::vector<std::uint8_t> out(1024);
    const std::size_t got = rig.device->tx_queue->dequeue(out.size(), out.data());
    // A second read must find nothing: one datagram queues at most one frame, and the queue is
    // empty for the next input.
    CHECK(rig.device->tx_queue->dequeue(out.size(), out.data()) == 0);
    if (!accepted || n > 1014) {
        CHECK(got == 0);
    } else {
        CHECK(got == n);
        CHECK(std::memcmp(out.data(), d, 4) == 0);
        // Byte 4 is replaced by the link number; the bytes around it must pass unchanged.
        CHECK(out[4] == (from == 6001 ? 1 : 0));
        CHECK(std::memcmp(out.data() + 5, d + 5, n - 5) == 0);
    }
    const auto after = rig.mailbox->get_diagnostics(from == 6001 ? 1 : 0);
    // Length does not affect this count: an accepted datagram of 1015 bytes queues nothing, yet
    // still adds one.
    CHECK(after.tx_sdo == before.tx_sdo + (accepted ? 1 : 0));
}

void fuzz_channel(Rig& rig, std::uint8_t selector, const std::uint8_t* d, std::size_t n) {
    static const std::uint16_t senders[] = {7000, 7001};
    const std::uint16_t from = senders[selector & 1];
    auto& staged = rig.device->session.tx_pdo();
    std::vector<std::uint8_t> old(1004), now(1004);
    // Staged data outlives an input, so a refused datagram is compared with what was there before,
    // not with empty.
    const std::uint64_t old_len = staged.read(old.data());
    rig.channel->handle_datagram(d, n, peer(from));
    const std::uint64_t len = staged.read(now.data());
    if (from == 7000 && n >= 1 && n <= 1004) {
        CHECK(len == n && std::memcmp(now.data(), d, n) == 0);
    } else {
        CHECK(len == old_len && std::memcmp(now.data(), old.data(), len) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and never deleted; links, counters and staged data carry over between inputs.
    static Rig* rig = new Rig();
    if (size == 0) return 0;
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if (datagram.size() > 1024) datagram.resize(1024);  // the receive buffer's size
    // For example, 0x81 goes to the channel from port 7001, and 0x02 to the mailbox from port
    // 6002.
    if (data[0] & 0x80)
        fuzz_channel(*rig, data[0], datagram.data(), datagram.size());
    else
        fuzz_mailbox(*rig, data[0], datagram.data(), datagram.size());
    return 0;
}
