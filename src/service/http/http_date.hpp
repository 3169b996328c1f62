#pragma once
// The Date header of every answer.

#include <string>

namespace cindra::service {

// Date header value, "Fri, 18 Dec 2026 13:45:01 GMT".
std::string httpDate();

}  // namespace cindra::service
