#pragma once
// The recovery stage: a fault that escapes a handler is reported on standard
// error and answered with 500, and never ends the process.

#include <string>
#include <string_view>

#include "service/http/context.hpp"

namespace cindra::service {

// The request line and headers as received, every Authorization header
// shown as "Authorization: *".
std::string dumpRequest(const Request& request);

// True for a network fault of a client that went away: its text holds
// "broken pipe" or "connection reset by peer" (any letter case).
bool isBrokenConnection(std::string_view faultText);

asio::awaitable<void> recoveryStage(Context& context);

}  // namespace cindra::service
