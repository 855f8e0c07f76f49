// Camera identification and classification: slugs, USB id forms, keys,
// transport and focus classes, tiers and placeholder names.
#include "device_profiler/camera_classify.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device_profiler/device_profiler_hub.hpp"

namespace sorvik::lab::device_profiler {
namespace {

// Feeds literal inputs to the camera classification functions and compares the returned text, ids
// and tiers with written-out expectations. Rows sit in local tables, and several loops print the
// failing input so that a broken row can be told apart. Many rows lie just on either side of a
// limit or match two rules at once, so they pin both the thresholds and the precedence between
// rules. The tests share no state, so a row can be added without regard to the others.
TEST(CameraClassify, SlugsAndStrippedNames) {
  // A run of other characters becomes one underscore and the ends are trimmed, so "a - b" gives
  // "a_b". The two UTF-8 bytes of the accented letter also count as one run. Output stops at 48
  // characters, and a name with nothing usable falls back to "camera".
  const std::pair<std::string, std::string> slugs[] = {
      {"  Logitech BRIO 4K!  ", "logitech_brio_4k"},
      {"***", "camera"},
      {"", "camera"},
      {"Caméra", "cam_ra"},
      {std::string(100, 'A'), std::string(48, 'a')},
      {"a - b", "a_b"},
  };
  for (const auto& [in, out] : slugs) EXPECT_EQ(slugify(in), out) << in;

  // The bracketed group goes only if it ends in an id pair, so "(Built-in)" stays. A name that
  // consists of nothing but the group is kept, since stripping it would leave an empty name.
  const std::pair<std::string, std::string> stripped[] = {
      {"Logitech BRIO (046d:085e)", "Logitech BRIO"},
      {"(046d:085e)", "(046d:085e)"},
      {"HD Cam (Built-in)", "HD Cam (Built-in)"},
      {"  Cam (x 046D:085E)  ", "Cam"},
  };
  for (const auto& [in, out] : stripped) EXPECT_EQ(strip_trailing_vid_pid(in), out) << in;
}

TEST(CameraClassify, UsbIdForms) {
  struct Case {
    std::string text;
    std::string vendor, product;  // both empty: none
  };
  // Numbers after VendorID_ and ProductID_ are decimal unless prefixed with 0x, so 1133 becomes
  // 046d and 2093 becomes 082d, while digits after VID_ and PID_ are hex. Results are lower case
  // and padded to four digits, as 0x85e shows. 70000 does not fit 16 bits and is refused, as is a
  // pair with an extra letter or digit attached.
  const Case cases[] = {
      {"UVC Camera VendorID_1133 ProductID_2093", "046d", "082d"},
      {"VendorID_0x46D ProductID_0x85e", "046d", "085e"},
      {"USB\\VID_046D&PID_085E", "046d", "085e"},
      {"VendorID_1133", "", ""},
      {"vendorid_70000 productid_1", "", ""},
      // A failed occurrence does not end the search.
      {"vendorid_x vendorid_1133 productid_2093", "046d", "082d"},
      {"046D:085E", "046d", "085e"},
      {"Cam 046d:085e", "046d", "085e"},
      {"x046d:085e", "", ""},
      {"046d:085e1", "", ""},
      {"vid_046d1 pid_085e", "", ""},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_usb_vid_pid_single(c.text), (UsbIds{c.vendor, c.product}));
  }
  // A pair is only taken whole, the first text first.
  EXPECT_EQ(parse_usb_vid_pid("VendorID_1133", "Cam (0bda:0001)"), (UsbIds{"0bda", "0001"}));
  // Both texts hold a complete pair here, so this fixes the precedence: the second text is a
  // fallback and does not override the first.
  EXPECT_EQ(parse_usb_vid_pid("vid_1111 pid_2222", "Cam (0bda:0001)"), (UsbIds{"1111", "2222"}));

