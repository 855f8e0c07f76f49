// The pairing-link library: links, TXT records, the pin and the pose.
#include "sorvik_companion_ffi/companion.hpp"

#include <gtest/gtest.h>

#include "sorvik_cv/versioning.hpp"

namespace sorvik::companion {
namespace {

using E = CompanionLinkError;

// Stays above kWeb, which is built from it: constants of one source file are initialised in the
// order they are written.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kWeb =
    "HTTPS://192.168.1.5:8789/sorvik/phone-cam/?room=room_0123456789abcdef&token=" + kToken;

// Changes the first occurrence only, in its own copy of the text. If `from` is absent, find gives
// npos and std::string::replace throws std::out_of_range, so a stale fragment fails the test
// instead of passing the link on unaltered.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(CompanionLink, WebLinkParsesIntoReadyUrls) {
  auto config = parse_sorvik_pairing_link(kWeb);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->scheme, "https");
  EXPECT_EQ(config->host, "192.168.1.5");
  EXPECT_EQ(config->port, 8789);
  EXPECT_EQ(config->mode, "cam2");
  EXPECT_EQ(config->lang, "en");
  EXPECT_EQ(config->target_device, "desktop");
  EXPECT_EQ(config->cert_sha256, std::nullopt);
  EXPECT_EQ(config->lens, std::nullopt);
  // Three URLs share this query, room before token. The socket URL adds its role at the end, and
  // the certificate URL takes the token without the room.
  const std::string q = "?room=room_0123456789abcdef&token=" + kToken;
  EXPECT_EQ(config->ws_url, "wss://192.168.1.5:8789/ws/sorvik/phone-bridge" + q + "&role=phone");
  EXPECT_EQ(config->meta_url, "https://192.168.1.5:8789/api/sorvik/phone/meta" + q);
  EXPECT_EQ(config->frame_url, "https://192.168.1.5:8789/api/sorvik/phone/frame" + q);
  EXPECT_EQ(config->ca_url, "https://192.168.1.5:8789/sorvik/ca.cer?token=" + kToken);
}

// Each row pairs a link with either the port it must parse to or the fault it must report. Where a
// link breaks several rules, the row fixes which check comes first: the ":80/other" link has a
// refused port too, yet gives UnsupportedLink because the path is judged before the port.
TEST(CompanionLink, FaultsReportTheEarliestStep) {
  // In this form the host is a query value. With no port given, the result is 8789, the same
  // default as for web links.
  const std::string app = "kavrano://sorvik/overhead?host=Vare.local&room=room_abc&token=" + kToken;
  const std::vector<std::pair<std::string, LinkResult<std::uint16_t>>> cases = {
      {"   ", std::unexpected(E::EmptyLink)},
      {"123456", std::unexpected(E::UnsupportedLink)},
      {"ftp://192.168.1.5/sorvik/phone-cam", std::unexpected(E::UnsupportedLink)},
      {"https://example.com/pair/123456", std::unexpected(E::UnsupportedLink)},
      {replace(kWeb, ":8789/sorvik/phone-cam/", ":80/other"), std::unexpected(E::UnsupportedLink)},
      {replace(kWeb, "8789", "80"), std::unexpected(E::InvalidPort)},
      {replace(kWeb, "8789", "+9000"), 9000},
      {replace(kWeb, ":8789", ""), 8789},
      {replace(kWeb, "192.168.1.5", "8.8.8.8"), std::unexpected(E::HostNotPermitted)},
      {replace(kWeb, "192.168.1.5:8789", "[fe80::1]:8789"), std::unexpected(E::HostNotPermitted)},
      {replace(kWeb, "room_0123456789abcdef", "usb_cam2"), std::unexpected(E::InvalidRoom)},
      {replace(kWeb, "room_0123456789abcdef", "usb_cam2_x"), std::unexpected(E::InvalidRoom)},
      {replace(kWeb, "room_0123456789abcdef", "usb_cam20"), 8789},
      {replace(kWeb, kToken, kToken.substr(0, 15)), std::unexpected(E::InvalidToken)},
      {replace(kWeb, kToken, "0123456789+abcdef"), std::unexpected(E::InvalidToken)},
      {replace(kWeb, kToken, std::string(128, '~')), 8789},
      {kWeb + "&cert_sha256=none", std::unexpected(E::InvalidCertSha256)},
      {kWeb + "&lens=fisheye", std::unexpected(E::InvalidLens)},
      {kWeb + "#frag&room=x", 8789},
      {app, 8789},
      {replace(app, "overhead", "front"), std::unexpected(E::UnsupportedLink)},
      {replace(app, "host=Vare.local&", ""), std::unexpected(E::MissingHost)},
      {app + "&port=1023", std::unexpected(E::InvalidPort)},
  };
  for (const auto& [link, expected] : cases) {
    auto config = parse_sorvik_pairing_link(link);
    // ASSERT_TRUE leaves the whole test on failure, which keeps the dereference below it valid but
    // also means that later rows do not run.
    if (expected) {
      ASSERT_TRUE(config.has_value()) << link;
      EXPECT_EQ(config->port, *expected) << link;
    } else {
      // error() may be read only when there is no value. A link that parses against expectation
      // becomes an empty optional, which equals no fault, so the row fails cleanly.
      EXPECT_EQ(config.has_value() ? std::optional<E>() : config.error(), expected.error()) << link;
    }
  }
  // The link has no mode key: cam1 follows from the word "overhead" in its path.
  auto overhead = parse_sorvik_pairing_link(app);
  EXPECT_EQ(overhead->mode, "cam1");
  EXPECT_EQ(overhead->host, "vare.local");
}

