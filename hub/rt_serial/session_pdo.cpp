// The PDO cycle: one RPDO frame and one TPDO request per period on the PDO
// timer, the staged RPDO data they carry, and the TPDO reader that every
// TPDO answer is handed to.
#include "session.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/post.hpp>

#include "logger.h"
#include "session_rx.h"
#include "session_timers.h"
#include "session_tx.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t TPDO_REPLY_QUOTA = 0x100;  // 1024 bytes

}  // namespace

void Session::enable_pdo() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!pdo_running_.exchange(true)) asio::post(io_context_, [this] { pdo_start_first(); });
}

void Session::disable_pdo() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    pdo_running_.store(false);
    asio::post(io_context_, [this] {
        ++pdo_epoch_;
        pdo_timer_.cancel();
    });
}

bool Session::set_pdo_config(float frequency_hz, std::uint64_t /*rpdo_offset_ns*/, std::uint64_t /*tpdo_offset_ns*/) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (pdo_running_.load()) return false;
    const float f = std::clamp(frequency_hz, 1.0f, 500.0f);  // a NaN stays NaN: refuse it
    if (!(f >= 1.0f && f <= 500.0f)) return false;
    const auto period = static_cast<std::uint64_t>(1'000'000'000.0f / f);
    pdo_period_ns_.store(period);
    rpdo_offset_ns_.store(0);
    tpdo_offset_ns_.store(period >> 1);
    return true;
}

void Session::pdo_start_first() {
    if (!pdo_running_.load()) return;  // switched off again before this ran
    ++pdo_epoch_;
    pdo_deadline_ = now_ns() + rpdo_offset_ns_.load();
    arm_pdo(true);
}

void Session::arm_pdo(bool rpdo_next) {
    pdo_timer_.expires_at(to_time_point(pdo_deadline_));
    const std::uint64_t epoch = pdo_epoch_;
    pdo_timer_.async_wait([this, epoch, rpdo_next](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || epoch != pdo_epoch_) return;
        if (ec) return on_pdo_timer_error(ec);
        if (!pdo_running_.load()) return;
        if (rpdo_next)
            rpdo_sync_handler();
        else
            tpdo_sync_handler();
    });
}

void Session::on_pdo_timer_error(const boost::system::error_code& ec) {
    KELO_LOG_ERROR("PDO sync timer error on [", port_name_, "]:", ec.message());
    pdo_running_.store(false);  // nothing drives the cycle any more
    ++pdo_epoch_;
}

void Session::pdo_stop_on_failure() {
    pdo_running_.exchange(false);
    ++pdo_epoch_;
    pdo_timer_.cancel();
}

std::size_t Session::pack_payload(std::uint8_t* frame, const std::uint8_t* data, std::size_t data_len,
                                  std::uint8_t protocol, std::uint16_t reply_quota) {
    Payload::Payload_Descriptor p;
    p.protocol = protocol;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    p.data = data;
    p.data_len = data_len;
    std::size_t payload_len = 0;
    if (p.pack(frame + Datalink::HEADER_SIZE, &payload_len) != Payload::PACK_OK) return 0;
    return pack_frame(frame, payload_len, reply_quota, !usb_device_);
}

