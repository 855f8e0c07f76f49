/*
 * Checks pose recovery, focal length estimates and fingertip height against a pinhole camera whose
 * rotation and position are known. TrueCamera supplies both the homography given to the code under
 * test and the axes, position and pixels expected back. Most tests use exact maps and tolerances
 * near 1e-6; one goes the long way through a rendered sheet, tag detection, page solve and
 * refinement, with looser limits. The rest feed in degenerate or inconsistent data, which must
 * yield no result or, for a focal length, a usable fallback.
 */
#include "sorvik_cv/pnp_3d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

constexpr int kW = 1280, kH = 720;
// Multiplying converts degrees to radians; dividing by it converts back.
constexpr double kDeg = std::numbers::pi / 180;

// The renderer's pinhole camera, principal point at the frame centre, as
// ground truth: rotation R (sheet offsets with z away from the camera into
// camera coordinates) and the depth of the anchor.
struct TrueCamera {
  kit::ViewPose view;
  // Row-major, so r[i * 3 + j] is row i, column j; the methods below depend on that layout.
  std::array<double, 9> r{};
  // Distance along the optical axis in mm: 1000 px over 3 px/mm gives 333.3 mm.
  double depth = 0;

  explicit TrueCamera(kit::ViewPose v) : view(v) {
    // Overrides the caller's anchor pixel, so the anchor always projects to the principal point
    // that the solver is told to assume.
    view.anchor_px = {kW / 2.0, kH / 2.0};
    const double rz = v.roll_deg * kDeg, rx = v.tilt_x_deg * kDeg, ry = v.tilt_y_deg * kDeg;
    const std::array<double, 9> mz{
        std::cos(rz), -std::sin(rz), 0, std::sin(rz), std::cos(rz), 0, 0, 0, 1};
    const std::array<double, 9> my{std::cos(ry),  0, std::sin(ry), 0, 1, 0,
                                   -std::sin(ry), 0, std::cos(ry)};
    const std::array<double, 9> mx{
        1, 0, 0, 0, std::cos(rx), -std::sin(rx), 0, std::sin(rx), std::cos(rx)};
    // Roll acts first on the sheet, then the y tilt, then the x tilt. The order has to agree with
    // the renderer's homography, otherwise the expected axes would describe another camera.
    r = mul(mx, mul(my, mz));
    depth = v.focal_px / v.px_per_mm;
  }
  static std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> out{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) out[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return out;
  }
  Homography homography() const { return kit::view_homography(view); }
  // Camera centre in sheet coordinates, obtained by taking the optical axis back through the
  // transposed rotation: the third row times depth, subtracted from the anchor. The z term has the
  // opposite sign because the rotation counts z away from the camera while a position counts
  // height above the sheet. Seen straight down, r[8] is 1 and the height equals depth.
  Vec3 position() const {
    return {view.anchor_mm.x - depth * r[6], view.anchor_mm.y - depth * r[7], depth * r[8]};
  }
  // Sheet axes x, y and the normal toward the camera, in camera coordinates.
  Vec3 axis(int k) const {
    // Column k of the rotation. The third one is negated because it points away from the camera.
    const double sign = k == 2 ? -1 : 1;
    return {sign * r[k], sign * r[3 + k], sign * r[6 + k]};
  }
  // Pixel of the point `height` mm above sheet point (x, y).
  Point2 project(double x, double y, double height) const {
    // Height is negated for the same z direction. The offset is then rotated, moved out by depth
    // and divided by its z.
    const Vec3 s{x - view.anchor_mm.x, y - view.anchor_mm.y, -height};
    Vec3 c{};
    for (int i = 0; i < 3; ++i) c[i] = r[i * 3] * s[0] + r[i * 3 + 1] * s[1] + r[i * 3 + 2] * s[2];
    c[2] += depth;
    return {view.focal_px * c[0] / c[2] + view.anchor_px.x,
            view.focal_px * c[1] / c[2] + view.anchor_px.y};
  }
};

kit::ViewPose view(double tilt_x, double tilt_y, double roll, double focal = 1000, double ppm = 3) {
  kit::ViewPose v;
  v.tilt_x_deg = tilt_x, v.tilt_y_deg = tilt_y, v.roll_deg = roll, v.focal_px = focal,
  v.px_per_mm = ppm;
  return v;
}

