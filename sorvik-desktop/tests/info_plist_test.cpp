/*
 * Pins the property lists that go with the macOS app bundle: the generated Info.plist text, the
 * constant entitlements text, and the helpers that derive the build number and escape XML. The
 * first tests compare strings in memory, so a single changed space fails them. The last test
 * writes both texts to disk and hands them to the property list tool, which catches a list that
 * matches expectations but does not parse. The expected Info.plist also supplies the header that
 * the entitlements must share.
 */
#include "info_plist.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "release_commands.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;

// The raw string opens directly at the XML declaration and ends with one newline after the closing
// plist tag. Both ends count, because the comparison is byte for byte.
constexpr std::string_view kExpectedPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleDevelopmentRegion</key>
    <string>en</string>
    <key>CFBundleDisplayName</key>
    <string>Kavrano Sorvik Vare</string>
    <key>CFBundleExecutable</key>
    <string>Kavrano Sorvik Vare</string>
    <key>CFBundleIconFile</key>
    <string>AppIcon</string>
    <key>CFBundleIdentifier</key>
    <string>com.kavrano.sorvik.desk</string>
    <key>CFBundleInfoDictionaryVersion</key>
    <string>6.0</string>
    <key>CFBundleName</key>
    <string>Kavrano Sorvik Vare</string>
    <key>CFBundlePackageType</key>
    <string>APPL</string>
    <key>CFBundleShortVersionString</key>
    <string>2.29.0-r81</string>
    <key>CFBundleVersion</key>
    <string>81</string>
    <key>KavranoCanonicalVersion</key>
    <string>2.29.0-r81</string>
    <key>LSApplicationCategoryType</key>
    <string>public.app-category.education</string>
    <key>LSMinimumSystemVersion</key>
    <string>13.0</string>
    <key>NSHighResolutionCapable</key>
    <true/>
    <key>NSCameraUsageDescription</key>
    <string>Kavrano Sorvik Vare uses the camera to track physical Leafmark paper sheets, fiducials, and fingertip pointing locally on your Mac.</string>
    <key>NSMicrophoneUsageDescription</key>
    <string>Kavrano Sorvik Vare uses the microphone for Eyes-Free voice guidance and pronunciation coaching.</string>
    <key>NSSpeechRecognitionUsageDescription</key>
    <string>Kavrano Sorvik Vare uses on-device speech recognition for optional bilingual pronunciation feedback.</string>
    <key>NSLocalNetworkUsageDescription</key>
    <string>Kavrano Sorvik Vare communicates over your local network with the local Vare Engine and optional dAdori Vizu-Rar 2 companion bridge.</string>
    <key>NSAppTransportSecurity</key>
    <dict>
        <key>NSAllowsLocalNetworking</key>
        <true/>
    </dict>
</dict>
</plist>
)";

// Called without an argument, the builder uses the launcher's own version, so a version bump has
// to change three strings above: the short version, the canonical version and the build number.
TEST(InfoPlist, WholeTextForTheLaunchersVersion) {
  EXPECT_EQ(build_info_plist(), kExpectedPlist);
}

TEST(InfoPlist, BuildNumbers) {
  const struct {
    const char* version;
    const char* build;
  } cases[] = {
      {"2.29.0-r81", "81"},
      {"  2.29.0-r81\n", "81"},
      {"3.0.1-r12+hotfix", "12"},
      {"3.0.1-r12-beta", "12"},
      {"3.0.1-r12_x", "12"},
      {"3.0.1-r12x", "3.0.1"},
      {"3.0.1-r", "3.0.1"},
      {"3.0.1-rc2", "3.0.1"},
      {"1.0-r7-r9", "7"},
      {"V1.2.3.4", "1.2.3"},
      {"vV2.5", "2.5"},
      {"1.2", "1.2"},
      {"4.", "4"},
      {"1..2", "1"},
      {".5", "1"},
      {"beta", "1"},
      {"", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_build_number(c.version), c.build) << c.version;
}

TEST(InfoPlist, OnlyTheVersionValuesAreEscaped) {
  EXPECT_EQ(escape_xml(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // A version with markup characters shows both sides at once: the two version strings carry
  // entities, while the build number is still read as 5.
  const std::string plist = build_info_plist("1.2<&-r5");
  EXPECT_NE(
      plist.find("<key>CFBundleShortVersionString</key>\n    <string>1.2&lt;&amp;-r5</string>"),
      std::string::npos);
  EXPECT_NE(plist.find("<key>KavranoCanonicalVersion</key>\n    <string>1.2&lt;&amp;-r5</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>CFBundleVersion</key>\n    <string>5</string>"), std::string::npos);
}

TEST(InfoPlist, EntitlementsHoldTheTwoDeviceKeys) {
  // The exact size makes an edit to the entitlements show up here, even one that leaves both keys
  // in place.
  EXPECT_EQ(kEntitlementsPlist.size(), 313u);
  std::size_t keys = 0;
  for (auto at = kEntitlementsPlist.find("<key>"); at != std::string_view::npos;
       at = kEntitlementsPlist.find("<key>", at + 1))
    ++keys;
  EXPECT_EQ(keys, 2u);
  // Each search string includes the value line, so a key that is present but set to something
  // other than true is not found.
  const auto camera =
      kEntitlementsPlist.find("<key>com.apple.security.device.camera</key>\n    <true/>\n");
  const auto audio =
      kEntitlementsPlist.find("<key>com.apple.security.device.audio-input</key>\n    <true/>\n");
  // These must stop the test: npos is the largest size, so a missing audio key would let the order
  // check below pass.
  ASSERT_NE(camera, std::string_view::npos);
  ASSERT_NE(audio, std::string_view::npos);
  EXPECT_LT(camera, audio);
  // Everything before the first dict, meaning the XML declaration, the DOCTYPE and the plist tag,
  // must equal the Info.plist header.
  EXPECT_TRUE(
      kEntitlementsPlist.starts_with(kExpectedPlist.substr(0, kExpectedPlist.find("<dict>"))));
}

TEST(InfoPlist, BothFilesPassThePropertyListCheck) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("plist-lint-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The third file leaves its dict unclosed. It is the control that shows the tool really rejects
  // bad input, without which two passes would prove little.
  const struct {
    const char* name;
    std::string text;
  } files[] = {{"Info.plist", build_info_plist()},
               {"entitlements.plist", std::string(kEntitlementsPlist)},
               {"broken.plist", "<plist version=\"1.0\"><dict><key>a</key></plist>"}};
  for (const auto& f : files) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(dir / f.name, std::ios::binary) << f.text;
    auto lint = run_command_checked(platform::kPlutilProgram, {"-lint"}, dir / f.name);
    EXPECT_EQ(lint.has_value(), std::string(f.name) != "broken.plist")
        << f.name << ": " << (lint ? *lint : lint.error().chain());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvik::desktop