void Session::rpdo_sync_handler() {
    pdo_deadline_ += tpdo_offset_ns_.load() - rpdo_offset_ns_.load();
    arm_pdo(false);
    // The cycle's first gap opens after this frame: a TPDO answer still
    // awaited, none of it under way, holds the line no longer (at a high rate
    // its wait outlasts the period, and a hand that withholds it would leave
    // no gap for NRT). It is still delivered, and paired, when it comes.
    if (tpdo_answer_.awaited && !answer_under_way(tpdo_answer_)) {
        end_wait(tpdo_answer_);
        arm_answer_timer();
    }
    // An NRT frame still being written is cut; the line is read on.
    if (port_->tx_busy()) write_cut();

    std::uint8_t* frame = tx_entities_->pdo_frame.data();
    Payload::Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_PDO;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    std::size_t payload_len = 0;
    std::uint8_t result;
    {
        Protocol::PDO& pdo = tx_entities_->pdo;
        std::lock_guard<Utility::Spin_Lock> guard(pdo.lock);
        p.data = pdo.data.data();
        p.data_len = pdo.length;
        result = p.pack(frame + Datalink::HEADER_SIZE, &payload_len);
    }
    if (result != Payload::PACK_OK) return;
    const std::size_t total = pack_frame(frame, payload_len, 0, !usb_device_);
    if (total == 0) return;

    rpdo_tx_.size = static_cast<std::uint16_t>(total);
    const std::uint8_t status = port_->start_transfer(&rpdo_tx_, nullptr);
    if (status != Driver::TRANSFER_OK) {
        pdo_stop_on_failure();
        KELO_LOG_ERROR("Failed to start RPDO sync on [", port_name_, "]! result = [", status, "]");
    } else {
        last_write_ = &rpdo_tx_;
        writing_ = nullptr;
    }
}

void Session::tpdo_sync_handler() {
    pdo_deadline_ += pdo_period_ns_.load() + rpdo_offset_ns_.load() - tpdo_offset_ns_.load();
    arm_pdo(true);
    // An NRT frame still being written is cut. An answer still awaited is
    // not: the hand sends it before the TPDO answer, and it is read and
    // delivered as it comes.
    if (port_->tx_busy()) write_cut();

    static constexpr std::uint8_t request[2] = {0x00, 0x01};
    const std::size_t total =
        pack_payload(tx_entities_->pdo_frame.data(), request, sizeof request, Payload::PROTOCOL_PDO, TPDO_REPLY_QUOTA);
    if (total == 0) return;

    tpdo_tx_.size = static_cast<std::uint16_t>(total);
    // Taken before the request goes out: its answer can only begin later.
    const std::uint64_t from = port_->received_position() + port_->bytes_waiting();
    const std::uint8_t status = port_->start_transfer(&tpdo_tx_, nullptr);
    if (status != Driver::TRANSFER_OK) {
        pdo_stop_on_failure();
        KELO_LOG_ERROR("Failed to start TPDO sync on [", port_name_, "], result = [", status, "]");
    } else {
        // As for an NRT frame: what began before the request is not its answer.
        port_->request_written(from);
        last_write_ = &tpdo_tx_;
        bump(diag_raw_.tpdo_started);
        // The previous request's answer, if still awaited, is owed all the
        // same: it is delivered, and paired, when it comes.
        if (tpdo_answer_.awaited) end_wait(tpdo_answer_);
        writing_ = &tpdo_answer_;
        await_answer(tpdo_answer_, calc_comm_cycle_timeout_us(total + MAX_REPLY_ALLOWANCE), from);
    }
}

void Session::set_tpdo_sync_read_handler(Base_TPDO_Sync_Read& reader) {
    if (on_session_thread()) {
        tpdo_reader_.store(&reader);
        return;
    }
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    tpdo_reader_.store(&reader);
}

void Session::reset_tpdo_sync_read_handler() {
    if (on_session_thread()) {
        tpdo_reader_.exchange(nullptr);
        return;
    }
    // Taking the lock waits for a call in progress to return.
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    tpdo_reader_.exchange(nullptr);
}

void Session::deliver_tpdo(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    if (Base_TPDO_Sync_Read* reader = tpdo_reader_.load()) (*reader)(data, length);
}

void Session::rpdo_tx_cplt_handler() {
    bump(diag_raw_.rpdo_sent);
    nrt_start_transfer(0);
}

void rpdo_tx_cplt_cb(Driver::Serial_Port* /*port*/, void* arg) { static_cast<Session*>(arg)->rpdo_tx_cplt_handler(); }

void tpdo_tx_cut_cb(Driver::Serial_Port* /*port*/, std::size_t written, void* arg) {
    static_cast<Session*>(arg)->write_cut_told(Frame_Kind::PDO, written);
}

}  // namespace Kelohub_Core::RT_Serial::Control
