#pragma once
// Private to src/http/: the HTTP/1.1 session loop over any Beast stream, so a
// TLS listener (or an in-memory stream) can instantiate it in its own
// translation unit. The transport under the stream provides set_deadline,
// suspend_deadline, peer_of, shutdown_send and close_transport, found by
// argument lookup.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/deadline_socket.hpp"
#include "http/http_server.hpp"
#include "http/web_socket_session.hpp"
#include "http/worker_pool.hpp"
#include "server/client_gone.hpp"
#include "sorvik_common/caller_gone.hpp"

namespace sorvik::lab::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Sessions suspended on a deferred reply, so that a server that stops never
// resumes one, and destroys them while its I/O contexts still exist.
class DeferredSessions {
 public:
  struct Pending {
    virtual ~Pending() = default;
    virtual void resume() = 0;  // posts the session back onto its executor
    virtual void drop() = 0;    // destroys it without resuming
  };

  // False once closed: the session is then dropped at once.
  bool add(const std::shared_ptr<Pending>& pending) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
    pending_.push_back(pending);
    return true;
  }
  void resume(Pending& pending) {
    std::lock_guard lock(mutex_);
    if (!closed_) pending.resume();
  }
  // After the I/O threads have stopped, before the contexts go.
  void close() {
    std::vector<std::shared_ptr<Pending>> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& weak : pending_)
        if (auto held = weak.lock()) left.push_back(std::move(held));
      pending_.clear();
    }
    for (auto& pending : left) pending->drop();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Pending>> pending_;
};

struct SessionContext {
  std::shared_ptr<const HttpService> service;
  WorkerPool* workers = nullptr;  // null: blocking handlers run on the session's thread
  HttpServerOptions options;
  std::shared_ptr<DeferredSessions> deferred_sessions;  // null: deferred replies wait in line
  // When the connection was accepted; the first request head is due
  // first_request_timeout after it.
  std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  WorkerPool* frame_workers = nullptr;  // null: frame work runs on `workers`
};

// What a listener runs over each accepted connection; the plain one runs
// run_http_session directly.
using SessionRunner = std::function<asio::awaitable<void>(DeadlineSocket, SessionContext)>;

// A listener whose connections run through `runner`.
Result<std::unique_ptr<HttpServer>> bind_http_server_with(
    HttpServerOptions options, std::shared_ptr<const HttpService> service, SessionRunner runner);

