// The camera-stand build guide: constants plus one live check, whether the
// four printable model files sit in the user's Desktop folder.
#include <array>

#include "desktop_hub/desktop_routes.hpp"
#include "server/responses.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Relative to the home folder, with no slash at either end. stl_folder_ready puts HOME before it
// for the disk check, and periscope_kit puts "~/" before it for display, so the two always name
// the same folder.
constexpr const char* kStlFolder = "Desktop/Cam 3D/Tobrel-Periscope-Cat-DIY-v1";

// `filename` serves both the document and the disk check, so renaming a model here also changes
// which file is looked for. The other two fields are display text.
struct StlFile {
  const char* filename;
  const char* dimensions;
  const char* role;
};

// The array size is written out and has to follow the list. With fewer rows than the size, the
// remaining pointers would be null, and stl_folder_ready would append a null pointer to a string.
constexpr std::array<StlFile, 4> kStlFiles = {{
    {"01_Tobrel_Torso_And_USBHub_Base.stl", "108 x 116 x 96 mm",
     "Weighted torso base (70x38x20mm USB-C hub bay, 6mm A4 alignment lip, 26.8x19.0mm rear "
     "slide-in tail-spine track, 16 deg Cam 2 chest recess)"},
    {"02_Tobrel_CatHead_And_ScreenBezel.stl", "102 x 88 x 110 mm (incl. ears + tenon)",
     "Cat head (48x40x8mm visor pocket for a small display + MCU or a snap face, 30mm speaker "
     "vents)"},
    {"03_Tobrel_CurvedTail_TopPeriscope_305mm.stl", "46 x 126 x 331 mm (305mm optical height)",
     "Raised cat-tail periscope (92mm overhang, 36 deg pitch, 38x38mm + 28x28/34x34 M2 bosses, "
     "22mm lens port, 6.5mm rear USB cable groove)"},
    {"04_Tobrel_SnapFace_And_CameraAdapters.stl", "181 x 40 x 10 mm (single plate)",
     "Accessory plate (4-color snap face cover 47.4x39.4x5mm, 38-to-32mm M2 board adapter, "
     "60x9mm laptop-strip USB camera clip)"},
}};

// `range` is the text shown to readers, while `min` and `max` hold the same bounds as numbers, for
// example "260,000 - 480,000 VND" beside 260000 and 480000. Nothing derives one from the other, so
// a price change touches all three.
struct BomPart {
  const char* part;
  const char* tier;
  const char* keyword;
  const char* range;
  std::uint32_t min;
  std::uint32_t max;
  const char* notes;
};

// The totals under estimatedTotalVnd in periscope_kit are literals and are not summed from these
// rows, so they don't follow an edit made here. Row order is the order in the document.
constexpr std::array<BomPart, 6> kBom = {{
    {"Overhead USB UVC Camera (38x38mm M12)", "v1 Core",
     "Module camera USB OV2710 1080P M12 2.1mm khong meo / IMX258 / IMX179",
     "260,000 - 480,000 VND", 260000, 480000, "Direct M2 mount in 36 deg top hood (22mm aperture)"},
    {"M12 2.1mm No-Distortion Glass Lens", "v1 Lens",
     "Ong kinh M12 2.1mm khong meo no distortion 120 do", "65,000 - 110,000 VND", 65000, 110000,
     "Manual focus locked at 30 cm; avoid 170 deg fisheye"},
    {"Compact 4-Port USB-C Mini Hub", "v1 Core", "Hub USB C 4 cong Orico mini / Ugreen mini",
     "85,000 - 145,000 VND", 85000, 145000,
     "Tucks into 70x38x20mm torso bay; single USB-C cable out rear"},
    {"M2 Screws + 300g Steel Washer Ballast", "v1 Core", "Oc vit M2 6mm 8mm + Long den sat M10",
     "20,000 - 35,000 VND", 20000, 35000, "Zero soldering; stabilizes 305mm overhang on desk"},
    {"Optional Chest Cam 2 Grazing UVC (32x32/38x38)", "v2 3D Depth",
     "Module camera USB OV9732 720P 32x32 / GC2053 1080P", "140,000 - 210,000 VND", 140000, 210000,
     "Mounts in 16 deg torso chest recess for 3D finger-height check"},
    {"Optional Animated Cat-Eyes Display + MCU", "v2 Display",
     "Man hinh IPS ST7789 1.54 inch / 2.0 inch + ESP32-S3 SuperMini", "130,000 - 190,000 VND",
     130000, 190000, "Drop into 48x40x8mm head visor pocket (or use printed snap face)"},
}};

