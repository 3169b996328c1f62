#pragma once
// The HTTP/1.x server: the listener and its accept loop on one I/O thread,
// each accepted connection served by a coroutine of its own
// (service/http/connection.hpp), and the sweeps over the connection table.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "service/http/connection_table.hpp"
#include "service/http/router.hpp"

namespace cindra::service {

inline constexpr std::uint16_t servicePort = 6969;

// The pause after the n-th consecutive passing accept failure (n from 1):
// 5 ms doubling to at most 1 s.
std::chrono::milliseconds acceptRetryPause(unsigned failures);

// Opens the listener on every local address (IPv6 dual-stack where the
// system offers it, else IPv4), port `port`. The error text reads like
// "listen tcp 0.0.0.0:6969: bind: address already in use".
std::expected<tcp::acceptor, std::string> openListener(asio::io_context& io, std::uint16_t port);

// Accepts and serves until the listener fails, within `limits`. Returns the
// failure's text.
std::string serve(asio::io_context& io, tcp::acceptor& listener, const Router& router,
                  ConnectionLimits limits = {});

}  // namespace cindra::service
