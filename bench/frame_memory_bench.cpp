// What frames cost the engine in memory, and what it keeps of it:
//
// - claims: 16 requests at once to analyze-local with the helper on, each a
//   160 × 120 JPEG whose frame header claims 6324 × 6324 (just under the
//   40-megapixel cap). The engine's resident set plus that of every process
//   below it (the helpers) is sampled every 2 ms from idle to the last
//   reply: the peak above idle, and each side's own peak rise.
// - frames: a fresh engine gets 32 different 1920 × 1080 camera-like frames
//   one at a time, each posted to analyze-local (local side only) and then
//   to hand-track (two scripted hands, so its frame is decoded); its
//   resident set at start, at the end, and 3 s after the frames stopped.
// - soak: a fresh engine gets 1,200 distinct 1280 × 720 camera-like frames
//   from two clients at once, each frame posted to hand-track and then to
//   analyze-local (local side only), as the page posts them; its resident
//   set at start, at the end, and 3 s and 6 s after the frames stopped.
//
// - daemon: a hand daemon on the --streams wire (the real helper) gets 200
//   stills of 200 sizes from 320 × 240 to 1920 × 1080, then a stream of 200
//   distinct 1280 × 720 frames: its PSS warm (one still), at the peak and at
//   the end of each, and 10 s after each. --helper=PATH names another helper
//   to run after this build's.
// - burst: an engine with the real helper gets six clients for BURST_SECONDS
//   (default 60) on hand-track, analyze-local (both sides), the USB side
//   camera, phone frames and presence frames, of mixed sizes from 320 × 240
//   to 1920 × 1080, then nothing: the engine's resident size and its
//   helpers' PSS warm (one call of each route), at the peak, and 10 s and
//   60 s after. Another engine named with --engine runs with the helper in
//   its folder.
// - large: 1280 × 720 frames stream at 30 a second (hand-track, then
//   analyze-local) while one real 6320 × 6320 progressive 4:4:4 JPEG (40
//   megapixels) is posted to hand-track, whose hand scoring decodes it
//   whole: the engine's peak resident set above idle, and the replies.
//
//   frame_memory_bench [claims|frames|soak|large|both|daemon|burst] [claims at once]
//                      [--engine=PATH ...] [--helper=PATH ...]
//
// Each engine named with --engine runs after this build's, case by case, so
// a base and a new build compare in one run. HELPER names the real helper
// for the claims (default: this build's), FAKE_HELPER the scripted fake for
// the frames. LOCAL_CV=0 leaves the local side out of the claims, to see
// the helpers' share alone. GLIBC_TUNABLES, when set, is passed on to the engine (to try
// allocator settings on a build as it is).

#include <dirent.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine_args.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/overhead_frames.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = sorvik_cv_testkit;
using Clock = std::chrono::steady_clock;
using sorvik::Json;
using sorvik::lab::testing::EngineProcess;
using sorvik::lab::testing::HttpCall;
using sorvik::lab::testing::HttpConnection;
using namespace std::chrono_literals;

constexpr int kDefaultClaims = 16;
constexpr int kFrames = 32;
const long kPageKib = ::sysconf(_SC_PAGESIZE) / 1024;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Resident KiB of one process, 0 once it is gone.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * kPageKib;
}

// Every process below `pid`, through its threads' children.
void descendants(pid_t pid, std::vector<pid_t>& out) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    for (pid_t child; in >> child;) {
      out.push_back(child);
      descendants(child, out);
    }
  }
  ::closedir(dir);
}

struct Sample {
  long engine_kib = 0;
  long helpers_kib = 0;
};

Sample sample(pid_t engine) {
  Sample s{.engine_kib = rss_kib(engine)};
  std::vector<pid_t> below;
  descendants(engine, below);
  for (pid_t p : below) s.helpers_kib += rss_kib(p);
  return s;
}

std::unique_ptr<EngineProcess> start_engine(const fs::path& binary,
                                            std::vector<std::pair<std::string, std::string>> env) {
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
    env.emplace_back("GLIBC_TUNABLES", tunables);
  auto started = EngineProcess::start({.env = std::move(env), .binary = binary});
  if (!started) {
    std::cerr << "engine did not start: " << started.error().chain() << '\n';
    return nullptr;
  }
  // The start-up self-tests run frames of their own: wait them out.
  const auto deadline = Clock::now() + 120s;
  while ((*started)->stdout_text().find("Self-Tests:") == std::string::npos &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);
  return std::move(*started);
}