// Answers true only if every listed file passes, and stops at the first that doesn't. Problems are
// not reported separately: an unset HOME, an absent folder and a file that is too small all give
// false.
bool stl_folder_ready() {
  const auto home = env_var("HOME");
  // Without a usable home path there is nothing to look for, so the guide is still served, with
  // the folder marked as not ready.
  if (!home || !is_valid_utf8(*home)) return false;
  // With HOME set to /Users/a this gives "/Users/a/Desktop/Cam 3D/Tobrel-Periscope-Cat-DIY-v1/",
  // so a file name can be appended directly.
  const std::string folder = *home + "/" + kStlFolder + "/";
  // A file without a size counts as 0 bytes and fails. The bound is exclusive: 1024 bytes is still
  // not ready and 1025 is, so an empty or stub file doesn't pass as a model. The content itself is
  // not examined.
  for (const StlFile& file : kStlFiles)
    if (regular_file_size(folder + file.filename).value_or(0) <= 1024) return false;
  return true;
}

// Builds the kit from the two tables and fixed text without touching the disk. The result lacks
// stlFolderReady, which build_diy_hardware_blueprint adds.
Json periscope_kit() {
  Json files = Json::array();
  for (const StlFile& f : kStlFiles)
    files.push_back(
        Json{{"dimensionsMm", f.dimensions}, {"filename", f.filename}, {"role", f.role}});
  // Renames some fields on the way out: `keyword` becomes shopeeKeyword, and `min`, `max` and
  // `range` become vndMin, vndMax and vndRange. Clients see only those names.
  Json bom = Json::array();
  for (const BomPart& p : kBom)
    bom.push_back(Json{{"notes", p.notes},
                       {"part", p.part},
                       {"shopeeKeyword", p.keyword},
                       {"tier", p.tier},
                       {"vndMax", p.max},
                       {"vndMin", p.min},
                       {"vndRange", p.range}});
  // A brace list made up of pairs that each start with a string becomes a JSON object, which is
  // how the nested sections are formed. Real lists are written with Json::array so that their type
  // doesn't depend on that rule. The two finished arrays are moved in, so they can't be used
  // afterwards.
  return Json{
      {"name", "Tobrel Periscope Cat DIY Kit (v1 Pure-USB + v2 Dual-Cam)"},
      {"tagline",
       "Overhanging cat-tail periscope stand sized for Shopee Vietnam 38x38mm USB UVC M12 camera "
       "boards with zero external tripod."},
      {"stlFolderPath", std::string("~/") + kStlFolder},
      {"generatorCommand",
       "cmake --build --preset default --target sorvik-generators && "
       "./build/default/sorvik-generators --tobrel-only"},
      {"opticalGeometry",
       {{"heightMm", 305},
        {"forwardOverhangMm", 92},
        {"downwardPitchDeg", 36},
        {"recommendedLens", "2.1mm M12 No-Distortion (110-120 deg DFOV)"},
        {"focusLockDistanceCm", 30},
        {"targetSheetMm", "210 x 297 mm (A4 portrait)"},
        {"pawAlignmentLipMm", 6},
        {"torsoFootprintMm", "108 x 116 x 96 mm"},
        {"usbHubBayMm", "70 x 38 x 20 mm"},
        {"chestCam2HeightMm", 82},
        {"chestCam2PitchDeg", 16}}},
      {"stlFiles", std::move(files)},
      {"readmeFilename", "README-TOBREL-SHOPEE-VN-DIY.md"},
      {"bambuPrintProfile",
       {{"printer", "Bambu Lab H2S"},
        {"material", "Matte PETG (4-Color AMS)"},
        {"layerHeightMm", 0.2},
        {"infill", "15% gyroid"},
        {"wallLoops", 3},
        {"colors", Json::array({"Matte White", "Charcoal", "Amber", "Blush"})}}},
      {"lensSelectionRules",
       Json::array({"Choose 2.1mm or 2.8mm No-Distortion (110-120 deg DFOV) M12 glass lenses "
                    "instead of 170 deg fisheye so A4 corner AprilTags stay rectilinear.",
                    "Lock manual-thread M12 focus directly at 30 cm using Vizu Riride Laplacian "
                    "sharpness and tighten the lock ring so hand entry never triggers autofocus "
                    "hunting."})},
      {"estimatedTotalVnd",
       {{"v1PureUsbRange", "430,000 - 650,000 VND"},
        {"fullKitRange", "430,000 - 920,000 VND"},
        {"minVnd", 430000},
        {"maxVnd", 920000}}},
      {"shopeeVnBom", std::move(bom)},
  };
}

