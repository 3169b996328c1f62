/*
 * Builds the handler chains at registration and picks one per request. get() and admit() copy the
 * stages present at that moment, so a stage added later does not reach their chains. dispatch()
 * asks the admission check first, then for GET tries the routes and the trailing-slash redirect,
 * and otherwise falls back to the not-found chain.
 */
#include "service/http/router.hpp"

#include <cstdio>
#include <span>

#include "service/os/output_mode.hpp"

namespace cindra::service {

namespace {

// Each input character is replaced once, so the ampersand of a replacement is not escaped again:
// "a<b" gives "a&lt;b".
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> notFound(Context& c) {
  co_await c.respond(404, "text/plain", "404 page not found");
}

// Runs `chain` on the request; when nothing in it answered, the status it
// left goes out with an empty body.
asio::awaitable<void> runChain(Context& context, std::span<const Handler> chain) {
  context.setChain(chain);
  co_await context.next();
  if (!context.headerWritten()) co_await context.respond(context.status(), "", "");
}

}  // namespace

void Router::use(Handler stage) {
  stages_.push_back(std::move(stage));
  // Rebuilt on each call so that notFound stays last, behind the newest stage.
  notFoundChain_ = stages_;
  notFoundChain_.push_back(notFound);
}

void Router::get(std::string pattern, std::string handlerName, Handler handler) {
  Route route{pattern, std::move(handlerName), stages_};
  route.Chain.push_back(std::move(handler));
  char line[512];
  // A line over 511 characters is cut to fit.
  std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", "GET", route.Pattern.c_str(),
                route.HandlerName.c_str(), route.Chain.size());
  debugPrint(line);
  // patterns_ and routes_ must grow together: dispatch() uses the index of a matched pattern to
  // pick its route.
  patterns_.push_back(std::move(pattern));
  routes_.push_back(std::move(route));
}

void Router::admit(Admission admitted, Handler refuse) {
  admitted_ = std::move(admitted);
  refusedChain_ = stages_;
  refusedChain_.push_back(std::move(refuse));
}

asio::awaitable<void> Router::dispatch(Context& context) const {
  const auto& target = context.target;
  if (admitted_ && !admitted_(context)) {
    co_await runChain(context, refusedChain_);
    co_return;
  }
  // Any other method, HEAD included, goes to the not-found chain even when its path has a route.
  bool isGet = context.request.method() == http::verb::get;
  if (isGet) {
    if (auto match = matchRoute(patterns_, target.Path)) {
      context.params = std::move(match->Params);
      co_await runChain(context, routes_[match->Index].Chain);
      co_return;
    }
    std::string_view prefix;
    if (auto it = context.request.find("X-Forwarded-Prefix"); it != context.request.end())
      prefix = it->value();
    // Tried only after no route matched. The answer goes out directly, so the stages do not run
    // for a redirect.
    if (auto redirect = trailingSlashRedirect(patterns_, target, prefix)) {
      debugPrint("redirecting request 301: " + redirect->NewPath + " --> " + redirect->Location);
      std::string body =
          "<a href=\"" + htmlEscape(redirect->Location) + "\">Moved Permanently</a>.\n\n";
      // Headers built outside the co_await: g++ 12 cannot keep array
      // temporaries in a coroutine frame.
      std::vector<std::pair<std::string, std::string>> headers;
      headers.emplace_back(std::string("Location"), redirect->Location);
      co_await context.respond(301, "text/html; charset=utf-8", std::move(body),
                               std::move(headers));
      co_return;
    }
  }
  // Not found runs through the same stages, then answers 404 unless a
  // stage already answered.
  if (notFoundChain_.empty()) {
    // use() builds the not-found chain, so it is empty only when no stage was added.
    co_await notFound(context);
    co_return;
  }
  co_await runChain(context, notFoundChain_);
}

}  // namespace cindra::service