std::string label_of(const fs::path& binary) {
  return binary.empty() ? "this build" : binary.string();
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// A 160 × 120 textured JPEG whose SOF0 says 6324 × 6324.
std::vector<std::uint8_t> large_claim() {
  kit::RgbaImage small{160, 120, std::vector<std::uint8_t>(160 * 120 * 4)};
  for (std::size_t i = 0; i < small.pixels.size(); ++i)
    small.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto jpeg = sorvik_image::encode_jpeg(small.bytes(), small.width, small.height,
                                        sorvik_image::PixelLayout::rgba, 90)
                  .value_or(std::vector<std::uint8_t>{});
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 6324 >> 8;
      jpeg[i + 6] = 6324 & 0xFF;
      jpeg[i + 7] = 6324 >> 8;
      jpeg[i + 8] = 6324 & 0xFF;
      break;
    }
  }
  return jpeg;
}

std::string analyze_body(const std::vector<std::uint8_t>& jpeg, bool helper, bool local = true) {
  return sorvik::dump_json(
      Json{{"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(jpeg)},
           {"runAppleVision", helper},
           {"runLocalCv", local}});
}

void run_claims(const fs::path& binary, int claims) {
  const std::string helper = env_or("HELPER", SORVIK_REAL_HELPER_BINARY);
  auto engine = start_engine(binary, {{"SORVIK_APPLE_VISION_BIN", helper}});
  if (!engine) return;
  const pid_t pid = engine->pid();
  const bool local = env_or("LOCAL_CV", "1") != "0";
  const std::string body = analyze_body(large_claim(), true, local);
  const Sample idle = sample(pid);

  std::atomic<bool> done{false};
  Sample peak = idle;
  long peak_total = idle.engine_kib + idle.helpers_kib;
  std::thread sampler([&] {
    while (!done.load()) {
      const Sample s = sample(pid);
      peak.engine_kib = std::max(peak.engine_kib, s.engine_kib);
      peak.helpers_kib = std::max(peak.helpers_kib, s.helpers_kib);
      peak_total = std::max(peak_total, s.engine_kib + s.helpers_kib);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<int> statuses(static_cast<std::size_t>(claims), 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> posts;
    for (int i = 0; i < claims; ++i)
      posts.emplace_back([&, i] {
        auto connection = HttpConnection::open(engine->port(), 120s);
        if (!connection) return;
        HttpCall call{.method = "POST", .target = "/api/sorvik/analyze-local"};
        call.headers = {{"Content-Type", "application/json"}};
        call.body = body;
        if (auto reply = connection->send(call))
          statuses[static_cast<std::size_t>(i)] = reply->status;
      });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  std::map<int, int> by_status;
  for (int s : statuses) ++by_status[s];
  std::printf(
      "claims  %2d %s  %-40s idle %7.1f MiB  peak rise %7.1f MiB (engine %7.1f, helpers %7.1f)  "
      "%.1f s  replies",
      claims, local ? "both sides" : "helper only", label_of(binary).c_str(),
      mib(idle.engine_kib + idle.helpers_kib), mib(peak_total - idle.engine_kib - idle.helpers_kib),
      mib(peak.engine_kib - idle.engine_kib), mib(peak.helpers_kib - idle.helpers_kib), seconds);
  for (auto [status, count] : by_status) std::printf(" %d×%d", count, status);
  std::printf("\n");
}

const std::vector<std::vector<std::uint8_t>>& hd_frames() {
  static const auto out = [] {
    std::vector<std::vector<std::uint8_t>> jpegs;
    const kit::PageImage page = kit::render_a5_sheet({});
    for (std::uint32_t seed = 1; jpegs.size() < kFrames; ++seed) {
      kit::RgbaImage frame = kit::project_page(page, kit::view_homography({}), 1920, 1080);
      kit::add_gaussian_noise(frame, 4.0, seed);
      jpegs.push_back(sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                                sorvik_image::PixelLayout::rgba, 90)
                          .value_or(std::vector<std::uint8_t>{}));
    }
    return jpegs;
  }();
  return out;
}

// An engine whose helper is the scripted fake, finding two hands in any frame.
std::unique_ptr<EngineProcess> start_fake_engine(const fs::path& binary,
                                                 const sorvik::lab::testing::TempDir& dir) {
  const fs::path script = dir.path() / "script.json";
  sorvik::lab::testing::write_test_file(
      script,
      sorvik::dump_json(Json{{"handDaemon", Json::array({sorvik::lab::testing::hand_daemon_reply(
                                                sorvik::lab::testing::two_raw_hands())})}}));
  return start_engine(
      binary, {{"SORVIK_APPLE_VISION_BIN", env_or("FAKE_HELPER", SORVIK_FAKE_HELPER_BINARY)},
               {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}});
}

// One frame to analyze-local (local side only) and to hand-track, in
// `hand_first` order; whether both answered in full.
bool post_frame(HttpConnection& connection, const std::vector<std::uint8_t>& jpeg,
                bool hand_first) {
  HttpCall analyze{.method = "POST", .target = "/api/sorvik/analyze-local"};
  analyze.headers = {{"Content-Type", "application/json"}};
  analyze.body = analyze_body(jpeg, false);
  HttpCall hand{.method = "POST", .target = "/api/sorvik/hand-track?roi=leafmark"};
  hand.headers = {{"Content-Type", "image/jpeg"}};
  hand.body.assign(jpeg.begin(), jpeg.end());
  auto first = connection.send(hand_first ? hand : analyze);
  auto second = connection.send(hand_first ? analyze : hand);
  auto& hands = hand_first ? first : second;
  auto& analysis = hand_first ? second : first;
  return analysis && hands && analysis->status == 200 && hands->status == 200 &&
         hands->body.find("\"chirality\"") != std::string::npos;
}

void run_frames(const fs::path& binary) {
  sorvik::lab::testing::TempDir dir("frame-memory-bench");
  auto engine = start_fake_engine(binary, dir);
  if (!engine) return;
  const pid_t pid = engine->pid();
  const long start_kib = rss_kib(pid);
  auto connection = HttpConnection::open(engine->port(), 60s);
  if (!connection) return;
  int failed = 0;
  for (const auto& jpeg : hd_frames())
    if (!post_frame(*connection, jpeg, false)) ++failed;
  const long end_kib = rss_kib(pid);
  std::this_thread::sleep_for(3s);
  const long after_kib = rss_kib(pid);
  std::printf(
      "frames  %-40s start %6.1f MiB  at the end %6.1f MiB  3 s later %6.1f MiB "
      "(start + %.1f)%s\n",
      label_of(binary).c_str(), mib(start_kib), mib(end_kib), mib(after_kib),
      mib(after_kib - start_kib), failed ? "  SOME REPLIES FAILED" : "");
}

constexpr int kSoakFrames = 1200;

const std::vector<std::vector<std::uint8_t>>& soak_frames() {
  static const auto out = [] {
    std::vector<std::vector<std::uint8_t>> jpegs(kSoakFrames);
    const kit::PageImage page = kit::render_a5_sheet({});
    const kit::RgbaImage clean = kit::project_page(page, kit::view_homography({}), 1280, 720);
    std::atomic<int> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < kSoakFrames;) {
          kit::RgbaImage frame = clean;
          kit::add_gaussian_noise(frame, 4.0, 1000u + static_cast<std::uint32_t>(i));
          jpegs[static_cast<std::size_t>(i)] =
              sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                        sorvik_image::PixelLayout::rgba, 90)
                  .value_or(std::vector<std::uint8_t>{});
        }
      });
    return jpegs;
  }();
  return out;
}

