/*
 * Ties the service's URLs to the coroutines that answer them. buildRouter attaches the two stages
 * and then the routes; a request's handler reads or changes the process-wide state and sends its
 * answer through the context. Handlers hold that context by reference across their suspension, so
 * it must outlive them.
 */
#include "service/endpoints.hpp"

#include <string_view>

#include "cindra/state.hpp"
#include "service/json.hpp"
#include "service/access_log.hpp"
#include "service/console.hpp"
#include "service/log.hpp"
#include "service/prometheus.hpp"
#include "service/recovery.hpp"
#include "service/sampler.hpp"
#include "service/stream.hpp"

namespace cindra::web {
// Without `extern` a const at namespace scope is local to its file, so this would be a separate,
// empty page.
extern const std::string_view dashboardPage;
}

namespace cindra::service {

asio::awaitable<void> servePage(Context& context) {
  co_await context.respond(200, "text/html; charset=utf-8", std::string(web::dashboardPage));
}

asio::awaitable<void> serveDevices(Context& context) {
  co_await context.respond(200, "application/json; charset=utf-8",
                           json::encodeStringList(state::networkDevices));
}

// The selection is one for the whole process, not one per client: the last request wins.
asio::awaitable<void> selectInterface(Context& context) {
  std::string name = context.param("dev");
  // Passes a copy, so `name` is still intact for the log line.
  state::selectedDevice.replace(name);
  log("Selected interface:", name);
  co_await context.respond(200, "text/plain; charset=utf-8", "OK");
}

asio::awaitable<void> serveHistory(Context& context) {
  co_await context.respond(200, "application/json; charset=utf-8",
                           publishedSamples().historyJSON());
}

Router buildRouter() {
  Router router;
  debugPrint(
      "[WARNING] Creating the router with the access-log and recovery stages already "
      "attached.\n\n");
  debugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport CINDRA_MODE=release\n\n");
  router.use(accessLogStage);
  router.use(recoveryStage);
  router.get("/", "cindra/service.servePage", servePage);
  router.get("/devices", "cindra/service.serveDevices", serveDevices);
  // The `:dev` segment must keep the name that selectInterface asks param() for; /set/wlan0
  // selects wlan0.
  router.get("/set/:dev", "cindra/service.selectInterface", selectInterface);
  router.get("/ws", "cindra/service.handleWS", handleWS);
  router.get("/metrics", "cindra/service.servePrometheus", servePrometheus);
  router.get("/history", "cindra/service.serveHistory", serveHistory);
  return router;
}

}  // namespace cindra::service
