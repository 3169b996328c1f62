#include "service/routes/endpoints.hpp"

#include <string_view>

#include "common/text.hpp"
#include "service/devices/state.hpp"
#include "service/http/access_log.hpp"
#include "service/http/host_rule.hpp"
#include "service/http/recovery.hpp"
#include "service/live/json.hpp"
#include "service/live/prometheus.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/viewers.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"
#include "service/os/output_mode.hpp"
#include "service/os/workers.hpp"
#include "service/routes/stream.hpp"

namespace cindra::web {
extern const std::string_view dashboardPage;
}

namespace cindra::service {

namespace {

// In debug mode: the two warnings that open the router's start-up lines
// (its stages come attached; debug mode and how to leave it).
void printRouterBanner() {
  debugPrint(
      "[WARNING] Creating the router with the access-log and recovery stages already "
      "attached.\n\n");
  debugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport CINDRA_MODE=release\n\n");
}

}  // namespace

asio::awaitable<void> servePage(Context& context) {
  co_await context.respond(200, "text/html; charset=utf-8", std::string(web::dashboardPage));
}

asio::awaitable<void> serveDevices(Context& context) {
  co_await context.respond(200, "application/json; charset=utf-8",
                           json::encodeStringList(state::networkDevices.names()));
}

namespace {

// A browser says where a request comes from: another site's page (an
// <img src=".../set/x">) must not change the selection.
bool fromAnotherSite(const Request& request) {
  auto field = request.find("Sec-Fetch-Site");
  if (field == request.end()) return false;
  std::string site = text::toLowerASCII(text::trimSpace(field->value()));
  return site == "cross-site" || site == "same-site";
}

}  // namespace

asio::awaitable<void> selectInterface(Context& context) {
  if (fromAnotherSite(context.request)) {
    co_await context.respond(403, "text/plain; charset=utf-8",
                             "403 Forbidden: the selection is changed only from this service's "
                             "own page\n");
    co_return;
  }
  std::string name = context.param("dev");
  // No interface name holds a NUL, and a program's argument would end there.
  if (name.find('\0') != std::string::npos) {
    co_await context.respond(400, "text/plain; charset=utf-8",
                             "400 Bad Request: an interface name cannot hold a NUL byte\n");
    co_return;
  }
  state::selectedDevice.replace(name);
  log("Selected interface:", consoleText(name));
  co_await context.respond(200, "text/plain; charset=utf-8", "OK");
}

asio::awaitable<void> servePrometheus(Context& context) {
  // A scraper watches the stations too: the monitor keeps them current.
  noteScrape();
  std::string body = co_await onWorkers(renderPrometheus);
  co_await context.respond(200, prometheusContentType, std::move(body));
}

asio::awaitable<void> serveHistory(Context& context) {
  // `?dev=NAME`: the records a stream naming that interface was sent, or
  // would have been.
  co_await context.respond(200, "application/json; charset=utf-8",
                           publishedSamples().historyJSON(streamedInterface(context.target)));
}

Router buildRouter() {
  Router router;
  printRouterBanner();
  router.use(accessLogStage);
  router.use(recoveryStage);
  // The names it compares with are read now, at start.
  (void)processHostRule();
  router.admit(hostAdmitted, refuseHost);
  router.get("/", "cindra/service.servePage", servePage);
  router.get("/devices", "cindra/service.serveDevices", serveDevices);
  router.get("/set/:dev", "cindra/service.selectInterface", selectInterface);
  router.get("/ws", "cindra/service.handleWS", handleWS);
  router.get("/metrics", "cindra/service.servePrometheus", servePrometheus);
  router.get("/history", "cindra/service.serveHistory", serveHistory);
  return router;
}

}  // namespace cindra::service
