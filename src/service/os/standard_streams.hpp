#pragma once
// Writing to standard output and error, and telling whether they are one
// file: what the console writers need of the system.

#include <string_view>

namespace cindra::service {

// Writes all of `data` to `fd`; false when the stream is gone (nowhere to
// report that). It may wait, so only a console writer's own thread calls it.
bool writeAll(int fd, std::string_view data);

// Whether standard output and error lead to the same file, so that one
// writer must keep their lines in order.
bool outputAndErrorShareFile();

}  // namespace cindra::service