inline HttpResponse plain_reply(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// Method, paths and query from an origin-form target; false for any other form.
inline bool fill_target(HttpRequest& out, std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  out.raw_path = std::string(parsed->encoded_path());
  out.path = parsed->path();
  if (parsed->has_query()) {
    out.raw_query = std::string(parsed->encoded_query());
    for (auto param : parsed->params()) out.query[param.key] = param.has_value ? param.value : "";
  }
  return true;
}

inline HttpResponse call_service(const HttpService& service, HttpRequest request) {
  try {
    return service.handle(std::move(request));
  } catch (const std::exception& e) {
    return plain_reply(500, std::string("Internal error: ") + e.what());
  } catch (...) {
    return plain_reply(500, "Internal error");
  }
}

// A frame's handler, which its steps give up once its client has gone
// (sorvik::caller_gone); not called at all when the client went while the
// frame waited for a core. The reply then goes to nobody.
inline HttpResponse call_service_unless_gone(const HttpService& service, HttpRequest request) {
  ClientGoneSignal& client = *request.client_gone;
  const sorvik::CallerGoneScope caller(client);
  if (client.gone()) return plain_reply(429, std::string(sorvik::kCallerGoneMessage));
  return call_service(service, std::move(request));
}

inline void set_deadline(DeadlineSocket& tcp, std::chrono::steady_clock::duration timeout) {
  tcp.expires_after(timeout);
}

inline std::optional<PeerAddress> peer_of(DeadlineSocket& tcp) {
  beast::error_code ec;
  auto endpoint = tcp.socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return PeerAddress{endpoint.address().to_string(), endpoint.port()};
}

inline void shutdown_send(DeadlineSocket& tcp) {
  beast::error_code ec;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

inline void suspend_deadline(DeadlineSocket& tcp) {
  tcp.expires_never();
}

inline void close_transport(DeadlineSocket& tcp) {
  tcp.close();
}

inline void watch_for_peer_close(DeadlineSocket& tcp, std::function<void()> closed) {
  tcp.watch_for_close(std::move(closed));
}

inline void stop_watching_peer_close(DeadlineSocket& tcp) {
  tcp.stop_close_watch();
}

// Whether the peer has ended the connection (peer_has_ended), asked on any
// thread while the session holds the socket open (a ClientGoneSignal's probe).
inline std::function<bool()> peer_close_probe(DeadlineSocket& tcp) {
  return [fd = tcp.socket().native_handle()] { return peer_has_ended(fd); };
}

// A probe set for a scope: cleared as it ends, however the session leaves
// it, and so before the socket closes.
class ProbeWhileWorking {
 public:
  ProbeWhileWorking(ClientGoneSignal& client, std::function<bool()> probe) : client_(client) {
    client_.set_probe(std::move(probe));
  }
  ~ProbeWhileWorking() { client_.set_probe(nullptr); }
  ProbeWhileWorking(const ProbeWhileWorking&) = delete;
  ProbeWhileWorking& operator=(const ProbeWhileWorking&) = delete;

 private:
  ClientGoneSignal& client_;
};

// Suspends the session, holding no thread, until the deferred reply is ready
// or the client has gone (false). The request's client_gone is marked then,
// so that the wait itself can be given up.
template <class Transport>
asio::awaitable<bool> await_deferred_ready(DeferredReply& deferred, const SessionContext& ctx,
                                           Transport& raw,
                                           const std::shared_ptr<ClientGoneSignal>& client_gone) {
  using Executor = asio::any_io_executor;
  const Executor session_executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct Suspended final : DeferredSessions::Pending {
          Suspended(Handler h, Executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
          void resume() override {
            if (!handler) return;
            asio::post(executor, [h = std::move(*handler)]() mutable { std::move(h)(); });
            handler.reset();
          }
          void drop() override { handler.reset(); }
          std::optional<Handler> handler;
          Executor executor;
        };
        auto suspended = std::make_shared<Suspended>(std::move(handler), session_executor);
        if (!ctx.deferred_sessions->add(suspended)) return;
        deferred.wait(
            [suspended, sessions = ctx.deferred_sessions] { sessions->resume(*suspended); });
        // On the session's own thread, like the resumption it may cause.
        watch_for_peer_close(raw, [suspended, sessions = ctx.deferred_sessions, client_gone] {
          client_gone->mark_gone();
          sessions->resume(*suspended);
        });
      },
      asio::use_awaitable);
  stop_watching_peer_close(raw);
  co_return !client_gone->gone();
}

// The reply to a frame that found no slot in time, when its plan gives none.
inline constexpr std::string_view kSlotBusyText =
    "Too many frames are being computed at once. Wait briefly and retry.";

// Runs `work` on a worker and resumes the session on its own executor; the
// reply is `busy` instead when the worker had no slot for it in time. The
// result goes straight to the session's thread: co_spawn would first post it
// back through the pool's queue, where it waits until every handler queued
// before it has started.
template <class Work>
asio::awaitable<HttpResponse> on_workers(WorkerPool& workers, Work work,
                                         std::optional<HttpResponse> busy = std::nullopt,
                                         WorkerPool::Key key = CpuSlots::kNoKey,
                                         WorkerPool::GoneCheck gone = nullptr) {
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::exception_ptr, HttpResponse)>(
      // `busy` and `gone` go with the job as arguments: the initiation runs
      // once the caller awaits it, when this function's parameters may be gone.
      [pool = &workers, key](auto handler, Work job, std::optional<HttpResponse> busy_reply,
                      WorkerPool::GoneCheck gone_check) {
        auto session = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        pool->post(
            [handler = std::move(handler), job = std::move(job), session = std::move(session),
             busy = std::move(busy_reply)](WorkerPool::Start start) mutable {
              std::exception_ptr error;
              HttpResponse reply;
              try {
                if (start == WorkerPool::Start::run)
                  reply = job();
                else
                  reply = busy ? std::move(*busy) : plain_reply(429, std::string(kSlotBusyText));
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(session,
                         [handler = std::move(handler), error, reply = std::move(reply)]() mutable {
                           std::move(handler)(error, std::move(reply));
                         });
            },
            key, std::move(gone_check));
      },
      asio::use_awaitable, std::move(work), std::move(busy), std::move(gone));
}

template <class Stream>
auto& transport(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// The client went away or went quiet: there is no one to answer.
inline bool is_disconnect(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// The status a reply goes out with. A final reply cannot be 1xx (the client
// would wait for another or switch protocols) nor outside three digits: such a
// status is a handler fault and answers 500.
inline int wire_status(int status) {
  return status >= 200 && status <= 999 ? status : 500;
}

// 204 and 304 replies carry neither a body nor a Content-Length.
inline bool is_bodiless_status(int status) {
  return status == 204 || status == 304;
}

// The status line and header block of a reply, for a status from
// wire_status. Written here rather than by Beast's serializer, which costs
// more than the rest of a small reply: the head is one string and goes out
// with the body in one gathered write.
inline std::string reply_head(const HttpResponse& reply, int status, unsigned version,
                              bool keep_alive) {
  std::string head;
  head.reserve(160);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  auto unsafe = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  for (const auto& [name, value] : reply.headers.entries()) {
    // Framing is the server's own; a line break in a header would split the reply.
    if (beast::iequals(name, "content-length") || beast::iequals(name, "connection") ||
        beast::iequals(name, "transfer-encoding") || name.empty() || unsafe(name) || unsafe(value))
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // HEAD keeps the GET body's length.
  if (!is_bodiless_status(status)) {
    head += "Content-Length: ";
    head += std::to_string(reply.body.size());
    head += "\r\n";
  }
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, HttpResponse reply, unsigned version,
                                  bool is_head, bool keep_alive, const SessionContext& ctx) {
  const int status = wire_status(reply.status);
  const std::string head = reply_head(reply, status, version, keep_alive);
  const bool send_body = !is_head && !is_bodiless_status(status) && !reply.body.empty();
  const std::array<asio::const_buffer, 2> pieces = {
      asio::buffer(head), send_body ? asio::buffer(reply.body) : asio::const_buffer()};
  set_deadline(transport(stream), ctx.options.transfer_timeout);
  auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// After a refused body the client may still be sending: half-close and read
// what arrives for a moment so the reply is not lost to a connection reset.
template <class Stream>
asio::awaitable<void> drain_and_close(Stream& stream) {
  auto& raw = transport(stream);
  shutdown_send(raw);
  set_deadline(raw, std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch{};
  std::size_t drained = 0;
  while (drained < (64u << 20)) {
    auto [rec, n] =
        co_await raw.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  close_transport(raw);
}

// A body of known length (already checked against the route's limit) goes
// straight into storage reserved for its size: first what came with the
// head, then reads into a window that doubles as it fills. The window is
// grown (and zeroed) only when the data reaches its end, so a body that
// arrives in small pieces is not re-zeroed on every read, and a client that
// announces a large body and sends little costs little memory.
template <class Stream>
asio::awaitable<beast::error_code> read_sized_body(Stream& stream, beast::flat_buffer& buffer,
                                                   std::size_t length, std::string& body) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  body.reserve(length);
  const std::size_t early = std::min(buffer.size(), length);
  body.resize(early);
  asio::buffer_copy(asio::buffer(body.data(), early), buffer.data());
  buffer.consume(early);
  std::size_t have = early;
  while (have < length) {
    if (have == body.size()) body.resize(std::min(length, have + std::max(kFirstStep, have)));
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(body.data() + have, body.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      body.clear();
      co_return ec;
    }
    have += n;
  }
  body.resize(have);
  co_return beast::error_code{};
}

template <class Stream>
asio::awaitable<void> run_http_session(Stream stream, SessionContext ctx) {
  const std::optional<PeerAddress> peer = peer_of(transport(stream));

  // Bounded, so chunk extensions or trailers without a line end cannot grow
  // it past what one request head and a read window need.
  beast::flat_buffer buffer{ctx.options.header_limit + 64 * 1024};
  bool first_request = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(ctx.options.header_limit));
    parser.body_limit(boost::none);  // decided per route once the head is known
    if (first_request) {
      const auto left =
          ctx.accepted_at + ctx.options.first_request_timeout - std::chrono::steady_clock::now();
      set_deadline(transport(stream), std::max(left, std::chrono::steady_clock::duration::zero()));
      first_request = false;
    } else {
      set_deadline(transport(stream), ctx.options.idle_timeout);
    }
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await write_reply(stream, plain_reply(431, "Request header fields too large"), 11, false,
                             false, ctx);
      } else if (!is_disconnect(hec)) {
        co_await write_reply(stream, plain_reply(400, "Bad request"), 11, false, false, ctx);
      }
      break;
    }

    auto& head = parser.get();
    const unsigned version = head.version();
    if (head.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      // Framing the server cannot read: the bytes after the head would be
      // taken for the next request.
      co_await write_reply(stream, plain_reply(400, "Unsupported transfer coding"), version, false,
                           false, ctx);
      break;
    }
    const bool is_head = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();

    HttpRequest request;
    request.method = std::string(head.method_string());
    if (!fill_target(request, head.target())) {
      co_await write_reply(stream, plain_reply(400, "Invalid request target"), version, false,
                           false, ctx);
      break;
    }
    for (const auto& field : head)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.peer = peer;
    request.upgradable = version == 11 && !is_head && websocket_capable(transport(stream));
    const bool upgradable = request.upgradable;
    // Only a deferred reply's wait and a frame's work are watched, and only
    // with a pool to make them on.
    const bool watched = ctx.workers != nullptr && ctx.deferred_sessions != nullptr;
    if (watched) request.client_gone = std::make_shared<ClientGoneSignal>();
    const std::shared_ptr<ClientGoneSignal> client_gone = request.client_gone;
    RequestPlan plan = ctx.service->plan(request);

    std::optional<HttpResponse> reply = std::move(plan.refusal);
    bool body_left_unread = false;
    if (reply) {
      // Refused on the head alone: the body is neither invited nor read.
      body_left_unread = !parser.is_done();
    } else if (auto length = parser.content_length(); length && *length > plan.body_limit) {
      request.body_over_limit = true;
      body_left_unread = true;
    } else {
      parser.body_limit(plan.body_limit);
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
        set_deadline(transport(stream), ctx.options.transfer_timeout);
        auto [cec, cn] =
            co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        if (cec) break;
      }
      set_deadline(transport(stream), ctx.options.transfer_timeout);
      beast::error_code bec;
      if (parser.is_done()) {
        // No body, or an empty one.
      } else if (length) {
        bec = co_await read_sized_body(stream, buffer, static_cast<std::size_t>(*length),
                                       request.body);
      } else {
        // Chunked: Beast reads as far as the buffer has room, so give it all
        // of its room for the body's reads, and take it back afterwards.
        buffer.reserve(buffer.max_size());
        auto [ec, n] =
            co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        bec = ec;
        if (!bec) request.body = std::move(parser.get().body());
        buffer.shrink_to_fit();
      }
      if (bec == bhttp::error::body_limit) {
        request.body_over_limit = true;
        body_left_unread = true;
      } else if (bec) {
        // A broken chunk size or extension is answered like a broken head.
        if (!is_disconnect(bec) && bec != bhttp::error::partial_message) {
          co_await write_reply(stream, plain_reply(400, "Bad request"), version, is_head, false,
                               ctx);
          co_await drain_and_close(stream);
        }
        break;
      }
    }
    if (body_left_unread) keep_alive = false;

    // The handler's time (and its wait for a worker) is not the client's:
    // write_reply sets the next deadline.
    suspend_deadline(transport(stream));
    if (!reply && plan.blocking && ctx.workers != nullptr) {
      // Frames that compute never wait behind handlers that wait, nor take
      // more cores than the frame pool has.
      WorkerPool& pool =
          plan.frame_work && ctx.frame_workers != nullptr ? *ctx.frame_workers : *ctx.workers;
      const bool frame_watched = plan.frame_work && watched;
      // The work asks the socket itself whether its client has gone, so a
      // missed or stray wake-up can neither hide nor fake the client's end.
      std::optional<ProbeWhileWorking> probe;
      WorkerPool::GoneCheck gone;
      if (frame_watched) {
        probe.emplace(*client_gone, peer_close_probe(transport(stream)));
        // Gone already (its close came with its request): nothing is computed.
        if (client_gone->gone()) break;
        gone = [client_gone] { return client_gone->looks_gone(); };
      }
      const WorkerPool::Key line = plan.frame_daemon ? plan.frame_daemon(request) : 0;
      reply = co_await on_workers(
          pool,
          [&] {
            return frame_watched ? call_service_unless_gone(*ctx.service, std::move(request))
                                 : call_service(*ctx.service, std::move(request));
          },
          std::move(plan.slot_busy), line, std::move(gone));
      // Nobody to answer.
      if (frame_watched && client_gone->gone()) break;
    } else if (!reply) {
      reply = call_service(*ctx.service, std::move(request));
    }
    if (reply->deferred && watched) {
      const std::shared_ptr<DeferredReply> deferred = reply->deferred;
      // Nobody to answer: the reply is not made.
      if (!co_await await_deferred_ready(*deferred, ctx, transport(stream), client_gone)) break;
      HttpResponse made = co_await on_workers(*ctx.workers, [&] {
        try {
          return deferred->make();
        } catch (const std::exception& e) {
          return plain_reply(500, std::string("Internal error: ") + e.what());
        }
      });
      reply = merge_deferred_reply(*reply, std::move(made));
    } else if (reply->deferred) {
      reply = resolve_deferred_reply(std::move(*reply));
    }

    if (reply->status == 101 && reply->upgrade && upgradable && !body_left_unread) {
      // The connection is the WebSocket's from here on; it still counts
      // against the listener's connection cap until it ends.
      co_await run_websocket_session(std::move(stream), parser.release(), std::move(reply->upgrade),
                                     buffer.size() != 0, ctx.options.transfer_timeout);
      co_return;
    }
    if (!co_await write_reply(stream, std::move(*reply), version, is_head, keep_alive, ctx)) break;
    if (!keep_alive) {
      if (body_left_unread) {
        co_await drain_and_close(stream);
      } else {
        shutdown_send(transport(stream));
      }
      break;
    }
  }
  close_transport(transport(stream));
}

}  // namespace sorvik::lab::http_detail
