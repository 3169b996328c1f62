#pragma once
// The process's own limits: descriptors and the allocator's free memory.

#include <cstddef>
#include <optional>

namespace cindra::service {

// Raises the soft limit on open files to the hard one, as servers commonly
// do. A refusal (a service manager that filters the call) is logged once and
// is no failure. Returns the limit now in force; none where the system has
// no such limit (Windows).
std::optional<std::size_t> raiseDescriptorLimit();

// Gives memory that the allocator keeps but nothing uses back to the system,
// so that a burst of clients does not leave the process large. Blocks for a
// moment on a large heap: run it on the worker pool.
void returnFreeMemory();

}  // namespace cindra::service