TEST(CompanionLink, QueryValuesDecodeAndNormalise) {
  // A plus becomes a space and %2F a slash, while the malformed %zz and the cut-off %4 stay as
  // written.
  EXPECT_EQ(percent_decode_component("a+b%2Fc%zz%4"), "a b/c%zz%4");
  // The byte FF is not valid UTF-8, so it comes back as U+FFFD, three bytes long.
  EXPECT_EQ(percent_decode_component("%ff"), "\xEF\xBF\xBD");
  const std::string upper(64, 'A');
  auto config =
      parse_sorvik_pairing_link(kWeb + "&cert_sha256=" + upper + "&lens=Telephoto&LANG=vi-VN" +
                                "&target_device=tv&mode=main&mode=side");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->cert_sha256, std::string(64, 'a'));
  EXPECT_EQ(config->lens, "2x");
  EXPECT_EQ(config->lang, "vi");
  EXPECT_EQ(config->target_device, "apple_tv");
  EXPECT_EQ(config->mode, "cam2");  // the later key wins
}

// The token is decoded on parsing and must be encoded again in the URLs. Pasted in raw, its &
// would start a second role parameter and its # would cut the query short.
TEST(CompanionLink, TokenIsPercentEncodedInEveryUrl) {
  auto config =
      parse_sorvik_pairing_link(replace(kWeb, kToken, "abcdefghijklmnop%26role%3Dviewer%23"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "abcdefghijklmnop&role=viewer#");
  const std::string encoded = "token=abcdefghijklmnop%26role%3Dviewer%23";
  for (const std::string* url :
       {&config->ws_url, &config->meta_url, &config->frame_url, &config->ca_url}) {
    EXPECT_NE(url->find(encoded), std::string::npos) << *url;
    // Searches for the decoded text, so neither the encoded token nor the role=phone of the socket
    // URL can match it.
    EXPECT_EQ(url->find("role=viewer"), std::string::npos) << *url;
  }
}

TEST(CompanionHost, LocalHostRule) {
  const std::vector<std::pair<std::string, bool>> cases = {{"localhost.", true},
                                                           {"LOCALHOST", true},
                                                           {"100.63.255.255", false},
                                                           {"100.64.0.1", true},
                                                           {"172.32.0.1", false},
                                                           {"192.168.001.1", false},
                                                           {"my-desk.local", true},
                                                           {"my.desk.local", false},
                                                           {"-desk.local", false},
                                                           {".local", false},
                                                           {std::string(64, 'a') + ".local", false},
                                                           {std::string(63, 'a') + ".local", true},
                                                           {"::1", false}};
  for (const auto& [host, permitted] : cases)
    EXPECT_EQ(is_permitted_local_host(host), permitted) << host;
}

TEST(CompanionBonjour, TxtRecords) {
  const std::map<std::string, std::string> base = {{"host", "Desk.local"}, {"target", "desktop"}};
  // Works on a copy of base, so each call differs from a valid record in one key, either added or
  // overwritten.
  auto with = [&](std::string key, std::string value) {
    auto map = base;
    map[std::move(key)] = std::move(value);
    return parse_bonjour_endpoint(map);
  };
  EXPECT_EQ(with("port", "+8789")->port, 8789);
  EXPECT_EQ(with("port", "1023").error(), E::InvalidPort);
  EXPECT_EQ(with("port", "65536").error(), E::InvalidPort);
  EXPECT_TRUE(with("pairing_open", "YES")->pairing_open);
  EXPECT_FALSE(with("pairing_open", "0")->pairing_open);
  // Here "none" in any case of letters means no pin, whereas a pairing link with cert_sha256=none
  // is refused.
  EXPECT_EQ(with("cert_sha256", "NONE")->cert_sha256, std::nullopt);
  EXPECT_EQ(with("cert_sha256", "abc").error(), E::InvalidCertSha256);
  // Padding and capitals in the key do not hide a token.
  EXPECT_EQ(with(" Pair_Token ", "x").error(), E::TokenInTxtRecord);
  // This record has no host either, so the token check must come before the host check.
  EXPECT_EQ(parse_bonjour_endpoint({{"token", "x"}}).error(), E::TokenInTxtRecord);
  EXPECT_EQ(parse_bonjour_endpoint({}).error(), E::MissingHost);
  EXPECT_EQ(with("host", "8.8.8.8").error(), E::HostNotPermitted);
  auto plain = parse_bonjour_endpoint(base);
  EXPECT_EQ(plain->host, "desk.local");
  EXPECT_EQ(plain->name, "Kavrano Sorvik Vare");
  EXPECT_EQ(plain->service_type, "_kavrano-sorvik._tcp.local.");
  EXPECT_EQ(with("target", "tvOS")->name, "Kavrano Sorvik Apple TV");
}

TEST(CompanionPin, MatchesOnlyTheExactDigest) {
  const std::string der = "leaf";
  // Views the storage of der without copying, so der must outlive it.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  const std::string pin = sorvik_cv::sha256_hex(der);
  std::string upper = pin;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_pinned_leaf_cert_der(bytes, " " + upper + " "));
  // Relies on the digest of der not ending in 0, since the altered pin would then equal the real
  // one. Check this when changing der.
  EXPECT_FALSE(verify_pinned_leaf_cert_der(bytes, pin.substr(0, 63) + "0"));
  EXPECT_FALSE(verify_pinned_leaf_cert_der(bytes, pin.substr(0, 63)));
  EXPECT_FALSE(verify_pinned_leaf_cert_der({}, pin));
}

