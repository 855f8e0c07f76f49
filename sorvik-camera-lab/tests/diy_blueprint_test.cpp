// The camera-stand blueprint: its one live check, whether the four model
// files are in the user's folder, and the shape of the fixed document.
#include <gtest/gtest.h>

#include "desktop_hub/desktop_routes.hpp"
#include "env_guard.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

bool folder_ready() {
  return build_diy_hardware_blueprint()["tobrelPeriscopeDiy"]["stlFolderReady"].get<bool>();
}

TEST(DiyBlueprint, StlFolderReadyNeedsAllFourFilesOverOneKiB) {
  testing::TempDir home;
  testing::EnvGuard env;
  const fs::path folder = home.path() / "Desktop/Cam 3D/Tobrel-Periscope-Cat-DIY-v1";
  const Json doc = build_diy_hardware_blueprint();
  std::vector<std::string> names;
  for (const Json& f : doc["tobrelPeriscopeDiy"]["stlFiles"]) names.push_back(f["filename"]);
  ASSERT_EQ(names.size(), 4u);

  env.unset("HOME");
  const Json without_home = build_diy_hardware_blueprint();
  EXPECT_FALSE(folder_ready());
  env.set("HOME", home.path().string());
  EXPECT_FALSE(folder_ready());
  for (std::size_t i = 0; i < 3; ++i)
    testing::write_test_file(folder / names[i], std::string(2048, 's'));
  EXPECT_FALSE(folder_ready());
  testing::write_test_file(folder / names[3], std::string(1024, 's'));
  EXPECT_FALSE(folder_ready());
  testing::write_test_file(folder / names[3], std::string(1025, 's'));
  EXPECT_TRUE(folder_ready());
  // A folder under a file's name does not count.
  fs::remove(folder / names[0]);
  fs::create_directory(folder / names[0]);
  EXPECT_FALSE(folder_ready());
  fs::remove(folder / names[0]);
  testing::write_test_file(folder / names[0], std::string(2048, 's'));

  // Two calls agree, and only the live flag differs from the HOME-less one.
  const Json a = build_diy_hardware_blueprint();
  EXPECT_EQ(a, build_diy_hardware_blueprint());
  Json b = a;
  b["tobrelPeriscopeDiy"]["stlFolderReady"] = false;
  EXPECT_EQ(b, without_home);
}

TEST(DiyBlueprint, DocumentShape) {
  const Json doc = build_diy_hardware_blueprint();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["schemaVersion"], "tobrel.diy.blueprint.v1");
  const Json& kit = doc["tobrelPeriscopeDiy"];
  EXPECT_EQ(kit["stlFolderPath"], "~/Desktop/Cam 3D/Tobrel-Periscope-Cat-DIY-v1");
  EXPECT_EQ(kit["opticalGeometry"]["heightMm"], 305);
  EXPECT_EQ(kit["opticalGeometry"].size(), 11u);
  EXPECT_TRUE(kit["bambuPrintProfile"]["layerHeightMm"].is_number_float());
  EXPECT_EQ(kit["shopeeVnBom"].size(), 6u);
  EXPECT_EQ(kit["estimatedTotalVnd"]["maxVnd"], 920000);
  EXPECT_EQ(doc["iphoneUltrawideTableMode"]["modes"][1]["lidarSupport"], true);
  const Json& steps = doc["macbookFirstRunChecklist"];
  ASSERT_EQ(steps.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(steps[i]["step"], i + 1);
  EXPECT_EQ(steps[4]["targetTab"], "telemetry");
  // Written with keys in ascending order at every depth.
  EXPECT_TRUE(dump_json(doc).starts_with(R"({"iphoneUltrawideTableMode":{"modes":[{"bestFor":)"));
}

}  // namespace
}  // namespace sorvik::lab