  EXPECT_EQ(infer_vendor_name("046d"), "Logitech");
  EXPECT_EQ(infer_vendor_name("13d3"), "IMC Networks");
  // The lookup matches the exact lower-case four-digit form that the parser returns; it does not
  // fold case or accept a longer string by its prefix.
  EXPECT_EQ(infer_vendor_name("046D"), std::nullopt);
  EXPECT_EQ(infer_vendor_name("046d0"), std::nullopt);
}

TEST(CameraClassify, KeysTransportsAndFocus) {
  EXPECT_EQ(build_camera_key("046d", "085e", "BRIO"), "usb:046d:085e");
  // One id is not enough for a USB key.
  EXPECT_EQ(build_camera_key("046d", "", "Vare Cam"), "native:vare_cam");
  // Ids written inside the name do not produce a USB key. They are stripped before the slug is
  // made, so the key does not depend on whether the name carries them.
  EXPECT_EQ(build_camera_key("", "", "Logitech BRIO (046d:085e)"), "native:logitech_brio");

  struct Transport {
    std::string type, model, name, vendor;
    std::string want;
  };
  // Several rows satisfy two rules and so fix their order: desk view wins over the iPhone name,
  // whether it comes from the type or from the name itself. A vendor id alone, or a UVC model text
  // with no vendor, is enough for usb_uvc.
  const Transport transports[] = {
      {"", "", "iPad Camera", "", "continuity_iphone"},
      {"", "", "FaceTime HD Camera", "", "builtin_facetime"},
      {"", "", "", "046d", "usb_uvc"},
      {"DeskViewCamera", "", "iPhone", "", "desk_view_ultra_wide"},
      {"", "", "iPhone Desk View Camera", "", "desk_view_ultra_wide"},
      {"builtInWideAngle", "", "Cam", "", "builtin_facetime"},
      {"", "UVC Camera VendorID_1", "Cam", "", "usb_uvc"},
      {"", "AppleH13CamIn", "Cam", "", "builtin_facetime"},
      {"", "", "Mystery", "", "external_unknown"},
  };
  for (const Transport& t : transports)
    EXPECT_EQ(classify_transport_type(t.type, t.model, t.name, t.vendor, ""), t.want) << t.name;

  using Modes = std::vector<std::string>;
  struct Focus {
    std::optional<bool> continuous, autofocus;
    Modes modes;
    std::optional<std::string_view> hint;
    std::string want;
  };
  // An empty optional means not reported, which differs from a reported false: two explicit false
  // flags outweigh a "continuous" mode. Among modes, single-shot beats manual, and case and outer
  // blanks are ignored. The hint decides where flags and modes settle nothing, as with "zoom" plus
  // "auto".
  const Focus focus[] = {
      {true, false, {}, {}, "continuous_autofocus"},
      {false, true, {}, {}, "autofocus"},
      {false, false, {"continuous"}, {}, "fixed_focus"},
      {std::nullopt, std::nullopt, {"manual", "single-shot"}, {}, "autofocus"},
      {std::nullopt, std::nullopt, {" Manual "}, {}, "manual_focus"},
      {std::nullopt, std::nullopt, {"none"}, {}, "fixed_focus"},
      {std::nullopt, std::nullopt, {}, {}, "unknown"},
      {std::nullopt, std::nullopt, {"zoom"}, "auto", "autofocus"},
      {false, std::nullopt, {}, "fixed_focus", "fixed_focus"},
  };
  for (const Focus& f : focus)
    EXPECT_EQ(classify_focus_capability(f.continuous, f.autofocus, f.modes, f.hint), f.want);

  // These four calls fix the precedence: depth wins over the transport, the iPhone transport wins
  // without autofocus, and the last flag matters after both.
  EXPECT_EQ(default_touch_precision_mode(true, "usb_uvc", false), "lidar_3d_depth");
  EXPECT_EQ(default_touch_precision_mode(false, "continuity_iphone", false),
            "dual_cam_or_af_optical");
  EXPECT_EQ(default_touch_precision_mode(false, "usb_uvc", true), "1-cam-af");
  EXPECT_EQ(default_touch_precision_mode(false, "usb_uvc", false), "1-cam");
}

TEST(CameraClassify, TierThresholdsAndTexts) {
  // Sharpness 20 is below 22 without autofocus, enough with it.
  const TierVerdict a = classify_compatibility_tier(1920, false, false, false, 4, 20, 30, 120);
  EXPECT_EQ(a.tier, kTierA);
  EXPECT_EQ(a.verdict_reason,
            "Tier A Vare Ready: 1920px frame, sharpness 20.0, contrast 30.0, 4 anchors visible.");
  const TierVerdict s = classify_compatibility_tier(1920, true, false, false, 4, 20, 30, 120);
  EXPECT_EQ(s.tier, kTierS);
  EXPECT_EQ(s.verdict_reason,
            "Tier S Vivozoze Pro: 1920px optics, sharpness 20.0, 4 anchors detected.");
  // Tier S is reached here at 960 px and sharpness 18 with no anchors and zero contrast, through
  // the depth flags instead of the first one.
  EXPECT_EQ(classify_compatibility_tier(960, false, true, true, 0, 18, 0, 120).verdict_reason,
            "Tier S Vivozoze Pro: 960px optics, sharpness 18.0, 0 anchors detected with LiDAR "
            "depth.");

  struct Case {
    std::int32_t px;
    std::uint64_t anchors;
    double sharpness, contrast, luma;
    const char* tier;
  };
  // Pairs of rows straddle the limits: contrast 24 gives A and 23.9 gives B, width 640 can give A
  // and 639 cannot, sharpness 6 gives B and 5.99 gives F. NaN must land in F, although a plain
  // "below 6" comparison is false for it.
  const Case cases[] = {
      {959, 9, 99, 99, 120, kTierA},   {640, 0, 12, 24, 120, kTierA},
      {640, 1, 12, 23.9, 120, kTierB}, {639, 9, 99, 99, 120, kTierB},
      {100, 0, 6, 0, 120, kTierB},     {100, 0, 5.99, 0, 120, kTierF},
      {1920, 9, NAN, 99, 120, kTierF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_compatibility_tier(c.px, false, false, false, c.anchors, c.sharpness,
                                          c.contrast, c.luma)
                  .tier,
              c.tier)
        << c.px << " " << c.sharpness;

  // Holds width and sharpness at values that give tier B, so luma alone selects the wording of the
  // reason.
  const auto b_reason = [](double luma) {
    return classify_compatibility_tier(100, false, false, false, 1, 8, 0, luma).verdict_reason;
  };
  // 64.9 is printed as 65 yet still counts as dark, so the comparison uses the unrounded value.
  EXPECT_EQ(b_reason(64.9),
            "Tier B Needs Light or Distance: Low desk brightness detected (sharpness 8.0, luma 65, "
            "1 anchors).");
  EXPECT_EQ(b_reason(225),
            "Tier B Needs Light or Distance: Moderate edge sharpness or framing distance "
            "(sharpness 8.0, luma 225, 1 anchors).");
  // The tier B prefix, with its colon and blank, is 32 characters long, so the glare text must
  // follow it directly.
  EXPECT_EQ(b_reason(225.1).find("Strong glare or overexposure detected"), 32u);
  // 2.25 is exact in binary, so the expected 2.3 requires halves to round up; rounding to even
  // would print 2.2.
  const TierVerdict f = classify_compatibility_tier(100, false, false, false, 0, 2.25, 0, 0);
  EXPECT_EQ(f.verdict_reason,
            "Tier F Fixed-Focus Blurry: sharpness 2.3 is below 6.0, indicating severe close-range "
            "defocus (< 28 cm).");
  EXPECT_EQ(f.coaching_en.substr(0, 37), "Fixed-focus close-range blur detected");
}

TEST(CameraClassify, PlaceholdersAndPhantoms) {
  // Case, outer blanks and a trailing number are ignored, and a blank name counts as a placeholder
  // too.
  for (const char* name : {"Browser Camera 12", "browser camera", "  ", "BROWSER CAMERA  7 "})
    EXPECT_TRUE(is_placeholder_browser_camera_name(name)) << name;
  for (const char* name : {"Browser Camera A", "Browser Cameras", "Browser Camera 1a"})
    EXPECT_FALSE(is_placeholder_browser_camera_name(name)) << name;

  CameraProfileRecord r;
  r.camera_key = "browser:x";
  r.camera_name = "Browser Camera 2";
  EXPECT_TRUE(is_phantom_browser_camera(r));
  // One recorded sample is enough to keep the record, even with a placeholder name.
  r.sample_count = 1;
  EXPECT_FALSE(is_phantom_browser_camera(r));
  // The reset also clears the sample count, so the key alone has to mark this record, whatever its
  // name says.
  r = {};
  r.camera_key = "native:browser_camera";
  r.camera_name = "Real name";
  EXPECT_TRUE(is_phantom_browser_camera(r));
}

TEST(CameraClassify, SizesSaturate) {
  // Plain narrowing would turn 4,000,000,000 into -294,967,296, a negative size; clamping stops at
  // the nearest limit instead.
  EXPECT_EQ(clamp_size_i32(std::uint64_t{4'000'000'000}), INT32_MAX);
  EXPECT_EQ(clamp_size_i32(std::int64_t{-5'000'000'000}), INT32_MIN);
  EXPECT_EQ(clamp_size_i32(std::int64_t{1920}), 1920);
}

}  // namespace
}  // namespace sorvik::lab::device_profiler
