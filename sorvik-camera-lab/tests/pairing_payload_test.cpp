// The pairing payload: normalisers, host selection, links, pin suffix,
// remaining time, and the QR drawing read back by a decoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include "phone_bridge/pairing_payload.hpp"
#include "sorvik_common/clock.hpp"
#include "support/pairing_support.hpp"

namespace sorvik::lab {
namespace {

TEST(PairingNormalizers, Tables) {
  struct Case {
    std::optional<std::string_view> in;
    const char* lang;
    const char* mode;
    const char* target;
  };
  const Case cases[] = {
      {std::nullopt, "en", "cam2", "universal"},
      {"  ", "en", "cam2", "universal"},
      {" EN ", "en", "cam2", "universal"},
      {"vietnamese", "vi", "cam2", "universal"},
      {"vi-VN", "vi", "cam2", "universal"},
      {"v", "en", "cam2", "universal"},
      {" Overhead ", "en", "cam1", "universal"},
      {"MAIN", "en", "cam1", "universal"},
      {" cam1 ", "en", "cam1", "universal"},
      {"side", "en", "cam2", "universal"},
      {"iOS", "en", "cam2", "app"},
      {"DeepLink", "en", "cam2", "app"},
      {"flutter", "en", "cam2", "app"},
      {"kavrano", "en", "cam2", "app"},
      {"web", "en", "cam2", "universal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in.value_or("<none>")));
    EXPECT_EQ(normalize_phone_qr_lang(c.in), c.lang);
    EXPECT_EQ(normalize_phone_qr_mode(c.in), c.mode);
    EXPECT_EQ(normalize_phone_qr_target(c.in), c.target);
  }
}

TEST(PairingQr, VersionOneDrawingAndTooLong) {
  auto svg = render_qr_svg("A");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 27 27\" width=\"240\" "
      "height=\"240\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"iPhone QR "
      "Code\"><rect width=\"100%\" height=\"100%\" fill=\"#fffef9\" rx=\"1\"/><path "
      "d=\"M3,3h1v1h-1zM4,3h1v1h-1z"))
      << *svg;
  EXPECT_TRUE(svg->ends_with("\" fill=\"#15394d\"/></svg>"));
  auto too_long = render_qr_svg(std::string(3000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "encode QR code");
}

TEST(PairingPayload, LinksHostSelectionPinAndRemaining) {
  auto clock = std::make_shared<ManualClock>(1'800'000'000'000);
  PhoneBridgeHub hub(
      clock,
      {LanEndpoint{"en0", "Wi-Fi", "192.168.1.20", "https://192.168.1.20:8789", true},
       LanEndpoint{"en1", "Ethernet", "10.0.0.5", "https://10.0.0.5:8789", false}},
      8789);
  auto session = hub.open_pairing_window(std::nullopt, false);
  ASSERT_TRUE(session);
  clock->advance(std::chrono::milliseconds(1500));
  const std::string pin(64, 'a');

  Json b = hub.qr_payload_with_target(*session, "10.0.0.5", "cam1", "vi", pin, "ios");
  EXPECT_EQ(b["selectedHost"], "10.0.0.5");
  const std::string tail = "&token=" + session->token + "&mode=cam1&lang=vi&cert_sha256=" + pin;
  EXPECT_EQ(b["url"], "https://10.0.0.5:8789/sorvik/phone-cam?room=" + session->room + tail);
  EXPECT_EQ(b["iosAppDeepLink"],
            "kavrano://sorvik/cam1?host=10.0.0.5&port=8789&room=" + session->room + tail);
  EXPECT_EQ(b["caUrl"], "https://10.0.0.5:8789/sorvik/ca.cer?token=" + session->token);
  EXPECT_EQ(b["leafCertSha256"], pin);
  EXPECT_EQ(b["qrTarget"], "app");
  EXPECT_EQ(b["qrSvg"], b["iosAppQrSvg"]);
  EXPECT_EQ(b["remainingSec"], 898u);
  EXPECT_EQ(b["endpoints"].size(), 2u);
  EXPECT_EQ(b["endpoints"][0]["url"],
            "https://192.168.1.20:8789/sorvik/phone-cam?room=" + session->room + tail);
  EXPECT_EQ(b["endpoints"][0]["iosAppDeepLink"],
            "kavrano://sorvik/cam1?host=192.168.1.20&port=8789&room=" + session->room + tail);
  EXPECT_EQ(b["status"]["room"], session->room);

  // A host with a trailing blank matches nothing: the first endpoint, no pin.
  Json a = hub.qr_payload_with_target(*session, "10.0.0.5 ", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt);
  EXPECT_EQ(a["selectedHost"], "192.168.1.20");
  EXPECT_TRUE(a["leafCertSha256"].is_null());
  EXPECT_TRUE(a["url"].get<std::string>().ends_with("&mode=cam2&lang=en"));
  EXPECT_TRUE(a["iosAppDeepLink"].get<std::string>().starts_with("kavrano://sorvik/cam2?host="));
  EXPECT_EQ(a["qrSvg"], a["universalQrSvg"]);

  clock->advance(std::chrono::hours(1));
  hub.update_endpoints({});
  Json none = hub.qr_payload_with_target(*session, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
  EXPECT_EQ(none["selectedHost"], "127.0.0.1");
  EXPECT_TRUE(
      none["url"].get<std::string>().starts_with("https://127.0.0.1:8789/sorvik/phone-cam?room="));
  EXPECT_EQ(none["endpoints"], Json::array());
  EXPECT_EQ(none["remainingSec"], 0u);
}

TEST(PairingQr, DrawnCodeDecodesToItsLink) {
  PhoneBridgeHub hub(
      system_clock(),
      {LanEndpoint{"en0", "Wi-Fi", "192.168.1.20", "https://192.168.1.20:8789", true}}, 8789);
  auto session = hub.open_pairing_window(std::nullopt, false);
  ASSERT_TRUE(session);
  Json payload = hub.qr_payload_with_target(*session, std::nullopt, std::nullopt, std::nullopt,
                                            std::string(64, 'b'), std::nullopt);
  EXPECT_EQ(testing::decode_qr_svg(payload["universalQrSvg"]), payload["url"]);
  EXPECT_EQ(testing::decode_qr_svg(payload["iosAppQrSvg"]), payload["iosAppDeepLink"]);
}

}  // namespace
}  // namespace sorvik::lab