void run_soak(const fs::path& binary) {
  sorvik::lab::testing::TempDir dir("frame-memory-soak");
  auto engine = start_fake_engine(binary, dir);
  if (!engine) return;
  const pid_t pid = engine->pid();
  const long start_kib = rss_kib(pid);
  std::atomic<int> next{0}, failed{0};
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&] {
        auto connection = HttpConnection::open(engine->port(), 60s);
        if (!connection) {
          ++failed;
          return;
        }
        for (int i; (i = next++) < kSoakFrames;) {
          if (!post_frame(*connection, soak_frames()[static_cast<std::size_t>(i)], true)) ++failed;
        }
      });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const long end_kib = rss_kib(pid);
  std::this_thread::sleep_for(3s);
  const long after3_kib = rss_kib(pid);
  std::this_thread::sleep_for(3s);
  const long after6_kib = rss_kib(pid);
  std::printf(
      "soak    %-40s start %6.1f MiB  at the end %6.1f MiB  3 s later %6.1f MiB  6 s later %6.1f "
      "MiB (start + %.1f)  %.1f s%s\n",
      label_of(binary).c_str(), mib(start_kib), mib(end_kib), mib(after3_kib), mib(after6_kib),
      mib(after6_kib - start_kib), seconds, failed ? "  SOME REPLIES FAILED" : "");
}

