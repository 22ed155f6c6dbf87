// The session's receive: the port reads the line all the time, and every
// frame it finds goes through the checks and the sorting of session_rx.h and
// ends the wait of the exchange it answers.
#include "session.h"

#include "datalink.h"
#include "payload.h"
#include "session_rx.h"

namespace Kelohub_Core::RT_Serial::Control {

bool Session::rx_check_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position) {
    // Without CRC, an NRT answer's messages must each answer a request of an
    // NRT frame written before it began: bytes shifted by one dropped or
    // inserted make messages that answer nothing.
    struct Frame_At {
        const Owed_Answers* owed;
        std::uint64_t position;
    } at{&owed_, position};
    const Exchange_Check exchange{
        [](const void* arg, const std::uint8_t* data, std::uint64_t /*held*/, std::uint64_t total) {
            const auto* a = static_cast<const Frame_At*>(arg);
            return a->owed->answers_a_frame(a->position, data, static_cast<std::size_t>(total));
        },
        &at};
    if (check_frame(buf, len, !usb_device_, source_filter_, destination_filter_, diag_raw_, exchange)) return true;
    // The hand's answer, broken on the line, or noise: its bytes are searched
    // again, and it may stand for an answer awaited since before it began.
    answer_arrived(Frame_Kind::OTHER, position);
    // The wait it ended held the line: what was queued meanwhile goes out
    // now, once the port's search is done.
    nrt_wake();
    return false;
}

bool Session::rx_candidate_handler(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length) const {
    // On a link without CRC, as the checks will: the NRT messages held must
    // answer requests of an NRT frame written.
    Exchange_Check exchange;
    if (usb_device_) {
        exchange.answers = [](const void* arg, const std::uint8_t* data, std::uint64_t data_held, std::uint64_t total) {
            return static_cast<const Owed_Answers*>(arg)->may_answer(data, static_cast<std::size_t>(data_held),
                                                                     static_cast<std::size_t>(total));
        };
        exchange.arg = &owed_;
    }
    return can_pass(bytes, held, length, source_filter_, destination_filter_, exchange);
}

void Session::rx_cplt_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position) {
    // The request it answers, before it is delivered.
    Owed_Answers::Pairing pairing;
    Payload::Payload_Descriptor payload;
    if (len >= Datalink::OVERHEAD &&
        payload.unpack(buf + Datalink::HEADER_SIZE, static_cast<std::size_t>(len) - Datalink::OVERHEAD) ==
            Payload::Unpack_Result::OK) {
        Frame_Kind answer = Frame_Kind::OTHER;
        if (payload.protocol == Payload::PROTOCOL_PDO) {
            answer = Frame_Kind::PDO;
            pairing = owed_.pair(answer, position);
        } else if (payload.protocol == Payload::PROTOCOL_NRT) {
            answer = Frame_Kind::NRT;
            pairing = owed_.pair(answer, position, payload.data, static_cast<std::size_t>(payload.data_len));
        }
        if (answer != Frame_Kind::OTHER && !pairing.paired) {
            // An answer to no request (a copy of one that came, or one to a
            // request counted already): counted by the answers owed, and not
            // delivered.
            bump(answer == Frame_Kind::PDO ? diag_raw_.rx_pdo : diag_raw_.rx_nrt);
            nrt_start_transfer(0);
            return;
        }
    }
    const Frame_Kind kind = sort_frame(
        buf, len, diag_raw_, *rx_entities_->queue,
        [](void* arg, const std::uint8_t* data, std::size_t length) {
            static_cast<Session*>(arg)->deliver_tpdo(data, length);
        },
        this);
    answer_arrived(kind, position, pairing);
    nrt_start_transfer(0);
}

void Session::listen() {
    if (!port_->rx_busy()) port_->start_transfer(nullptr, &rx_);
}

void Session::rx_error_handler() { nrt_start_transfer(0); }

bool rx_check_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    return static_cast<Session*>(arg)->rx_check_handler(buf, len, port->frame_position());
}

bool rx_candidate_cb(Driver::Serial_Port* /*port*/, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
                     void* arg) {
    return static_cast<Session*>(arg)->rx_candidate_handler(bytes, held, length);
}

// The receive goes on once the frame has been handled: the next read may
// write into the buffer at once.
void rx_cplt_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    auto* session = static_cast<Session*>(arg);
    session->rx_cplt_handler(buf, len, port->frame_position());
    session->listen();
}

void rx_error_cb(Driver::Serial_Port* /*port*/, const std::uint8_t* /*buf*/, std::uint64_t /*len*/, void* arg) {
    auto* session = static_cast<Session*>(arg);
    session->rx_error_handler();
    session->listen();
}

}  // namespace Kelohub_Core::RT_Serial::Control
