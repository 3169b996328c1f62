#pragma once
// The system's notice that its network interfaces changed: on Linux the
// kernel's link notifications (an rtnetlink socket on RTMGRP_LINK), on
// Windows the IP helper's interface-change notification. One implementation
// per platform (linux/, windows/), chosen by the build.

#include <expected>
#include <functional>
#include <string>

namespace cindra::service {

// Calls `onChange` whenever an interface may have appeared, gone or changed
// (also when notices were lost), from a thread that is not the caller's and
// never an I/O thread. `onChange` must return quickly. Fails with the
// system's text when the notification cannot be had; nothing is called then.
std::expected<void, std::string> watchLinks(std::function<void()> onChange);

}  // namespace cindra::service