// A "Name:   1234 kB" field of /proc/<pid>/smaps_rollup in KiB, 0 once the
// process is gone.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string name; in >> name;) {
    long kib = 0;
    if (name == "Pss:" && in >> kib) return kib;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Samples `read` every 50 ms while it lives; `peak` the highest reading.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<long()> read) : read_(std::move(read)) {
    peak_ = read_();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const long now = read_();
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  long peak() const { return peak_.load(); }

 private:
  std::function<long()> read_;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// A camera-like frame of `width` × `height`: the sheet from above with the
// hand photo laid over its middle (cropped to fit), sensor noise, as JPEG.
std::vector<std::uint8_t> hand_frame_jpeg(int width, int height, std::uint32_t seed,
                                          int quality = 85) {
  static const kit::PageImage page = kit::render_a5_sheet({});
  static const sorvik_image::RgbImage hand = [] {
    std::ifstream in(fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "handSrc.jpg",
                     std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    return sorvik_image::decode_rgb(bytes).value_or(sorvik_image::RgbImage{});
  }();
  kit::RgbaImage frame =
      kit::project_page(page, kit::view_homography({}), width, height, kit::kDesk, 1);
  const int left = std::max(0, (width - hand.width) / 2);
  const int top = std::max(0, (height - hand.height) / 2);
  for (int y = 0; y < std::min(hand.height, height); ++y)
    for (int x = 0; x < std::min(hand.width, width); ++x) {
      const auto from = (static_cast<std::size_t>(y) * hand.width + x) * 3;
      const auto to = (static_cast<std::size_t>(y + top) * width + x + left) * 4;
      for (int c = 0; c < 3; ++c) frame.pixels[to + c] = hand.pixels[from + c];
    }
  kit::add_gaussian_noise(frame, 4.0, seed);
  return sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                   sorvik_image::PixelLayout::rgba, quality)
      .value_or(std::vector<std::uint8_t>{});
}

struct Size {
  int width;
  int height;
};

// `count` sizes spread from 320 × 240 to 1920 × 1080, even on both sides.
std::vector<Size> mixed_sizes(int count) {
  std::vector<Size> out;
  for (int i = 0; i < count; ++i) {
    const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0;
    out.push_back(
        {(320 + static_cast<int>(t * 1600)) & ~1, (240 + static_cast<int>(t * 840)) & ~1});
  }
  return out;
}

// JPEGs of the given sizes (the seed from the index), made on four threads.
std::vector<std::vector<std::uint8_t>> frames_of(const std::vector<Size>& sizes,
                                                 std::uint32_t seed) {
  std::vector<std::vector<std::uint8_t>> out(sizes.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < sizes.size();)
          out[i] = hand_frame_jpeg(sizes[i].width, sizes[i].height,
                                   seed + static_cast<std::uint32_t>(i));
      });
  }
  return out;
}

