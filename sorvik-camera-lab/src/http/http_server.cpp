// The plain-TCP HTTP/1.1 listener.
#include "http/http_server.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/http_session.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik::lab {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

Error os_error(const boost::system::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// A session that ended by an exception closed its connection without a reply.
void log_session_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "http session ended: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "http session ended by an unknown exception\n";
  }
}

using IoContexts = std::vector<std::unique_ptr<asio::io_context>>;

// Connections open per peer address. Taken on the accepting thread, given
// back on the session's own.
class PeerSlots {
 public:
  // Takes a slot for `peer`; false, taking none, when it holds `limit`.
  bool take(const asio::ip::address& peer, std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::size_t& held = open_[peer];
    if (held >= limit) return false;
    ++held;
    return true;
  }
  void give_back(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> open_;
};

// Connections are dealt to the I/O threads in turn. Each thread runs its own
// io_context, so a session needs no strand and no thread touches another's
// scheduler, timers or work count while serving.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const IoContexts& contexts,
                                  http_detail::SessionContext ctx,
                                  std::atomic<std::size_t>& open_sessions, PeerSlots& peer_slots,
                                  const http_detail::SessionRunner& runner) {
  const std::size_t per_peer = ctx.options.max_connections_per_peer;
  std::size_t next = 0;
  for (;;) {
    asio::io_context& target = *contexts[next];
    next = (next + 1) % contexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code opt_ec;
    std::optional<asio::ip::address> peer;
    if (per_peer != 0) {
      auto endpoint = socket.remote_endpoint(opt_ec);
      if (!opt_ec) peer = endpoint.address();
    }
    // Accepted only to be closed: the client learns at once instead of
    // waiting in the backlog.
    if (open_sessions.load() >= ctx.options.max_connections ||
        (per_peer != 0 && (!peer || !peer_slots.take(*peer, per_peer)))) {
      socket.close(opt_ec);
      continue;
    }
    ++open_sessions;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto executor = socket.get_executor();
    http_detail::DeadlineSocket connection(std::move(socket));
    http_detail::SessionContext session_ctx = ctx;
    session_ctx.accepted_at = std::chrono::steady_clock::now();
    asio::co_spawn(
        executor,
        runner ? runner(std::move(connection), std::move(session_ctx))
               : http_detail::run_http_session(std::move(connection), std::move(session_ctx)),
        [&open_sessions, &peer_slots, peer](const std::exception_ptr& error) {
          --open_sessions;
          if (peer) peer_slots.give_back(*peer);
          if (error) log_session_failure(error);
        });
  }
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts)
      : options(std::move(opts)),
        contexts(make_contexts(options.io_threads)),
        accept_context(1),
        acceptor(accept_context) {
    // A context without a connection yet must keep running until stop().
    for (auto& context : contexts) keep_running.push_back(asio::make_work_guard(*context));
    keep_running.push_back(asio::make_work_guard(accept_context));
  }

  // Every thread is started here, at bind, where a thread the system cannot
  // give fails the bind and those started are joined: start() cannot fail.
  Status start_threads() {
    auto accepting = start_thread(kIoThreadName, [this] { accept_context.run(); });
    if (!accepting) return fail(std::move(accepting.error()).context("start the accept thread"));
    threads.push_back(std::move(*accepting));
    for (auto& context : contexts) {
      asio::io_context* ioc = context.get();
      auto io = start_thread(kIoThreadName, [ioc] { ioc->run(); });
      if (!io) return fail(std::move(io.error()).context("start an I/O thread"));
      threads.push_back(std::move(*io));
    }
    return {};
  }

  static IoContexts make_contexts(std::size_t count) {
    IoContexts out;
    // A hint of 1: each context is run by exactly one thread.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
      out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  HttpServerOptions options;
  std::shared_ptr<const HttpService> service;
  std::atomic<std::size_t> open_sessions{0};  // outlives the sessions in the contexts
  PeerSlots peer_slots;                       // likewise
  IoContexts contexts;
  // Set once bound; frame_workers stays null without frame threads.
  std::unique_ptr<http_detail::WorkerPool> workers;
  std::unique_ptr<http_detail::WorkerPool> frame_workers;
  // Accepting has a thread of its own, so a handler busy on one I/O thread
  // cannot hold back new connections meant for the others.
  asio::io_context accept_context;
  tcp::acceptor acceptor;
  // After every context it guards, so that it goes before them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  std::mutex join_mutex;
  std::uint16_t bound_port = 0;
  http_detail::SessionRunner runner;  // empty: plain HTTP
  std::shared_ptr<http_detail::DeferredSessions> deferred_sessions =
      std::make_shared<http_detail::DeferredSessions>();
};

