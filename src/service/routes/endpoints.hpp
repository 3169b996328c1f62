#pragma once
// The service's routes and their handlers.

#include "service/http/router.hpp"

namespace cindra::service {

// GET "/": the dashboard page.
asio::awaitable<void> servePage(Context& context);
// GET "/devices": the device list as a JSON array.
asio::awaitable<void> serveDevices(Context& context);
// GET "/set/:dev": selects an interface.
asio::awaitable<void> selectInterface(Context& context);

// GET "/metrics": the host statistics for Prometheus.
asio::awaitable<void> servePrometheus(Context& context);

// GET "/history": the kept samples as one JSON array, oldest first.
asio::awaitable<void> serveHistory(Context& context);

// The router with its stages and every route, in registration order.
Router buildRouter();

}  // namespace cindra::service