constexpr int kDaemonFrames = 200;

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void run_daemon(const std::string& helper) {
  static const auto stills = frames_of(mixed_sizes(kDaemonFrames), 1);
  static const auto stream = frames_of(std::vector<Size>(kDaemonFrames, {1280, 720}), 5000);
  auto child = sorvik::ChildProcess::spawn({.program = helper,
                                            .args = {"--hand-daemon", "--streams"},
                                            .env = sorvik::inherited_environment()});
  if (!child) {
    std::cerr << "helper did not start: " << child.error().chain() << '\n';
    return;
  }
  int failed = 0;
  auto post = [&](std::uint32_t id, const std::vector<std::uint8_t>& jpeg) {
    std::string wire;
    append_u32(wire, id);
    append_u32(wire, static_cast<std::uint32_t>(jpeg.size()));
    wire.append(jpeg.begin(), jpeg.end());
    const auto deadline = Clock::now() + 120s;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    if (child->write_all(bytes, deadline).outcome != sorvik::WriteOutcome::written ||
        child->read_line(deadline, 1 << 20).line.find("\"ok\":true") == std::string::npos)
      ++failed;
  };
  const pid_t pid = child->pid();
  post(0, stills[kDaemonFrames / 2]);
  const long warm = pss_kib(pid);
  auto run = [&](const char* what, std::uint32_t id, const auto& frames) {
    long peak = 0, end = 0;
    {
      PeakSampler sampler([pid] { return pss_kib(pid); });
      for (const auto& jpeg : frames) post(id, jpeg);
      end = pss_kib(pid);
      peak = std::max(sampler.peak(), end);
    }
    std::this_thread::sleep_for(10s);
    const long idle = pss_kib(pid);
    std::printf(
        "daemon  %-40s %-22s warm %6.1f  peak %6.1f  end %6.1f  10 s later %6.1f MiB PSS%s\n",
        helper.c_str(), what, mib(warm), mib(peak), mib(end), mib(idle),
        failed ? "  SOME FRAMES FAILED" : "");
  };
  run("200 stills, 200 sizes", 0, stills);
  run("stream 200 × 1280x720", 1, stream);
  child->close_stdin();
  (void)child->wait_for_exit(Clock::now() + 10s);
}

// The sum of the PSS of every process below the engine (its helpers).
long helpers_pss_kib(pid_t engine) {
  std::vector<pid_t> below;
  descendants(engine, below);
  long total = 0;
  for (pid_t p : below) total += pss_kib(p);
  return total;
}

struct Route {
  const char* name;
  std::function<HttpCall(const std::vector<std::uint8_t>&)> call;
  std::size_t max_bytes = std::size_t{4} << 20;
};

HttpCall jpeg_post(std::string target, const std::vector<std::uint8_t>& jpeg) {
  HttpCall call{.method = "POST", .target = std::move(target)};
  call.headers = {{"Content-Type", "image/jpeg"}};
  call.body.assign(jpeg.begin(), jpeg.end());
  return call;
}

HttpCall json_post(std::string target, const Json& body) {
  HttpCall call{.method = "POST", .target = std::move(target)};
  call.headers = {{"Content-Type", "application/json"}};
  call.body = sorvik::dump_json(body);
  return call;
}

