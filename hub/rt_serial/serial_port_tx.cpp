// The port's transmit: one write job at a time, written in pieces until the
// whole frame is out, and the cut of a write in progress.
#include "serial_port.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "logger.h"

namespace Kelohub_Core::RT_Serial::Driver {

void Serial_Port::transmit(std::uint64_t job) {
    tx_total_ = 0;
    write_some(job, 0);
}

void Serial_Port::write_some(std::uint64_t job, std::size_t done) {
    const TX_Config* tx = tx_config_;
    if (done >= tx->size || tx->data == nullptr) {
        // Everything written (a size of 0 completes at once, never inside start_transfer).
        std::weak_ptr<int> alive = alive_;
        boost::asio::post(io_context_, [this, alive, job] {
            if (alive.expired() || job != tx_job_) return;
            diag_.tx_frames.fetch_add(1);
            tx_busy_.store(0, std::memory_order_release);
            const TX_Config* done_tx = tx_config_;
            if (done_tx->cplt_cb != nullptr) done_tx->cplt_cb(this, done_tx->arg);
        });
        return;
    }
    std::size_t piece = tx->size - done;
    if (write_gate_) {
        piece = std::min(piece, write_gate_(tx->data, done, tx->size));
        if (piece == 0) return;  // held: in progress until it is cut or stopped
    }
    write_piece_job_ = job;
    std::weak_ptr<int> alive = alive_;
    serial_.async_write_some(boost::asio::buffer(tx->data + done, piece),
                             [this, alive, job, done, tx](const boost::system::error_code& ec, std::size_t n) {
                                 if (alive.expired()) return;
                                 diag_.tx_bytes.fetch_add(n);
                                 if (write_piece_job_ == job) write_piece_job_ = 0;
                                 if (job != tx_job_) {
                                     // A cut write's last piece: now its bytes are known.
                                     if (take_cut(job)) report_cut(tx, done + n);
                                     return;
                                 }
                                 tx_total_ += n;
                                 if (ec) {
                                     if (!aborted(ec)) on_write_failure(ec, tx_total_);
                                     return;
                                 }
                                 const std::size_t now = done + n;
                                 if (now >= tx_config_->size) {
                                     diag_.tx_frames.fetch_add(1);
                                     tx_busy_.store(0, std::memory_order_release);
                                     const TX_Config* done_tx = tx_config_;
                                     if (done_tx->cplt_cb != nullptr) done_tx->cplt_cb(this, done_tx->arg);
                                     return;
                                 }
                                 if (!serial_.is_open()) {
                                     tx_busy_.store(0, std::memory_order_release);
                                     return;
                                 }
                                 write_some(job, now);
                             });
}

void Serial_Port::note_cut(std::uint64_t job) { cut_jobs_[next_cut_++ % cut_jobs_.size()] = job; }

bool Serial_Port::take_cut(std::uint64_t job) {
    for (std::uint64_t& j : cut_jobs_) {
        if (j == job) {
            j = 0;
            return true;
        }
    }
    return false;
}

void Serial_Port::report_cut(const TX_Config* tx, std::size_t written) {
    if (written >= tx->size) diag_.tx_frames.fetch_add(1);  // it was written whole after all
    if (tx->cut_cb != nullptr) tx->cut_cb(this, written, tx->arg);
}

void Serial_Port::on_write_failure(const boost::system::error_code& ec, std::size_t bytes) {
    KELO_LOG_ERROR("Error writting data on serial port [", port_name_, "]: [", ec.message(),
                   "] Bytes transferred: ", bytes);
    stop_transfer();
    error_state_.store(1, std::memory_order_release);
}

void Serial_Port::stop_write() {
    if (!tx_busy()) return;
    // The system cancels every pending operation of the handle at once; a
    // read that this cancels is issued again by its completion. A piece of
    // the write on its way may have gone out all the same (the system took
    // it, its completion is queued): its completion tells. Without one, what
    // went out is known now, and told after this call.
    boost::system::error_code ec;
    serial_.cancel(ec);
    const TX_Config* tx = tx_config_;
    const std::uint64_t job = tx_job_;
    note_cut(job);
    const bool piece_on_its_way = write_piece_job_ == job;
    ++tx_job_;
    tx_busy_.store(0, std::memory_order_release);
    if (piece_on_its_way) return;
    const std::size_t written = tx_total_;
    std::weak_ptr<int> alive = alive_;
    boost::asio::post(io_context_, [this, alive, job, tx, written] {
        if (!alive.expired() && take_cut(job)) report_cut(tx, written);
    });
}

}  // namespace Kelohub_Core::RT_Serial::Driver
