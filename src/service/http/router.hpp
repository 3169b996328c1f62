#pragma once
// The request router: GET routes with one named path parameter, the
// trailing-slash redirect, the not-found answer, and the chain of stages that
// runs ahead of every handler.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "service/http/context.hpp"

namespace cindra::service {

class Router {
 public:
  // A stage that runs ahead of every route's handler and of the not-found
  // answer, in the order added; add stages before routes.
  void use(Handler stage);
  void get(std::string pattern, std::string handlerName, Handler handler);

  // Requests the service does not answer at all (a Host name it does not
  // know): before any route or redirect is looked at, a request that
  // `admitted` turns down runs through the stages to `refuse` instead, so
  // that it is logged like any other. Set after the stages.
  using Admission = std::function<bool(const Context&)>;
  void admit(Admission admitted, Handler refuse);

  // Runs the request through the chain it gets: the refused one, its
  // route's, or the not-found one; a redirect is answered here.
  asio::awaitable<void> dispatch(Context& context) const;

 private:
  struct Route {
    std::string Pattern;
    std::string HandlerName;
    std::vector<Handler> Chain;
  };

  std::vector<Handler> stages_;
  std::vector<Route> routes_;
  std::vector<std::string> patterns_;
  std::vector<Handler> notFoundChain_;
  Admission admitted_;
  std::vector<Handler> refusedChain_;
};

}  // namespace cindra::service
