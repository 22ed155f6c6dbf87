// The checks and the sorting of one received frame, as the session runs them
// for every frame the port delivers (kept free of the session's port and
// timers so that it can be driven on its own). The session thread runs them;
// the counters are atomics that others may read at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "datalink.h"
#include "session.h"

namespace Kelohub_Core::RT_Serial::Control {

// One more in a diagnostic counter (read only as a snapshot, so relaxed).
inline void bump(std::atomic<std::uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Receiver of a TPDO answer's data: `length` bytes at `data`, all inside the
// received frame.
using Tpdo_Sink = void (*)(void* arg, const std::uint8_t* data, std::size_t length);

// What an NRT answer's data must answer: whether the first `held` of
// `total` data bytes at `data` (all of them when held == total) can answer
// the requests of an exchange under way. None: anything can.
struct Exchange_Check {
    bool (*answers)(const void* arg, const std::uint8_t* data, std::uint64_t held, std::uint64_t total) = nullptr;
    const void* arg = nullptr;
};

// Runs the frame checks in order (length, sync bytes, source id, destination
// id, length word, then with `check_crc` the CRC, and without it the trailer
// (crc_errors) and the payload with, given `exchange`, what an NRT answer's
// messages answer (payload_errors): the bytes that the format fixes and the
// exchange); the first that fails counts into its counter and the result is
// false. A frame that passes counts in ok_frames.
bool check_frame(const std::uint8_t* buf, std::uint64_t len, bool check_crc, const Datalink::ID_Filter& source_filter,
                 const Datalink::ID_Filter& destination_filter, Session::Diagnostic_Raw& counters,
                 const Exchange_Check& exchange = {});

// Whether the first `held` bytes at `bytes` of a frame of `length` bytes (0:
// not known yet) can still make a frame that passes check_frame without CRC
// (with `exchange`) and that the session uses (a PDO or an NRT answer), and
// with all of them whether they do: the same checks of ids, payload and
// trailer, on the bytes held. The port's reader asks it of the frames that
// begin inside another and of a frame it gives up.
bool can_pass(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
              const Datalink::ID_Filter& source_filter, const Datalink::ID_Filter& destination_filter,
              const Exchange_Check& exchange = {});

// The payload check of a frame that carries no CRC (len bytes, length word
// checked): a PDO or NRT payload with flags bits 4-0 clear whose header fits
// into the payload area, and NRT data that are whole answer messages
// followed by nothing but zero padding; bytes that are neither are the start
// of another frame, joined to one cut short, or noise. A payload of any
// other protocol, which the session does not use, tells nothing of its bytes
// and fails too. PDO data are not looked into: their padding cannot be told
// from the hand's data.
bool payload_accounted(const std::uint8_t* buf, std::uint64_t len);

// The trailer check of a frame that carries no CRC (len bytes): its last two
// bytes are 00 00, as the hub writes them, or the CRC-16 of the bytes before
// them (a hand may send either). A frame cut short and completed by the next
// one's first bytes ends in those.
bool trailer_accounted(const std::uint8_t* buf, std::uint64_t len);

// Sorts a frame that has passed check_frame by its payload's protocol: PDO
// data go to `tpdo` (rx_pdo), NRT data are split into SDO answers on
// `rx_queue` (rx_nrt), other known protocols are dropped. A payload whose
// header does not fit into the frame counts in payload_errors.
Frame_Kind sort_frame(const std::uint8_t* buf, std::uint64_t len, Session::Diagnostic_Raw& counters,
                      Protocol::SDO::Queue& rx_queue, Tpdo_Sink tpdo, void* tpdo_arg);

// Whether a frame under way can be the answer of `kind` (PDO or NRT) to a
// request started when the stream stood at `from_position`: it began at
// `position` no earlier, and as far as its `held` bytes at `bytes` tell, it
// comes from an accepted source to an accepted destination with the kind's
// protocol.
bool can_be_answer(Frame_Kind kind, std::uint64_t from_position, std::uint64_t position, const std::uint8_t* bytes,
                   std::uint64_t held, const Datalink::ID_Filter& source_filter,
                   const Datalink::ID_Filter& destination_filter);

// Both, as one step: a frame that fails a check is OTHER.
Frame_Kind check_and_sort_frame(const std::uint8_t* buf, std::uint64_t len, bool check_crc,
                                const Datalink::ID_Filter& source_filter, const Datalink::ID_Filter& destination_filter,
                                Session::Diagnostic_Raw& counters, Protocol::SDO::Queue& rx_queue, Tpdo_Sink tpdo,
                                void* tpdo_arg);

}  // namespace Kelohub_Core::RT_Serial::Control
