#include "service/http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "service/http/address_text.hpp"
#include "service/http/cap_episode.hpp"
#include "service/http/connection.hpp"
#include "service/http/descriptor_records.hpp"
#include "service/http/listen_address.hpp"
#include "service/http/socket_error_text.hpp"
#include "service/os/console_text.hpp"
#include "service/os/limits.hpp"
#include "service/os/log.hpp"
#include "service/os/workers.hpp"

namespace cindra::service {

namespace {

// Failures that pass: out of descriptors or buffers, a connection that went
// away between the kernel's accept and ours.
bool passingAcceptFailure(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again || error == errc::protocol_error;
}

// The accept loop takes at most this many waiting connections each time it
// runs.
constexpr std::size_t acceptBatch = 64;
// How often connections are looked at for the time limits.
constexpr std::chrono::seconds expiryPeriod{1};
// How long after a connection closes the server looks whether a burst has
// gone, so that the memory it left can go back to the system: the closes of
// one burst make one look.
constexpr std::chrono::seconds trimCheckDelay{2};

// What the connection table's hooks reach. serve() makes it, sets the hooks
// and clears them before it returns; the coroutines that wait on its timers
// share it, so that nothing a hook or a waiting coroutine touches goes
// before they do.
struct TableEvents {
  TableEvents(const asio::any_io_executor& executor, std::size_t cap)
      : slotFree(executor), closed(executor), timed(executor), cap(cap) {}

