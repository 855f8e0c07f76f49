// The desk's DNS-SD announcement while pairing is open: port, host, receiver
// kind and leaf pin, never the pairing token.
#include <algorithm>
#include <cctype>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_companion_ffi/companion.hpp"
#include "sorvik_platform/service_advertiser.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kSha256HexDigits = 64;

std::string advertised_fingerprint(std::optional<std::string_view> cert_sha256) {
  if (!cert_sha256) return "none";
  const std::string_view pin = trim(*cert_sha256);
  const bool hex = pin.size() == kSha256HexDigits && std::ranges::all_of(pin, [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  return hex ? to_ascii_lower(pin) : "none";
}

}  // namespace

void PhoneBridgeHub::set_service_advertiser(
    std::shared_ptr<platform::ServiceAdvertiser> advertiser) {
  std::lock_guard lock(advertiser_mutex_);
  service_advertiser_ = std::move(advertiser);
}

void PhoneBridgeHub::start_bonjour_advertiser(std::string_view host,
                                              std::optional<std::string_view> cert_sha256) {
  stop_bonjour_advertiser();
  const std::string_view trimmed = trim(host);
  if (trimmed.empty() || !companion::is_permitted_local_host(trimmed)) return;
  const std::uint16_t listener_port = pairing_port();
  const std::string port = std::to_string(listener_port);
  platform::ServiceAnnouncement announcement{
      .instance_name = "Kavrano Sorvik Vare",
      .service_type = "_kavrano-sorvik._tcp",
      .domain = "local.",
      .port = listener_port,
      .txt = {"v=1", "target=desktop", "host=" + std::string(trimmed), "port=" + port,
              "pairing_open=1", "cert_sha256=" + advertised_fingerprint(cert_sha256)}};
  std::shared_ptr<platform::ServiceAdvertiser> advertiser;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(advertiser_mutex_);
    advertiser = service_advertiser_;
    epoch = advertiser_epoch_;
  }
  if (!advertiser) return;
  std::optional<ChildProcess> child = advertiser->start(announcement);
  if (!child) return;
  std::optional<ChildProcess> ended;
  {
    std::lock_guard lock(advertiser_mutex_);
    // A stop (a closed window, or a newer start) came while this one ran.
    if (advertiser_epoch_ == epoch) {
      ended = std::exchange(advertiser_, std::move(*child));
    } else {
      ended = std::move(*child);
    }
  }
  if (ended) ended->kill_and_reap();
}

}  // namespace sorvik::lab
