#pragma once
// The HTTP/1.1 server: a listener, keep-alive sessions on I/O threads and a
// worker pool for blocking handlers. Only plain types cross this header; Asio
// and Beast stay inside src/http/*.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http_types.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

class TlsServerConfig;

// What the server needs to know once a request's head has been read.
struct RequestPlan {
  // Largest body accepted. A larger one is not buffered: the request reaches
  // the service with an empty body and body_over_limit set, and the
  // connection is closed after the reply.
  std::size_t body_limit = 0;
  // Run the handler on the worker pool (file reads, helper runs, anything that
  // may block) instead of the I/O thread that read the request.
  bool blocking = true;
  // The reply when the head alone is refused (Host or origin checks): it is
  // sent instead of inviting the body with 100 Continue, the body is not
  // read and the connection closes if one was coming.
  std::optional<HttpResponse> refusal;
  // Of the blocking handlers, one whose work is a frame's decode and scoring
  // (CPU, not waits): it runs on the frame pool when the server has one.
  bool frame_work = false;
  // The line at its daemon the frame waits in, one number for it in the
  // process (0, or none given: no line), told from the whole request once its
  // body is read: the frame pool begins a bounded number of frames of one
  // line at once, so frames of another line do not wait behind them.
  std::function<std::size_t(const HttpRequest& request)> frame_daemon;
  // A frame's reply when it finds no core within the server's
  // frame_slot_wait: the routes' own busy answer (a plain 429 without one).
  std::optional<HttpResponse> slot_busy;
};

// The application side of the server; the router implements it. Both calls
// may come from several threads at once.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // Called with method, paths, query, headers and peer filled and no body.
  virtual RequestPlan plan(const HttpRequest& head) const = 0;
  // Answers the whole request. HEAD replies keep their headers (and the GET
  // body's length) and lose the body on the wire.
  virtual HttpResponse handle(HttpRequest request) const = 0;
};

// How long a frame waits for a core before it is answered busy: as long as
// it would wait for its decode room (sorvik_image::kFrameDecodeWait), the
// other wait a frame meets before its work.
inline constexpr std::chrono::milliseconds kFrameSlotWait{2'000};

struct HttpServerOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 binds a free port chosen by the system
  std::size_t io_threads = 1;
  // The pool of blocking handlers that mostly wait (files, processes, the
  // network), and how many frames of the frame pool compute at once (its
  // threads are as many more as worker_threads, for frames waiting on a
  // helper in a sorvik::WaitingScope); 0 frame threads: frame work runs on
  // the worker pool too.
  std::size_t worker_threads = 1;
  std::size_t frame_threads = 0;
  // How long a frame waits for one of those to be free before its plan's
  // slot_busy answers it; its handler does not run.
  std::chrono::milliseconds frame_slot_wait = kFrameSlotWait;
  std::size_t header_limit = 16 * 1024;  // larger heads are answered 431
  // From accepting a connection to the end of its first request head (a TLS
  // handshake included), so a client that connects and says nothing gives
  // its slot back soon.
  std::chrono::seconds first_request_timeout{10};
  std::chrono::seconds idle_timeout{120};     // waiting for a later request head
  std::chrono::seconds transfer_timeout{60};  // reading one body or writing one reply
  // Open connections at most. The newest one past it is closed as soon as it
  // is accepted, so idle clients cannot take the descriptors that files,
  // helper processes and outgoing requests need. Each listener sets its own.
  std::size_t max_connections = 512;
  // Open connections one peer address may hold at once, closed on accept
  // like those past max_connections, so one host cannot take every slot
  // of a LAN listener. 0: no such limit (loopback, where every peer is one
  // address).
  std::size_t max_connections_per_peer = 0;
};

// The per-peer limit of the listeners that face the local network.
inline constexpr std::size_t kLanConnectionsPerPeer = 8;

// The names the pools' threads carry (in /proc/<pid>/task/<tid>/comm).
inline constexpr const char* kWorkerThreadName = "http worker";
inline constexpr const char* kFrameWorkerThreadName = "frame worker";
inline constexpr const char* kIoThreadName = "http io";

// The frame pool's size for the CPUs the process may use (usable_cpu_count()):
// more frames computing at once than cores only share them, so the first
// reply of a burst comes later and none sooner.
std::size_t frame_threads_for(int usable_cpus);

class HttpServer {
 public:
  // Opens and binds the listener and starts its threads. The error is
  // the operating system's own (for example "Address already in use"),
  // without context; workers the system has no threads for fail it too.
  static Result<std::unique_ptr<HttpServer>> bind(HttpServerOptions options,
                                                  std::shared_ptr<const HttpService> service);
  // The same over TLS: each connection's handshake uses the configuration's
  // certificate as it is at that moment (defined in tls_server.cpp).
  static Result<std::unique_ptr<HttpServer>> bind_tls(HttpServerOptions options,
                                                      std::shared_ptr<const HttpService> service,
                                                      std::shared_ptr<const TlsServerConfig> tls);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops serving and joins every thread.
  ~HttpServer();

  std::uint16_t port() const;  // the port actually bound
  // Starts accepting on the I/O threads; returns at once.
  void start();
  // Blocks until stop() is called from another thread.
  void wait();
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  friend struct HttpServerAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik::lab