  asio::steady_timer slotFree;  // the accept loop waits on it at the cap
  asio::steady_timer closed;    // the memory return waits on it for a close
  asio::steady_timer timed;     // the sweep waits on it for a timed wait
  CapEpisode cap;
};

void reportSessionFault(std::exception_ptr fault) {
  // The recovery stage catches handler faults; anything that still gets
  // here ends only its own connection.
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    log("http: connection ended by a fault:", e.what());
  } catch (...) {
    log("http: connection ended by a fault");
  }
}

// Starts serving one accepted connection, or closes it at once when its
// peer's share is full.
void startConnection(const asio::any_io_executor& executor, tcp::socket socket,
                     const tcp::endpoint& peer, const Router& router,
                     const std::shared_ptr<ConnectionTable>& table) {
  PeerKey share = peerKey(peer.address());
  if (!table->admitPeer(share)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  asio::co_spawn(executor, serveConnection(std::move(socket), peer, router, table, share),
                 reportSessionFault);
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& listener, const Router& router,
                                        std::shared_ptr<ConnectionTable> table,
                                        std::shared_ptr<TableEvents> events) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const std::size_t cap = table->limits().MaxConnections;
  DescriptorRecords records(cap);
  unsigned failures = 0;
  // The connections waiting after the one the reactor reported are taken
  // without waiting.
  boost::system::error_code ignored;
  listener.non_blocking(true, ignored);
  for (;;) {
    if (table->full()) {
      events->cap.full(std::chrono::steady_clock::now());
      // Room first from the connections that hold no request (idle kept
      // alive, or silent since their accept), else from the peers that hold
      // the most. Accepting pauses only while every connection is already
      // closing or has just begun what it waits for; it looks again after
      // roomQuiet. A connection that goes cancels the wait.
      bool closing = table->closingForRoom() != 0;
      if (!closing && table->makeRoom(acceptBatch, std::chrono::steady_clock::now()) != 0)
        closing = true;
      if (!closing)
        if (auto line = events->cap.paused()) log(*line);
      if (closing)
        events->slotFree.expires_at(asio::steady_timer::time_point::max());
      else
        events->slotFree.expires_after(roomQuiet);
      co_await events->slotFree.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // So that the records of the connections still to come sit together.
    records.refill(executor, table->size());
    tcp::endpoint peer;
    auto [error, socket] =
        co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (error) {
      std::string text = "accept tcp " + endpointText(listener.local_endpoint(ignored)) +
                         ": accept4: " + lowerFirst(error.message());
      if (!passingAcceptFailure(error)) co_return text;
      auto wait = acceptRetryPause(++failures);
      log("http: Accept error: " + text + "; retrying in " + formatDuration(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures = 0;
    startConnection(executor, std::move(socket), peer, router, table);
    // The rest of the accept batch: connections already waiting in the
    // kernel are taken at once, without a wait per connection, up to
    // acceptBatch and the room under the cap. The sessions started here
    // register only when they first run: the room is counted once, before
    // the batch.
    std::size_t room = cap > table->size() ? cap - table->size() : 0;
    for (std::size_t taken = 1; taken < std::min(acceptBatch, room); ++taken) {
      boost::system::error_code again;
      tcp::socket next(executor);
      listener.accept(next, peer, again);
      if (again) break;  // none waiting (or a failure the next wait reports)
      next.non_blocking(false, again);
      startConnection(executor, std::move(next), peer, router, table);
    }
  }
}

// Every second: the connections past a time limit are closed.
asio::awaitable<void> expireConnections(std::shared_ptr<ConnectionTable> table,
                                        std::shared_ptr<TableEvents> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // While no connection waits for anything timed (none open, or only
    // streams waiting for their next sample), the sweep waits for the first
    // timed wait, so that an idle server does not wake for it.
    if (table->timed() == 0) {
      events->timed.expires_at(asio::steady_timer::time_point::max());
      auto [woken] = co_await events->timed.async_wait(asio::as_tuple(asio::use_awaitable));
      if (woken != asio::error::operation_aborted) co_return;
      continue;
    }
    timer.expires_after(expiryPeriod);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    table->expire(std::chrono::steady_clock::now());
  }
}

// After connections have closed (never while none do): when a burst of
// connections or request memory has gone, the allocator's free memory goes
// back to the system, on the worker pool. Every close cancels the wait on
// `events->closed`; the look comes trimCheckDelay after the first of them.
asio::awaitable<void> returnMemoryAfterBursts(std::shared_ptr<ConnectionTable> table,
                                              std::shared_ptr<TableEvents> events) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (;;) {
    events->closed.expires_at(asio::steady_timer::time_point::max());
    auto [woken] = co_await events->closed.async_wait(asio::as_tuple(asio::use_awaitable));
    if (woken != asio::error::operation_aborted) co_return;
    delay.expires_after(trimCheckDelay);
    auto [error] = co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (!table->takeReleased()) continue;
    if (auto* pool = workers())
      asio::post(*pool, returnFreeMemory);
    else
      returnFreeMemory();
  }
}

}  // namespace

std::chrono::milliseconds acceptRetryPause(unsigned failures) {
  std::chrono::milliseconds pause{5};
  for (unsigned i = 1; i < failures && pause < std::chrono::seconds(1); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

std::expected<tcp::acceptor, std::string> openListener(asio::io_context& io, std::uint16_t port) {
  std::string where = "listen tcp 0.0.0.0:" + std::to_string(port);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  // Dual-stack first, so that IPv6 clients are served too.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), error);
  if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    error.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), error);
    if (error) return std::unexpected(where + ": socket: " + lowerFirst(error.message()));
  }
  reuseListenAddress(acceptor);
  acceptor.bind(endpoint, error);
  if (error) return std::unexpected(where + ": bind: " + lowerFirst(error.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(where + ": listen: " + lowerFirst(error.message()));
  return acceptor;
}

std::string serve(asio::io_context& io, tcp::acceptor& listener, const Router& router,
                  ConnectionLimits limits) {
  auto table = std::make_shared<ConnectionTable>(limits);
  auto events = std::make_shared<TableEvents>(io.get_executor(), limits.MaxConnections);
  // The hooks are this function's: sessions left behind may end when the
  // context goes, after the coroutines that wait on the timers, and must
  // then find no hook to call.
  struct Hooks {
    ConnectionTable& table;
    ~Hooks() {
      table.onRemoved = nullptr;
      table.onTimed = nullptr;
    }
  } hooks{*table};
  table->onRemoved = [&table = *table, &events = *events] {
    events.slotFree.cancel();
    events.closed.cancel();
    if (auto line = events.cap.left(table.size(), std::chrono::steady_clock::now())) log(*line);
  };
  table->onTimed = [&events = *events] { events.timed.cancel(); };
  std::string failure;
  asio::co_spawn(io, acceptLoop(listener, router, table, events),
                 [&](std::exception_ptr fault, std::string text) {
                   failure = fault ? std::string("accept loop ended by a fault") : text;
                   io.stop();
                 });
  asio::co_spawn(io, returnMemoryAfterBursts(table, events), asio::detached);
  asio::co_spawn(io, expireConnections(table, events), asio::detached);
  io.run();
  return failure;
}

}  // namespace cindra::service
