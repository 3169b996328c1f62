// The test program starts as cindra.exe does: System32-only library search
// and binary standard streams. The latter matters for more than likeness:
// GoogleTest prints with printf, and the C runtime's text mode would end
// every line of the test list in CR LF, which CTest's discovery would take
// into the test names.
#include "service/os/startup.hpp"

namespace {
[[maybe_unused]] const bool prepared = [] {
  cindra::service::prepareProcess();
  return true;
}();
}  // namespace
