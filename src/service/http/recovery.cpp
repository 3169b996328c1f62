/*
 * Runs the rest of the handler chain inside a try block and turns an escaped exception into a red
 * log entry and, where the header has not gone out yet, a 500 answer. The fault is kept as an
 * exception_ptr and dealt with after the catch block, because co_await is not allowed inside a
 * handler. A lost connection takes a shorter path: it gets no stack and no answer, and the context
 * is told to close afterwards.
 */
#include "service/http/recovery.hpp"

#include <boost/system/system_error.hpp>
#include <exception>

#include "common/text.hpp"
#include "service/os/console.hpp"
#include "service/os/log.hpp"
#include "service/os/output_mode.hpp"
#include "service/os/throw_stack.hpp"

namespace cindra::service {

namespace {

constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view reset = "\x1b[0m";

// An exception_ptr can only be inspected by rethrowing it. The text is copied into the result, so
// it does not depend on the exception's lifetime.
std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

// The recovery stage's own logger: two line feeds, red, the standard
// logger's date and time, the message, the reset sequence.
void report(std::string_view message) {
  std::string out = "\n\n";
  out += red;
  out += formatLogPrefix(text::localNow());
  out += message;
  out += reset;
  out += '\n';
  writeConsole(2, out);
}

std::string accessTime() {
  return text::formatLocalTime(text::localNow(), " - ");
}

}  // namespace

std::string dumpRequest(const Request& request) {
  std::string out;
  out += request.method_string();
  out += ' ';
  out += request.target();
  out += request.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : request) {
    if (text::equalsIgnoreCaseASCII(field.name_string(), "Authorization")) {
      out += "Authorization: *\r\n";
      continue;
    }
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool isBrokenConnection(std::string_view faultText) {
  std::string lower = text::toLowerASCII(faultText);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

asio::awaitable<void> recoveryStage(Context& context) {
  std::exception_ptr fault;
  try {
    co_await context.next();
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;

  std::string text = faultText(fault);
  bool network = false;
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error&) {
    // Only this exception type counts as a network fault. A std::runtime_error whose text happens
    // to say "broken pipe" still gets the stack and the 500.
    network = true;
  } catch (...) {
  }
  if (network && isBrokenConnection(text)) {
    report(text + "\n" + dumpRequest(context.request));
    context.recordError(text);
    context.closeAfterwards();
    co_return;
  }
  // The stack of the throw; for a fault that was never thrown (made by
  // std::make_exception_ptr) only the stack where it is caught is known.
  std::string stack = throwStack(fault);
  if (stack.empty()) stack = currentStack();
  std::string message = "[Recovery] " + accessTime() + " panic recovered:\n";
  if (outputMode() == Mode::Debug) message += dumpRequest(context.request) + "\n";
  message += text + "\n" + stack;
  report(message);
  // Once a header is out, a second answer cannot follow it, so only the context's status changes.
  if (!context.headerWritten()) {
    co_await context.respond(500, "", "");
  } else {
    context.setStatus(500);
  }
}

}  // namespace cindra::service
