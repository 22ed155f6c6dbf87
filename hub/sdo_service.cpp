// The SDO mailboxes: each takes its links' SDO requests into its device's
// transmit queue and sends the hand's answers back; the service keeps the
// mailboxes.
#include "sdo_service.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <boost/asio/post.hpp>

#include "device.h"
#include "rt_serial/logger.h"
#include "rt_serial/spb_queue.h"

namespace Kelohub_Core {

namespace {

using Udp_Shell::endpoint_text;

// SDO command bytes: the codes 0x60-0x7F (top three bits 011) in both
// directions, and the hand's other form, request 0xF0 and answer 0xF1.
constexpr std::uint8_t SDO_COMMAND_GROUP_MASK = 0xE0;
constexpr std::uint8_t SDO_COMMAND_GROUP = 0x60;
constexpr std::uint8_t OTHER_FORM_REQUEST = 0xF0;
constexpr std::uint8_t OTHER_FORM_ANSWER = 0xF1;

bool request_command(std::uint8_t c) {
    return (c & SDO_COMMAND_GROUP_MASK) == SDO_COMMAND_GROUP || c == OTHER_FORM_REQUEST;
}
bool answer_command(std::uint8_t c) {
    return (c & SDO_COMMAND_GROUP_MASK) == SDO_COMMAND_GROUP || c == OTHER_FORM_ANSWER;
}

bool serves_or_has_port(const SDO_Service::Mailbox& mb, const Device* device, std::uint16_t port) {
    return mb.serves(device) || mb.local_port() == port;
}

}  // namespace

// ---------------------------------------------------------------- counters

void SDO_Service::Mailbox::SDO_Diagnostics_::clear() {
    rx_sdo.store(0);
    tx_sdo.store(0);
    rx_sdo_bytes.store(0);
    tx_sdo_bytes.store(0);
}

SDO_Service::Mailbox::SDO_Diagnostics_::Copy SDO_Service::Mailbox::SDO_Diagnostics_::get_copy() const {
    return Copy{rx_sdo.load(), tx_sdo.load(), rx_sdo_bytes.load(), tx_sdo_bytes.load()};
}

// ---------------------------------------------------------------- mailbox

SDO_Service::Mailbox::Mailbox(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                              std::uint16_t port, const std::shared_ptr<Device>& device)
    : Service_Socket(io_context, host, port, Kind{"SDO mailbox", "udp-sdo", DRAIN_LIMIT, true}),
      device_(device),
      device_id_(device.get()),
      tx_queue_(device ? device->tx_queue : nullptr),
      rx_queue_(device ? device->rx_queue : nullptr) {}

SDO_Service::Mailbox::~Mailbox() {
    closing_.store(true);
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
}

bool SDO_Service::Mailbox::serves(const Device* device) const {
    return device != nullptr && device == device_id_ && !device_.expired();
}

void SDO_Service::Mailbox::open() {
    std::lock_guard guard(mutex_);
    closing_.store(false);
    // An answer queued from now on wakes the transmit chain.
    if (rx_queue_)
        rx_queue_->set_consumer_wake([weak = std::weak_ptr<Mailbox>(share<Mailbox>())] {
            if (auto self = weak.lock()) self->wake_transmit();
        });
    udp_receive();
    udp_transmit();
}

void SDO_Service::Mailbox::wake_transmit() {
    if (wake_posted_.exchange(true)) return;  // one job per burst of answers
    boost::asio::post(socket_.get_executor(), [self = share<Mailbox>()] {
        self->wake_posted_.store(false);
        std::lock_guard guard(self->mutex_);
        if (self->transmit_idle_) self->udp_transmit();
    });
}

void SDO_Service::Mailbox::destroy() {
    std::lock_guard guard(mutex_);
    closing_.store(true);
    // From here on no completion reaches the device: the queues are let go
    // and every step checks `closing_` under this lock before it acts.
    if (rx_queue_) rx_queue_->set_consumer_wake({});
    tx_queue_.reset();
    rx_queue_.reset();
    if (socket_.is_open()) socket_.close();  // ends the receive and a send with operation_aborted
}

bool SDO_Service::Mailbox::add_link(const Endpoint& endpoint) {
    // The socket is of one family; a peer it cannot send to would fail on
    // every answer, so it is refused here.
    if (endpoint.port() == 0 || endpoint.address().is_v4() != local_endpoint().address().is_v4()) return false;
    if (!links_.add(endpoint)) return false;
    std::uint8_t epid = 0;
    if (!links_.to_epid(endpoint, epid)) return false;
    diagnostics_[epid].clear();
    return true;
}

bool SDO_Service::Mailbox::remove_link(const Endpoint& endpoint) { return links_.remove(endpoint); }

void SDO_Service::Mailbox::list_links(std::vector<std::string>& lines, bool append) {
    if (!append) lines.clear();
    lines.push_back(endpoint_text(local_endpoint()));
    std::vector<std::pair<std::uint8_t, Endpoint>> all;
    links_.list_all(all);
    for (const auto& [epid, e] : all) lines.push_back("[" + std::to_string(epid) + "] " + endpoint_text(e));
}

SDO_Service::Mailbox::SDO_Diagnostics_::Copy SDO_Service::Mailbox::get_diagnostics(std::uint8_t epid) const {
    return diagnostics_[epid].get_copy();
}

void SDO_Service::Mailbox::handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) {
    std::array<std::uint8_t, BUFFER_SIZE> message;
    const std::size_t len = n < BUFFER_SIZE ? n : BUFFER_SIZE;
    std::copy(data, data + len, message.begin());
    const Request request{message.data(), len, &sender};
    queue_requests(&request, 1);
}