// Rounding can push the cosine of two equal directions slightly above 1, where acos returns NaN;
// the clamp prevents that.
double angle_deg(const Vec3& a, const Vec3& b) {
  const double d = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) /
                   (std::hypot(a[0], a[1], a[2]) * std::hypot(b[0], b[1], b[2]));
  return std::acos(std::clamp(d, -1.0, 1.0)) / kDeg;
}

double distance(const Vec3& a, const Vec3& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

void expect_pose_matches(const PlanarPose3D& pose, const TrueCamera& cam, double max_deg,
                         double max_mm) {
  EXPECT_LT(angle_deg(pose.r1(), cam.axis(0)), max_deg);
  EXPECT_LT(angle_deg(pose.r2(), cam.axis(1)), max_deg);
  EXPECT_LT(angle_deg(pose.r3(), cam.axis(2)), max_deg);
  EXPECT_LT(distance(pose.camera_position_mm, cam.position()), max_mm);
}

// Covers a head-on view, tilts about either axis and both together, rolls up to 170 degrees and
// several focal lengths, so a swapped axis or a wrong sign shows up.
const kit::ViewPose kViews[] = {view(0, 0, 0), view(25, 0, 10), view(-35, 20, -30, 800),
                                view(0, 50, 90, 600), view(55, -15, 170, 1400, 2.5)};

TEST(PlanarPose, RecoversKnownCamerasFromTheirHomography) {
  for (const kit::ViewPose& v : kViews) {
    SCOPED_TRACE(testing::Message() << v.tilt_x_deg << "/" << v.tilt_y_deg << "/" << v.roll_deg);
    const TrueCamera cam(v);
    const auto pose = decompose_planar_pose_3d(cam.homography(), 1, kW, kH, v.focal_px);
    ASSERT_TRUE(pose);
    expect_pose_matches(*pose, cam, 1e-6, 1e-6);
    EXPECT_EQ(pose->cx, kW / 2.0);
    const Vec3 c = cam.position();
    // (74, 105) is the centre of the 148 x 210 mm sheet. Distance, elevation and azimuth are
    // measured from there, not from the sheet's origin corner.
    const double dx = c[0] - 74, dy = c[1] - 105;
    EXPECT_NEAR(pose->distance_mm, std::hypot(dx, dy, c[2]), 1e-6);
    EXPECT_NEAR(pose->elevation_deg,
                std::clamp(std::asin(c[2] / pose->distance_mm) / kDeg, 2.0, 89.0), 1e-6);
    // With the camera above the centre there is no horizontal direction, so azimuth is compared
    // only when it is more than 1 mm to the side. It is 0 toward +y and grows toward -x.
    if (std::hypot(dx, dy) > 1) {
      EXPECT_NEAR(pose->azimuth_deg, std::atan2(-dx, dy) / kDeg, 1e-6);
    }

    // The rebuilt map is the input map for an exact rotation.
    const Homography rebuilt = pose->rebuild_homography();
    // The entries compare directly because both maps share one scale. The tolerance grows with the
    // entry, since offsets run to hundreds while the perspective terms are close to zero.
    const Homography truth = cam.homography();
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(rebuilt[k], truth[k], 1e-9 * (1 + std::abs(truth[k]))) << k;
  }
}

TEST(PlanarPose, EnlargedPrintScalesTheTranslation) {
  // The A5 layout printed at twice the size: the same image seen from twice as far.
  kit::ViewPose v = view(30, 10, 5);
  const TrueCamera near_cam(v);
  const Homography h = near_cam.homography();
  const auto pose = decompose_planar_pose_3d(h, 2, kW, kH, v.focal_px);
  ASSERT_TRUE(pose);
  // All three coordinates double because they are measured from the sheet's origin; the direction
  // of the normal doesn't change.
  const Vec3 c = near_cam.position();
  EXPECT_LT(distance(pose->camera_position_mm, {2 * c[0], 2 * c[1], 2 * c[2]}), 1e-6);
  EXPECT_LT(angle_deg(pose->r3(), near_cam.axis(2)), 1e-6);
}

TEST(PlanarPose, RecoversARenderedCameraFromDetectedTags) {
  const kit::PageImage page = kit::render_a5_sheet({});
  const DetectOptions options;
  for (const kit::ViewPose& v :
       {view(20, 0, 15, 1000, 3), view(-30, 25, -40, 900, 2.6), view(10, -40, 100, 1100, 2.8)}) {
    SCOPED_TRACE(testing::Message() << v.tilt_x_deg << "/" << v.tilt_y_deg << "/" << v.roll_deg);
    const TrueCamera cam(v);
    const auto frame = kit::project_page(page, cam.homography(), kW, kH, kit::kDesk, 2);
    const auto tags = detect_april_tags(frame.bytes(), kW, kH, options);
    const PageSolve solve = solve_a5_page_homography_with_frame(tags, a5_sheet_spec(), kW, kH);
    ASSERT_TRUE(solve.locked && solve.h_mm_to_cam);
    const auto pose = decompose_planar_pose_3d(*solve.h_mm_to_cam, 1, kW, kH, v.focal_px);
    ASSERT_TRUE(pose);
    const auto refined = refine_pose_translation_from_tags(*pose, tags);
    ASSERT_TRUE(refined);
    // One degree and 2 mm instead of 1e-6, because the corners now come from detection in a
    // rendered image.
    expect_pose_matches(*refined, cam, 1.0, 2.0);
    EXPECT_LT(distance(refined->translation_mm, pose->translation_mm), 40);
    // Refinement changes the translation, so the stored homography has to be rebuilt with it; a
    // stale map would differ here.
    const Homography rebuilt = refined->rebuild_homography();
    for (int k = 0; k < 9; ++k) EXPECT_EQ(refined->homography[k], rebuilt[k]);
  }
}

TEST(PlanarPose, RefusesDegenerateInputsAndImplausibleDistances) {
  const TrueCamera cam(view(20, 0, 0));
  const Homography h = cam.homography();
  // The untouched map is accepted, so each refusal below comes from the single input that was
  // changed.
  EXPECT_TRUE(decompose_planar_pose_3d(h, 1, kW, kH, 1000));
  EXPECT_FALSE(decompose_planar_pose_3d(h, 1, 15, kH, 1000));
  EXPECT_FALSE(decompose_planar_pose_3d(h, 1, kW, kH, 20));
  EXPECT_FALSE(decompose_planar_pose_3d(h, 1, kW, kH, std::nan("")));
  Homography broken = h;
  broken[4] = std::nan("");
  EXPECT_FALSE(decompose_planar_pose_3d(broken, 1, kW, kH, 1000));
  // A wrong focal length shows as unequal axes in a strongly tilted view.
  EXPECT_FALSE(decompose_planar_pose_3d(TrueCamera(view(70, 0, 0)).homography(), 1, kW, kH, 100));

  // 1000 / 40 = 25 mm and 1000 / 0.25 = 4000 mm from the sheet centre.
  EXPECT_FALSE(
      decompose_planar_pose_3d(TrueCamera(view(0, 0, 0, 1000, 40)).homography(), 1, kW, kH, 1000));
  EXPECT_FALSE(decompose_planar_pose_3d(TrueCamera(view(0, 0, 0, 1000, 0.25)).homography(), 1, kW,
                                        kH, 1000));

  // Looking straight down reports 89 degrees, a grazing view at least 2.
  EXPECT_EQ(decompose_planar_pose_3d(TrueCamera(view(0, 0, 0)).homography(), 1, kW, kH, 1000)
                ->elevation_deg,
            89);
  // 1 m away at 1 degree over the sheet (17 mm high).
  const auto low =
      decompose_planar_pose_3d(TrueCamera(view(89, 0, 0, 1000, 1)).homography(), 1, kW, kH, 1000);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->elevation_deg, 2);
}