const std::vector<Route>& burst_routes() {
  static const std::vector<Route> routes = {
      {"hand-track",
       [](const auto& jpeg) { return jpeg_post("/api/sorvik/hand-track?roi=leafmark", jpeg); }},
      {"analyze-local",
       [](const auto& jpeg) {
         HttpCall call = jpeg_post("/api/sorvik/analyze-local", {});
         call.headers = {{"Content-Type", "application/json"}};
         call.body = analyze_body(jpeg, true);
         return call;
       }},
      {"side-cam usb",
       [](const auto& jpeg) { return jpeg_post("/api/sorvik/side-cam/usb-frame", jpeg); },
       512 << 10},
      {"phone frame",
       [](const auto& jpeg) { return jpeg_post("/api/sorvik/phone/frame?room=bench-phone", jpeg); },
       4'000'000},
      {"presence",
       [](const auto& jpeg) {
         return json_post(
             "/api/sorvik/intelligence/frame",
             Json{{"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(jpeg)}});
       }},
  };
  return routes;
}

void run_burst(const fs::path& binary) {
  static const auto frames = frames_of(mixed_sizes(48), 9000);
  const int seconds = std::max(1, std::atoi(env_or("BURST_SECONDS", "60").c_str()));
  // Another build's engine runs with the helper beside it, when there is one.
  std::string helper = env_or("HELPER", SORVIK_REAL_HELPER_BINARY);
  if (const fs::path beside = binary.parent_path() / "kavrano-apple-vision";
      !binary.empty() && fs::exists(beside))
    helper = beside.string();
  auto engine = start_engine(binary, {{"SORVIK_APPLE_VISION_BIN", helper}});
  if (!engine) return;
  const pid_t pid = engine->pid();
  const auto& routes = burst_routes();
  // Frames each route takes: a side camera's frames stay under its cap.
  auto fits = [&](const Route& route, std::size_t i) {
    return frames[i % frames.size()].size() <= route.max_bytes;
  };
  std::vector<std::map<int, int>> statuses(routes.size());
  std::mutex statuses_mutex;
  auto send = [&](HttpConnection& connection, std::size_t r, std::size_t i) {
    auto reply = connection.send(routes[r].call(frames[i % frames.size()]));
    std::lock_guard lock(statuses_mutex);
    ++statuses[r][reply ? reply->status : 0];
  };
  {
    auto connection = HttpConnection::open(engine->port(), 120s);
    if (!connection) return;
    for (std::size_t r = 0; r < routes.size(); ++r)
      for (std::size_t i = frames.size() / 2;; ++i)
        if (fits(routes[r], i)) {
          send(*connection, r, i);
          break;
        }
  }
  std::this_thread::sleep_for(2s);
  const Sample warm{.engine_kib = rss_kib(pid), .helpers_kib = helpers_pss_kib(pid)};
  long peak_engine = 0, peak_helpers = 0;
  {
    PeakSampler engine_peak([pid] { return rss_kib(pid); });
    PeakSampler helpers_peak([pid] { return helpers_pss_kib(pid); });
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::jthread> clients;
    for (std::size_t c = 0; c < 6; ++c)
      clients.emplace_back([&, c] {
        auto connection = HttpConnection::open(engine->port(), 120s);
        if (!connection) return;
        for (std::size_t n = 0; Clock::now() < end; ++n) {
          const std::size_t r = (c + n) % routes.size();
          std::size_t i = c * 7 + n * 5;
          while (!fits(routes[r], i)) ++i;
          send(*connection, r, i);
        }
      });
    clients.clear();
    peak_engine = engine_peak.peak();
    peak_helpers = helpers_peak.peak();
  }
  std::this_thread::sleep_for(10s);
  const Sample after10{.engine_kib = rss_kib(pid), .helpers_kib = helpers_pss_kib(pid)};
  std::this_thread::sleep_for(50s);
  const Sample after60{.engine_kib = rss_kib(pid), .helpers_kib = helpers_pss_kib(pid)};
  std::printf(
      "burst   %-40s engine RSS warm %6.1f  peak %6.1f  10 s %6.1f  60 s %6.1f MiB | helpers PSS "
      "warm %6.1f  peak %6.1f  10 s %6.1f  60 s %6.1f MiB\n        replies:",
      label_of(binary).c_str(), mib(warm.engine_kib), mib(peak_engine), mib(after10.engine_kib),
      mib(after60.engine_kib), mib(warm.helpers_kib), mib(peak_helpers), mib(after10.helpers_kib),
      mib(after60.helpers_kib));
  for (std::size_t r = 0; r < routes.size(); ++r) {
    std::printf(" %s", routes[r].name);
    for (auto [status, count] : statuses[r]) std::printf(" %d×%d", count, status);
    std::printf(";");
  }
  std::printf("\n");
}

// A smooth 6320 × 6320 picture with a little texture, as a progressive
// 4:4:4 JPEG: its decode keeps every coefficient (6 bytes a pixel), while
// its file stays small enough for a route's body.
std::vector<std::uint8_t> large_progressive_jpeg() {
  constexpr int kSide = 6320;
  std::vector<std::uint8_t> rgb(std::size_t{kSide} * kSide * 3);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t* p = rgb.data() + (std::size_t{static_cast<unsigned>(y)} * kSide + x) * 3;
      const bool tile = ((x >> 6) ^ (y >> 6)) & 1;
      p[0] = static_cast<std::uint8_t>(x * 255 / kSide);
      p[1] = static_cast<std::uint8_t>(y * 255 / kSide);
      p[2] = tile ? 200 : 60;
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> jpeg;
  if (tjCompress2(tj, rgb.data(), kSide, 0, kSide, TJPF_RGB, &out, &size, TJSAMP_444, 75,
                  TJFLAG_PROGRESSIVE) == 0)
    jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

void run_large(const fs::path& binary) {
  static const std::vector<std::uint8_t> picture = large_progressive_jpeg();
  const auto& frames = soak_frames();
  sorvik::lab::testing::TempDir dir("frame-memory-large");
  auto engine = start_fake_engine(binary, dir);
  if (!engine) return;
  const pid_t pid = engine->pid();
  const long idle_kib = rss_kib(pid);
  std::atomic<bool> done{false};
  long peak_kib = idle_kib;
  std::thread sampler([&] {
    while (!done.load()) {
      peak_kib = std::max(peak_kib, rss_kib(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<bool> streaming{true};
  std::map<int, int> frame_statuses;
  int picture_status = 0;
  double picture_seconds = 0;
  {
    // Frames at 30 a second for as long as the picture takes, and a second more.
    std::jthread stream([&] {
      auto connection = HttpConnection::open(engine->port(), 60s);
      if (!connection) return;
      auto next = Clock::now();
      for (std::size_t i = 0; streaming.load(); ++i) {
        HttpCall hand{.method = "POST", .target = "/api/sorvik/hand-track?roi=leafmark"};
        hand.headers = {{"Content-Type", "image/jpeg"}};
        const auto& jpeg = frames[i % frames.size()];
        hand.body.assign(jpeg.begin(), jpeg.end());
        HttpCall analyze{.method = "POST", .target = "/api/sorvik/analyze-local"};
        analyze.headers = {{"Content-Type", "application/json"}};
        analyze.body = analyze_body(jpeg, false);
        for (const HttpCall& call : {hand, analyze})
          if (auto reply = connection->send(call)) ++frame_statuses[reply->status];
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(1s);
    auto connection = HttpConnection::open(engine->port(), 120s);
    if (connection) {
      HttpCall hand{.method = "POST", .target = "/api/sorvik/hand-track?roi=leafmark"};
      hand.headers = {{"Content-Type", "image/jpeg"}};
      hand.body.assign(picture.begin(), picture.end());
      const auto start = Clock::now();
      if (auto reply = connection->send(hand)) picture_status = reply->status;
      picture_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(1s);
    streaming = false;
  }
  done = true;
  sampler.join();
  std::printf(
      "large   %-40s picture %.1f MB  idle %6.1f MiB  peak %6.1f MiB (rise %6.1f)  picture %d in "
      "%.1f s  frame replies",
      label_of(binary).c_str(), static_cast<double>(picture.size()) / 1e6, mib(idle_kib),
      mib(peak_kib), mib(peak_kib - idle_kib), picture_status, picture_seconds);
  for (auto [status, count] : frame_statuses) std::printf(" %d×%d", count, status);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const EngineArgs args = parse_engine_args(argc, argv);
  const std::string which = args.positional.empty() ? "both" : args.positional[0];
  const int claims =
      args.positional.size() > 1 ? std::atoi(args.positional[1].c_str()) : kDefaultClaims;
  if (which == "claims" || which == "both")
    for (const auto& binary : args.engines) run_claims(binary, std::max(claims, 1));
  if (which == "frames" || which == "both") {
    hd_frames();  // rendered once, before any engine runs
    for (const auto& binary : args.engines) run_frames(binary);
  }
  if (which == "daemon") {
    std::vector<std::string> helpers = {SORVIK_REAL_HELPER_BINARY};
    for (const auto& arg : args.positional)
      if (arg.starts_with("--helper=")) helpers.push_back(arg.substr(9));
    for (const auto& helper : helpers) run_daemon(helper);
  }
  if (which == "burst")
    for (const auto& binary : args.engines) run_burst(binary);
  if (which == "soak") {
    soak_frames();  // encoded once, before any engine runs
    for (const auto& binary : args.engines) run_soak(binary);
  }
  if (which == "large") {
    soak_frames();
    for (const auto& binary : args.engines) run_large(binary);
  }
  return 0;
}