void SDO_Service::Mailbox::handle_batch(Datagram_Batch::Receive_Batch& batch, std::size_t n) {
    std::array<Request, REQUEST_CHUNK> requests;
    for (std::size_t first = 0; first < n; first += REQUEST_CHUNK) {
        const std::size_t count = std::min(REQUEST_CHUNK, n - first);
        for (std::size_t k = 0; k < count; ++k)
            requests[k] = Request{batch.data(first + k), batch.size(first + k), &batch.sender(first + k)};
        queue_requests(requests.data(), count);
    }
}

void SDO_Service::Mailbox::queue_requests(const Request* requests, std::size_t n) {
    std::array<std::span<const std::uint8_t>, REQUEST_CHUNK> accepted;
    std::array<std::uint8_t, REQUEST_CHUNK> epids;
    std::size_t count = 0;
    const Endpoint* looked_up = nullptr;  // the sender last looked up, and its link
    bool is_link = false;
    std::uint8_t epid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Request& r = requests[i];
        if (r.size < MIN_DATAGRAM || !request_command(r.data[0])) continue;
        if (looked_up == nullptr || !(*r.sender == *looked_up)) {
            looked_up = r.sender;
            is_link = links_.to_epid(*r.sender, epid);
        }
        if (!is_link) continue;
        r.data[4] = epid;
        accepted[count] = std::span<const std::uint8_t>(r.data, r.size);
        epids[count++] = epid;
    }
    if (count == 0) return;
    std::lock_guard guard(mutex_);
    if (closing_.load() || !tx_queue_) return;
    // 4..1014 bytes each; a full queue drops its oldest.
    tx_queue_->enqueue_each(std::span(accepted.data(), count));
    for (std::size_t k = 0; k < count; ++k) {
        diagnostics_[epids[k]].tx_sdo.fetch_add(1);
        diagnostics_[epids[k]].tx_sdo_bytes.fetch_add(accepted[k].size());
    }
}

// Called with mutex_ held. Exactly one transmit step is outstanding: this
// run, the wait until the socket takes more, the run posted after
// TRANSMIT_LIMIT answers, or the wait for the next answer (transmit_idle_).
void SDO_Service::Mailbox::udp_transmit() {
    transmit_idle_ = false;
    if (closing_.load() || !rx_queue_) return;
    for (std::size_t sent_now = 0;;) {
        if (sent_ == taken_) {
            if (sent_now >= TRANSMIT_LIMIT) {
                boost::asio::post(socket_.get_executor(), [self = share<Mailbox>()] {
                    std::lock_guard guard(self->mutex_);
                    self->udp_transmit();
                });
                return;
            }
            take_answers();
            if (taken_ == 0) {
                transmit_idle_ = true;  // the next answer queued wakes the chain
                return;
            }
        }
        boost::system::error_code ec;
        const std::size_t n = send_answers(ec);
        for (std::size_t i = sent_; i < sent_ + n; ++i) {
            diagnostics_[outgoing_[i].epid].rx_sdo.fetch_add(1);
            diagnostics_[outgoing_[i].epid].rx_sdo_bytes.fetch_add(outgoing_[i].size);
        }
        sent_ += n;
        sent_now += n;
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            socket_.async_wait(boost::asio::ip::udp::socket::wait_write,
                               [self = share<Mailbox>()](const boost::system::error_code&) {
                                   std::lock_guard guard(self->mutex_);
                                   self->udp_transmit();  // ends at once when closing
                               });
            return;
        }
        if (ec) {
            // The answer that failed is lost; the chain goes on.
            log_send_error(ec, 0);
            ++sent_;
        }
    }
}