struct HttpServerAccess {
  static Result<std::unique_ptr<HttpServer>> bind(HttpServerOptions options,
                                                  std::shared_ptr<const HttpService> service,
                                                  http_detail::SessionRunner runner);
};

Result<std::unique_ptr<HttpServer>> http_detail::bind_http_server_with(
    HttpServerOptions options, std::shared_ptr<const HttpService> service,
    http_detail::SessionRunner runner) {
  return HttpServerAccess::bind(std::move(options), std::move(service), std::move(runner));
}

std::size_t frame_threads_for(int usable_cpus) {
  return static_cast<std::size_t>(std::max(usable_cpus, 1));
}

namespace {

// One set of CPU slots for every frame pool of the same limit in the process
// (the desk's, the LAN fleet's and the pairing listener's), so that together
// they compute no more frames at once than the CPUs.
std::shared_ptr<http_detail::CpuSlots> frame_slots_for(std::size_t limit) {
  static std::mutex mutex;
  static std::vector<std::weak_ptr<http_detail::CpuSlots>> shared;
  std::lock_guard lock(mutex);
  std::erase_if(shared, [](const auto& slots) { return slots.expired(); });
  for (const auto& weak : shared)
    if (auto slots = weak.lock(); slots && slots->limit() == limit) return slots;
  auto slots = std::make_shared<http_detail::CpuSlots>(limit);
  shared.push_back(slots);
  return slots;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(HttpServerOptions options,
                                                     std::shared_ptr<const HttpService> service) {
  return HttpServerAccess::bind(std::move(options), std::move(service), {});
}

Result<std::unique_ptr<HttpServer>> HttpServerAccess::bind(
    HttpServerOptions options, std::shared_ptr<const HttpService> service,
    http_detail::SessionRunner runner) {
  using Impl = HttpServer::Impl;
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->service = std::move(service);
  impl->runner = std::move(runner);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl->options.bind_address, ec);
  if (ec) return fail(os_error(ec));
  tcp::endpoint endpoint(address, impl->options.port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error(ec));
  impl->bound_port = acceptor.local_endpoint(ec).port();
  auto workers = http_detail::WorkerPool::start(
      std::max<std::size_t>(impl->options.worker_threads, 1), kWorkerThreadName);
  if (!workers) return fail(std::move(workers.error()).context("start the handlers' workers"));
  impl->workers = std::move(*workers);
  if (impl->options.frame_threads != 0) {
    // A frame that waits for a helper lends its core: threads for as many
    // frames waiting as the waiting handlers' pool has, beside those computing.
    auto frame_workers = http_detail::WorkerPool::start(
        impl->options.frame_threads + std::max<std::size_t>(impl->options.worker_threads, 1),
        kFrameWorkerThreadName, frame_slots_for(impl->options.frame_threads),
        impl->options.frame_slot_wait);
    if (!frame_workers)
      return fail(std::move(frame_workers.error()).context("start the frame handlers' workers"));
    impl->frame_workers = std::move(*frame_workers);
  }
  auto server = std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  // A server whose threads did not all start stops and joins those that did as it goes.
  if (auto started = server->impl_->start_threads(); !started)
    return fail(std::move(started.error()));
  return server;
}

HttpServer::~HttpServer() {
  stop();
  wait();
  // Sessions still waiting for a deferred reply end here, with their contexts.
  impl_->deferred_sessions->close();
}

std::uint16_t HttpServer::port() const {
  return impl_->bound_port;
}

void HttpServer::start() {
  http_detail::SessionContext ctx{impl_->service, impl_->workers.get(), impl_->options,
                                  impl_->deferred_sessions};
  ctx.frame_workers = impl_->frame_workers.get();
  asio::co_spawn(impl_->accept_context,
                 accept_loop(impl_->acceptor, impl_->contexts, std::move(ctx), impl_->open_sessions,
                             impl_->peer_slots, impl_->runner),
                 asio::detached);
}

void HttpServer::wait() {
  std::lock_guard lock(impl_->join_mutex);
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

void HttpServer::stop() {
  impl_->accept_context.stop();
  for (auto& context : impl_->contexts) context->stop();
  impl_->workers->stop();
  if (impl_->frame_workers) impl_->frame_workers->stop();
}

}  // namespace sorvik::lab
