// The socket and peer types the datagram batches work on (Boost.Asio's UDP).
#pragma once

// Asio's inlined socket code trips GCC's null-dereference analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/udp.hpp>
#pragma GCC diagnostic pop
#include <boost/system/error_code.hpp>

namespace Datagram_Batch {

using Endpoint = boost::asio::ip::udp::endpoint;
using Udp_Socket = boost::asio::ip::udp::socket;

}  // namespace Datagram_Batch