void SDO_Service::Mailbox::take_answers() {
    sent_ = taken_ = 0;
    for (;;) {
        const std::size_t n =
            rx_queue_->dequeue_many(TRANSMIT_BATCH, BUFFER_SIZE, answer_bytes_.data(), answer_lengths_.data());
        if (n == 0) return;
        const std::uint8_t* at = answer_bytes_.data();
        int looked_up = -1;  // the link id last looked up, and what was found
        bool found = false;
        Endpoint to;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* m = at;
            const std::size_t len = answer_lengths_[i];
            at += len;
            // Too short, another command or a link id without a link: dropped.
            if (len < MIN_DATAGRAM || !answer_command(m[0])) continue;
            if (m[4] != looked_up) {
                looked_up = m[4];
                found = links_.get(m[4], to);
            }
            if (!found) continue;
            outgoing_[taken_++] = Outgoing{m, len, m[4], to};
        }
        // A batch of dropped answers only: the queue may hold more.
        if (taken_ != 0 || n < TRANSMIT_BATCH) return;
    }
}

std::size_t SDO_Service::Mailbox::send_answers(boost::system::error_code& ec) {
    ec.clear();
    if (!socket_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    // Back to back in one system call, each one datagram to its link; a run
    // of answers of one size to one link (a frame's answers to the sweep's
    // reads mostly are) goes as one segmented send.
    std::array<Datagram_Batch::Send_Batch::Datagram, TRANSMIT_BATCH> answers;
    std::size_t count = 0;
    for (std::size_t i = sent_; i < taken_; ++i)
        answers[count++] = {outgoing_[i].bytes, outgoing_[i].size, &outgoing_[i].to};
    return send_batch_.send(socket_, std::span(answers.data(), count), ec);
}

// ---------------------------------------------------------------- service

SDO_Service::SDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                         std::uint16_t port_start)
    : mailboxes_(io_context, host, port_start) {}

SDO_Service::~SDO_Service() {
    try {
        remove_all_mailboxes();
    } catch (const std::exception& e) {
        KELO_LOG_ERROR(std::string("Error closing sdo mailboxes: ") + e.what());
    }
}

std::uint16_t SDO_Service::add_mailbox(const std::shared_ptr<Device>& device) {
    if (!device) return 0;
    const auto mailbox = mailboxes_.add(
        "sdo mailbox", [&](const Mailbox& mb) { return mb.serves(device.get()); }, device);
    return mailbox ? mailbox->local_port() : 0;
}

std::shared_ptr<SDO_Service::Mailbox> SDO_Service::get_mailbox(const Device* device, std::uint16_t port) {
    if (device == nullptr) return {};
    return mailboxes_.find([&](const Mailbox& mb) { return serves_or_has_port(mb, device, port); });
}

void SDO_Service::remove_mailbox(const Device* device, std::uint16_t port) {
    if (device == nullptr) return;
    mailboxes_.remove([&](const Mailbox& mb) { return serves_or_has_port(mb, device, port); });
}

void SDO_Service::remove_all_mailboxes() { mailboxes_.remove_all(); }

void SDO_Service::list_mailboxes(std::vector<std::string>& lines, bool append) {
    if (!append) lines.clear();
    mailboxes_.for_each([&](Mailbox& mb) { mb.list_links(lines, true); });
}

std::size_t SDO_Service::mailbox_count() { return mailboxes_.size(); }

bool SDO_Service::can_reach(const Endpoint& endpoint) const {
    return endpoint.port() != 0 && endpoint.address().is_v4() == mailboxes_.host().is_v4();
}

std::uint16_t SDO_Service::peek_next_port() { return mailboxes_.peek_port(); }

}  // namespace Kelohub_Core