TEST(CompanionPose, AnglesTouchAndRecipe) {
  struct Case {
    std::optional<double> pitch;
    std::string mode;
    double angle;
    std::string status;
  };
  // The sign of the pitch is dropped, a missing pitch counts as 24, and 200 is capped at 90.
  // Overhead mode is judged apart: 5 degrees is ready there, though 13.9 is too flat otherwise.
  for (const Case& c : std::vector<Case>{{-30, "", 30, "optimal_15_38_deg"},
                                         {std::nullopt, "", 24, "optimal_15_38_deg"},
                                         {13.9, "", 13.9, "too_flat_raise_slightly"},
                                         {40.1, "", 40.1, "too_steep_lower_angle"},
                                         {200, "", 90, "too_steep_lower_angle"},
                                         {5, "overhead", 5, "overhead_cam1_ready"}}) {
    CompanionPoseInput in;
    in.pitch_deg = c.pitch;
    in.mode = c.mode;
    auto out = evaluate_companion_pose(in);
    EXPECT_DOUBLE_EQ(out.effective_angle_deg, c.angle);
    EXPECT_EQ(out.angle_status, c.status);
  }

  struct Touch {
    bool lidar;
    std::optional<double> threshold;
    double z;
    std::optional<bool> confirmed;
  };
  // Without depth the answer is empty, not false. A threshold of 0.5 still accepts 5.9 and refuses
  // 6.1, so small thresholds are raised to a floor of about 6 mm, while 30 is used as given.
  for (const Touch& t : std::vector<Touch>{{false, std::nullopt, 1, std::nullopt},
                                           {true, std::nullopt, 6.0, true},
                                           {true, 0.5, 5.9, true},
                                           {true, 0.5, 6.1, false},
                                           {true, 30, 29, true}}) {
    CompanionPoseInput in;
    in.has_lidar_depth = t.lidar;
    in.touch_threshold_mm = t.threshold;
    in.fingertip_z_mm = t.z;
    EXPECT_EQ(evaluate_companion_pose(in).touch_confirmed_3d, t.confirmed);
  }

  CompanionPoseInput in;
  in.pitch_deg = -30;
  in.lens = "front";
  in.camera_label = "  ";
  auto out = evaluate_companion_pose(in);
  EXPECT_EQ(out.tier, "tier2_phone_back_lidar_af");
  // Compares the whole text, so key order, nulls for unset readings and number style (20.0 against
  // 23) all count. The pitch keeps its sign here, and the blank label gives way to a default. The
  // j delimiter is needed because "(1x)" followed by a quote would end a plain raw string.
  EXPECT_EQ(out.capture_recipe.dump(),
            R"j({"cameraLabel":"Back Wide (1x)","deviceName":"Kavrano Flutter Companion",)j"
            R"j("facingMode":"environment","fps":20.0,"hasTorch":false,"height":720,)j"
            R"j("lens":{"focalLength35mm":23,"preset":"front"},"lidar":{"fingertipZMm":null,)j"
            R"j("gravityConvention":"w3c-v2","gravityDownX":null,"gravityDownY":null,)j"
            R"j("hasLidarDepth":false,"paperDistanceMm":null,"pitchDeg":-30.0,"rollDeg":null,)j"
            R"j("screenAngleDeg":null,"touchConfirmed3d":null},"osHint":"iOS/FlutterARKit",)j"
            R"j("torchOn":false,"transport":"wss","width":1280})j");
}

TEST(CompanionSelfTest, ProbePasses) {
  EXPECT_TRUE(run_self_test_probe());
}

}  // namespace
}  // namespace sorvik::companion
