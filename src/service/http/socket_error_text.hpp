#pragma once
// A socket's failures in the console's words.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace cindra::service {

// A system error's message in the console's words: its first letter in
// lower case ("connection reset by peer").
std::string lowerFirst(std::string text);

// "write tcp 127.0.0.1:6969->127.0.0.1:40000: write: broken pipe"
std::string writeFailureText(const boost::asio::ip::tcp::socket& socket,
                             const boost::asio::ip::tcp::endpoint& peer,
                             const boost::system::error_code& error);

}  // namespace cindra::service