// Both entries carry the same seven kinds of facts under the same keys, apart from their values,
// so a client can lay them side by side. A new mode should bring the full set of keys.
Json phone_lens_modes() {
  return Json{
      {"summary",
       "Compare iPhone 0.5x Ultra-Wide (close low table footprint, No-LiDAR) vs 1x Main Wide "
       "(sharpest LiDAR-assisted focus at 28-35 cm elevation)."},
      {"modes",
       Json::array(
           {Json{{"id", "iphone_0_5x_ultrawide"},
                 {"lensLabel", "0.5x Ultra-Wide (13 mm, 120 deg, No-LiDAR)"},
                 {"recommendedStandHeightCm", "18 - 24 cm"},
                 {"lidarSupport", false},
                 {"bestFor",
                  "Compact tabletop stands, full A4 coverage at low height, or tight laptop "
                  "desks"},
                 {"tradeoffs",
                  "No depth channel and lower corner pixel density; relies on strong diffuse "
                  "desk lighting, page homography with finger kinematics over time, or Cam 2 "
                  "grazing depth."}},
            Json{{"id", "iphone_1x_main_wide"},
                 {"lensLabel", "1x Main Wide (24 mm, 78 deg, LiDAR-AF)"},
                 {"recommendedStandHeightCm", "28 - 35 cm (A4) / 22 - 26 cm (A5)"},
                 {"lidarSupport", true},
                 {"bestFor",
                  "Highest AprilTag + handwriting sharpness and Pro iPhone LiDAR-assisted focus "
                  "lock"},
                 {"tradeoffs",
                  "Requires higher stand elevation for full A4; lock AE/AF after initial sheet "
                  "detection to avoid hand-triggered focus hunting."}}})}};
}

// The checklist is fixed text and doesn't record which steps a user has finished; the ids are what
// a client can hold on to.
Json first_run_checklist() {
  // Gives every step the same five keys. The number is passed by hand, so inserting a step means
  // renumbering the ones after it to match their place in the array.
  auto step = [](int n, const char* id, const char* title, const char* tab, const char* action) {
    return Json{{"step", n}, {"id", id}, {"title", title}, {"targetTab", tab}, {"action", action}};
  };
  // The first four steps point to the "hardware" tab and the last to "telemetry". Some texts also
  // mention tabs by number, so moving a tab affects the wording as well as targetTab.
  return Json::array(
      {step(1, "mb_facetime_hd", "Built-in FaceTime HD Camera", "hardware",
            "Grant camera permission, confirm the built-in FaceTime HD camera appears in the "
            "camera hardware matrix, and run one baseline optical check (confirm the mirror-clip "
            "orientation when testing on the lid)."),
       step(2, "mb_continuity_iphone", "Continuity iPhone (0.5x Ultra-Wide vs 1x Wide)", "hardware",
            "Connect an iPhone through Continuity Camera or the LAN QR bridge and benchmark "
            "close-table 0.5x framing against elevated 1x framing."),
       step(3, "mb_diy_uvc_m12", "DIY USB UVC M12 Camera (Tobrel 305 mm)", "hardware",
            "Plug in the 38x38 mm M12 camera board over USB-C, turn the lens barrel at 30 cm "
            "until the Laplacian sharpness peaks, tighten the lock ring, and confirm compatibility "
            "tier S or A."),
       step(4, "mb_microphone_check", "Microphone Acoustic & Echo Check", "hardware",
            "Run the 2-second Voice Test and Speaker-to-Mic Echo Loopback in Tab 2 to verify SNR "
            ">= 18 dB, zero clipping, and clean Eyes-Free readiness."),
       step(5, "mb_cloud_telemetry_sync", "Cloud Telemetry & Camera Matrix Sync", "telemetry",
            "Confirm the learner zero-PII privacy mode in Tab 4, then sync the device and camera "
            "profiles to the cloud service.")});
}

}  // namespace

Json build_diy_hardware_blueprint() {
  Json kit = periscope_kit();
  // The live check is added here, on a kit that is otherwise constant, and runs again on every
  // call. It must come before the kit is moved into the document below.
  kit["stlFolderReady"] = stl_folder_ready();
  return Json{{"ok", true},
              {"schemaVersion", "tobrel.diy.blueprint.v1"},
              {"tobrelPeriscopeDiy", std::move(kit)},
              {"iphoneUltrawideTableMode", phone_lens_modes()},
              {"macbookFirstRunChecklist", first_run_checklist()}};
}

// Uses neither the state nor the request, and keeps no cached copy, so model files added to the
// folder show up in the next reply without a restart.
HttpResponse api_desktop_diy_hardware_blueprint(AppState&, const HttpRequest&) {
  return json_response(200, build_diy_hardware_blueprint());
}

}  // namespace sorvik::lab