TEST(PlanarPose, TranslationRefinementRejectsPoorFits) {
  const TrueCamera cam(view(20, 10, 5));
  const auto pose = decompose_planar_pose_3d(cam.homography(), 1, kW, kH, 1000);
  ASSERT_TRUE(pose);
  // Ideal detections of the four corner tags, straight from the true camera.
  std::vector<DetectedTag> tags;
  const auto anchor_spec = a5_sheet_spec();
  for (std::uint16_t id = 0; id < 4; ++id) {
    DetectedTag t;
    t.id = id;
    const Point2 c = anchor_spec.corner_centers_mm[id];
    // Half the side of a 12.5 mm tag square, whose corners are listed from the lowest x and y,
    // along x first.
    const double g = 6.25;
    const Point2 sq[4] = {
        {c.x - g, c.y - g}, {c.x + g, c.y - g}, {c.x + g, c.y + g}, {c.x - g, c.y + g}};
    for (int j = 0; j < 4; ++j) t.corners[j] = cam.project(sq[j].x, sq[j].y, 0);
    tags.push_back(t);
  }
  // Exact corners leave nothing to correct, so the translation must stay where it was.
  const auto exact = refine_pose_translation_from_tags(*pose, tags);
  ASSERT_TRUE(exact);
  EXPECT_LT(distance(exact->translation_mm, pose->translation_mm), 1e-6);

  // A tag printed turned a quarter lists its corners from another start.
  std::vector<DetectedTag> turned = tags;
  turned[1].rot = 1;
  // Rotating through reverse iterators moves the last corner to the front: 0, 1, 2, 3 becomes 3,
  // 0, 1, 2. The rot value of 1 lets the refinement pair the corners again; ignoring it would put
  // each one a full tag side away.
  std::rotate(turned[1].corners.rbegin(), turned[1].corners.rbegin() + 1, turned[1].corners.rend());
  const auto turned_fit = refine_pose_translation_from_tags(*pose, turned);
  ASSERT_TRUE(turned_fit);
  EXPECT_LT(distance(turned_fit->translation_mm, pose->translation_mm), 1e-6);

  // Too few corners, a non-finite corner, an id with no anchor.
  EXPECT_FALSE(refine_pose_translation_from_tags(*pose, std::span(tags).first(0)));
  std::vector<DetectedTag> odd = {tags[0]};
  odd[0].corners[2].x = std::nan("");
  EXPECT_FALSE(refine_pose_translation_from_tags(*pose, odd));
  odd = {tags[0]};
  odd[0].id = 7;
  EXPECT_FALSE(refine_pose_translation_from_tags(*pose, odd));

  // A held pose 60 mm off: the tags pull it back too far to trust.
  PlanarPose3D stale = *pose;
  // Only the translation is wrong. The fit itself would be perfect, so it is the size of the move
  // that causes the refusal.
  stale.translation_mm[0] += 60;
  EXPECT_FALSE(refine_pose_translation_from_tags(stale, tags));

  // Corners scattered by several pixels cannot be explained by a translation.
  std::vector<DetectedTag> noisy = tags;
  // The sign alternates within each tag, so the errors cancel on average. Shifting the sheet can't
  // absorb them and a residual of about 11 px remains.
  for (std::size_t i = 0; i < noisy.size(); ++i)
    for (int j = 0; j < 4; ++j) noisy[i].corners[j].x += (i + j) % 2 ? 11 : -11;
  EXPECT_FALSE(refine_pose_translation_from_tags(*pose, noisy));
}

