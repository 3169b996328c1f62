/*
 * Builds the error texts of a captured run: endedRunText picks the reason by how the run ended and
 * puts the prefix from quotedProgram before it.
 */
#include "service/os/process.hpp"

namespace cindra::service {

std::string quotedProgram(std::string_view program) {
  return "exec: \"" + std::string(program) + "\"";
}

std::string endedRunText(std::string_view program, RunEnding ending,
                         std::chrono::milliseconds timeout, std::size_t mostOutput,
                         std::string_view failure) {
  switch (ending) {
    case RunEnding::TooLong:
      return quotedProgram(program) + ": killed after " + std::to_string(timeout.count()) +
             "ms without exiting";
    case RunEnding::TooLarge:
      return quotedProgram(program) + ": killed after more than " + std::to_string(mostOutput) +
             " bytes of output";
    // Neither has a fixed reason; both fall to the last return, where an empty `failure` would
    // leave the text ending in ": ".
    case RunEnding::Failed:
    case RunEnding::Output:
      break;
  }
  return quotedProgram(program) + ": " + std::string(failure);
}

}  // namespace cindra::service