// Known names use a fixed ratio, the others a field of view. A 4:3 frame from the C920 counts as a
// crop of a 16:9 one, so 640 is scaled by 4/3 first. The longer side is what matters: 100 x 2000
// gives a half-width of 1000. Names match without regard to case or outer spaces.
TEST(FocalLength, PriorsFromCameraNames) {
  struct Case {
    const char* name;
    double w, h, focal;
  };
  const Case cases[] = {
      {"HD Pro Webcam C920", 1920, 1080, 0.8342 * 1920},
      {" Logitech C920 ", 640, 480, 0.8342 * 640 * 4 / 3},
      {"Logitech StreamCam", 1280, 720, 0.7076 * 1280},
      {"Logi BRIO", 1280, 720, 0.576 * 1280},
      {"Studio Display Camera", 1920, 1080, 0.35 * 1920},
      {"USB Camera", 1280, 720, 640 / std::tan(32.5 * kDeg)},
      {"iPhone Ultra Wide Camera", 1280, 720, 640 / std::tan(54 * kDeg)},
      {"", std::nan(""), 10, 32 / std::tan(32.5 * kDeg)},  // sides below 64 px count as 64
      {"DIY M12 2.1mm", 100, 2000, 1000 / std::tan(49 * kDeg)},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(resolve_camera_prior_focal_px(c.name, c.w, c.h), c.focal, 1e-9) << c.name;
  // Plain numbers as a cross-check on the formulas in the table: 0.8342 * 853.3 = 711.9.
  EXPECT_NEAR(resolve_camera_prior_focal_px("c920", 640, 480), 711.9, 0.05);
  EXPECT_NEAR(resolve_camera_prior_focal_px("USB Camera", 1280, 720), 1004.6, 0.05);
}

TEST(FocalLength, RefinementMovesTowardTheTrueFocalAndKeepsHeadOnPriors) {
  const TrueCamera cam(view(35, 25, 20, 900));
  const Homography h = cam.homography();
  EXPECT_NEAR(refine_focal_zhang(h, kW, kH, 900), 900, 1e-6);
  const double from_low = refine_focal_zhang(h, kW, kH, 700);
  const double from_high = refine_focal_zhang(h, kW, kH, 1200);
  // At least 70% of the error must go: from 700 the result has to pass 840, and from 1200 it has
  // to drop below 990, with 900 being true.
  EXPECT_GT(from_low, 700 + 0.7 * 200);
  EXPECT_LT(from_high, 1200 - 0.7 * 300);

  const Homography head_on = TrueCamera(view(0, 0, 0)).homography();
  // A head-on view has no perspective to measure focal length from, so the prior is kept. It is
  // still limited: 5000 drops to 2.15 * 1280 = 2752, and NaN becomes 0.85 * 1280 = 1088.
  EXPECT_EQ(refine_focal_zhang(head_on, kW, kH, 1000), 1000);
  EXPECT_EQ(refine_focal_zhang(head_on, kW, kH, 5000), 2.15 * kW);
  EXPECT_EQ(refine_focal_zhang(head_on, kW, kH, std::nan("")), 0.85 * kW);
  Homography broken = h;
  broken[0] = std::nan("");
  // An unusable map also returns the prior, so the caller gets a finite focal length.
  EXPECT_EQ(refine_focal_zhang(broken, kW, kH, 700), 700);
}

TEST(FingerHeight, TriangulatesRisingAndLeaningFingertips) {
  const TrueCamera cam(view(-40, 15, 10, 900, 2.5));
  const auto pose = decompose_planar_pose_3d(cam.homography(), 1, kW, kH, 900);
  ASSERT_TRUE(pose);

  // Without a reach hint the finger is taken to rise straight up, so the length along its path
  // equals its height and the tip stays above the touch point.
  for (double height : {0.0, 4.0, 18.0, 60.0}) {
    const Point2 seen = cam.project(60, 120, height);
    const auto e = triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, seen.x, seen.y, 0);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->height_mm, height, 1e-6);
    EXPECT_NEAR(e->along_mm, height, 1e-6);
    EXPECT_NEAR(e->off_axis_px, 0, 1e-6);
    EXPECT_NEAR(e->tip_sheet.x, 60, 1e-9);
    EXPECT_NEAR(std::hypot(e->image_dir[0], e->image_dir[1]), 1, 1e-12);
  }

  // A finger reaching from a knuckle 80 mm away leans toward it as it rises.
  const FingerReachHint reach{{60, 200}, 80};
  const Point2 leaning =
      cam.project(60, 120 + 10, 10);  // (D, E) = (0, 1): 10 mm up, 10 mm toward y
  const auto lean = triangulate_finger_height_3d(*pose, reach, 60, 120, leaning.x, leaning.y, 0);
  ASSERT_TRUE(lean);
  EXPECT_NEAR(lean->height_mm, 10, 1e-6);
  EXPECT_NEAR(lean->tip_sheet.y, 130, 1e-6);

  // The pad's thickness comes off the height, never below the sheet.
  const Point2 seen = cam.project(60, 120, 5);
  // 5 mm measured less a 3 mm pad leaves 2 mm; with an 8 mm pad the result stops at 0 instead of
  // going to -3.
  EXPECT_NEAR(
      triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, seen.x, seen.y, 3)->height_mm, 2,
      1e-6);
  EXPECT_EQ(
      triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, seen.x, seen.y, 8)->height_mm, 0);

  // A point off to the side of the rising line reports how far off it is.
  const auto e = triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, seen.x, seen.y, 0);
  // Steps 7 px at right angles to the rising line. image_dir has unit length, so the offset is
  // exactly 7 px and the height stays at 5 mm.
  const Point2 side{seen.x - 7 * e->image_dir[1], seen.y + 7 * e->image_dir[0]};
  const auto off = triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, side.x, side.y, 0);
  ASSERT_TRUE(off);
  EXPECT_NEAR(off->off_axis_px, 7, 1e-9);
  EXPECT_NEAR(off->height_mm, 5, 1e-6);

  // A non-finite value gives no estimate, whether it is in the sheet point or in the pixel.
  EXPECT_FALSE(
      triangulate_finger_height_3d(*pose, std::nullopt, std::nan(""), 120, seen.x, seen.y, 0));
  EXPECT_FALSE(triangulate_finger_height_3d(*pose, std::nullopt, 60, 120, seen.x, INFINITY, 0));
}

}  // namespace
}  // namespace sorvik_cv
