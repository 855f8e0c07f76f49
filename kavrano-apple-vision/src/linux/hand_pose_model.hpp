#pragma once
// Hand pose from the pinned two-stage TFLite hand model run on XNNPACK: a
// palm detector on the whole frame, then 21 hand landmarks on a square crop
// turned so that the fingers point up. In a stream of frames a hand found in
// one frame is cropped from its joints in the next, and the palm stage runs
// only when needed. OpenCV (crops) and XNNPACK headers stay in the sources.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform.hpp"
#include "sorvik_image/image_codec.hpp"

namespace kavrano_vision::linux_backend {

using sorvik_image::RgbImage;

// Frame pixels, origin top-left, y downward.
struct FramePoint {
  double x = 0;
  double y = 0;
};

inline constexpr std::size_t kHandLandmarkCount = 21;
using HandLandmarks = std::array<FramePoint, kHandLandmarkCount>;

// The palm stage's input: the frame scaled to fit a square and centred on it.
struct Letterbox {
  int side = 0;
  int scaled_width = 0;
  int scaled_height = 0;
  int pad_x = 0;
  int pad_y = 0;
  double to_frame_x = 1;  // frame pixels per square pixel, horizontally
  double to_frame_y = 1;
};
Letterbox letterbox_for(int width, int height, int side);

struct PalmDetection {
  float score = 0;
  double cx = 0;  // box centre and size, frame pixels
  double cy = 0;
  double w = 0;
  double h = 0;
  std::array<FramePoint, 7> keypoints{};  // 0 the wrist, 2 the middle finger's knuckle
};

// Anchor centres of the palm detector, normalised to its square input, in
// the order of its 2016 outputs.
std::span<const FramePoint> palm_anchors();

// The detector's raw outputs (18 box values and one logit per anchor) to the
// palms above min_score, strongest first after non-maximum suppression, at
// most max_palms.
std::vector<PalmDetection> decode_palms(std::span<const float> boxes, std::span<const float> logits,
                                        const Letterbox& letterbox, float min_score, double max_iou,
                                        int max_palms);

// A square crop of the frame whose up direction is (sin r, -cos r) in frame
// pixels, r being `rotation`.
struct HandRegion {
  double cx = 0;
  double cy = 0;
  double size = 0;
  double rotation = 0;
};

HandRegion region_from_palm(const PalmDetection& palm);
HandRegion region_from_landmarks(const HandLandmarks& joints);

// A point of the crop, given in pixels of a crop_side-square image, in the frame.
FramePoint crop_point_to_frame(const HandRegion& region, double u, double v, int crop_side);

// One hand of the model in the platform's convention: every joint inside the
// frame gets the presence score as its confidence; handedness below 0.5 is a
// left hand, above it a right hand.
HandObservation hand_observation(const HandLandmarks& joints, float presence, float handedness,
                                 int width, int height);

// The models' inputs: the frame letterboxed onto the palm stage's square,
// and the turned square crop of a region for the landmark stage.
inline constexpr int kPalmInputSide = 192;
inline constexpr int kLandmarkInputSide = 224;
RgbImage palm_input(const RgbImage& image);
RgbImage landmark_input(const RgbImage& image, const HandRegion& region);

// The fewest eighths of a JPEG frame whose scaled decode still covers each
// stage's view at the model's size (the letterboxed whole for the palm stage,
// a region's square for the landmark stage), taken up to 1, 2, 4 or 8: the
// scales the codec decodes fastest.
int palm_eighths(int width, int height);
int landmark_eighths(const HandRegion& region);

// Where the two stages take a frame's pixels from: a picture already decoded,
// or the encoded frame, decoded at the scale and crop each stage reads. A JPEG
// whose palm stage needs every pixel (a frame at or below the models' size) is
// decoded whole once, as are other formats, and then read as a decoded one.
class HandFrame {
 public:
  // Refers to `decoded`, which must outlive this.
  explicit HandFrame(const RgbImage& decoded);
  // Refers to `bytes`, which must outlive this; fails for bytes that are no
  // picture the codec reads.
  static sorvik::Result<HandFrame> of_encoded(std::span<const std::uint8_t> bytes);

  // The decode of an area of the JPEG frame scaled to eighths/8 of its size.
  using AreaDecode = std::function<sorvik::Result<RgbImage>(
      std::span<const std::uint8_t> bytes, int eighths, sorvik_image::PixelArea area)>;
  // ---- seam, set from code only: `decode` in place of the codec's ----
  static sorvik::Result<HandFrame> of_encoded(std::span<const std::uint8_t> bytes,
                                              AreaDecode decode);

  int width() const { return width_; }
  int height() const { return height_; }

  // The frame's own pixels, decoded elsewhere (RGBA, rows packed), which
  // must outlive this: the landmark stage crops from them in place instead
  // of decoding. Pixels of another size than the frame's are not its own and
  // are left unused, as they are for a frame decoded whole.
  void crop_from_pixels(const std::uint8_t* rgba, int width, int height);

  // At a scale that also covers the landmark stage of the hands `followed`
  // from the last frame, so that their crops need no second decode.
  sorvik::Result<RgbImage> palm_square(std::span<const HandRegion> followed = {});
  // Decodes once, for all of `regions` that no earlier decode covers, what
  // their crops read.
  sorvik::Status cover(std::span<const HandRegion> regions);
  sorvik::Result<RgbImage> landmark_crop(const HandRegion& region);

 private:
  // Pixels of the frame at `eighths`/8 of its size, from (x, y) of that scaled picture.
  struct View {
    int eighths = 8;
    int x = 0;
    int y = 0;
    RgbImage pixels;
  };
  HandFrame() = default;
  const RgbImage* whole() const { return decoded_ ? decoded_ : full_ ? &*full_ : nullptr; }
  sorvik::Result<const View*> decode_view(int eighths, sorvik_image::PixelArea area);
  const View* view_covering(const HandRegion& region, int eighths) const;

  std::span<const std::uint8_t> bytes_;
  AreaDecode decode_area_;  // empty: the codec's
  const RgbImage* decoded_ = nullptr;
  const std::uint8_t* rgba_ = nullptr;  // crop_from_pixels
  std::optional<RgbImage> full_;        // a whole decode, for frames read whole
  bool scaled_ = false;                 // a JPEG read stage by stage
  int width_ = 0;
  int height_ = 0;
  std::vector<View> views_;
};

// The models' raw outputs, as the graphs give them.
struct PalmOutputs {
  std::vector<float> boxes;   // 18 per anchor
  std::vector<float> scores;  // one logit per anchor
};
struct LandmarkOutputs {
  std::array<float, 3 * kHandLandmarkCount> points{};  // x, y, z in crop pixels
  float presence = 0;
  float handedness = 0;
};

// OpenCV's worker threads (crops, resizes) for the whole process.
void set_opencv_threads(int threads);
// OpenCV's own log lines would land on the wire, whatever OPENCV_LOG_LEVEL says.
void silence_opencv_logging();

enum class HandModelVariant { full, lite };

// What one stream keeps of its last frame: the hands to follow into the next.
struct HandPoseTrack final : HandTrack {
  std::vector<HandLandmarks> hands;
  int frames_since_palm = 0;
  int width = 0;  // of the frame the hands were found in
  int height = 0;
};

class XnnpackHandPose {
 public:
  // `threads` sizes the one XNNPACK pool both models share, the caller counted.
  explicit XnnpackHandPose(std::filesystem::path model_dir,
                           HandModelVariant variant = HandModelVariant::full, int threads = 1);
  ~XnnpackHandPose();
  XnnpackHandPose(const XnnpackHandPose&) = delete;
  XnnpackHandPose& operator=(const XnnpackHandPose&) = delete;

  // Loads both models once; the error, kept, when one is missing, is not the
  // pinned file or holds what the runtime does not run.
  sorvik::Status prepare();

  // One picture on its own: the palm stage always runs and nothing is kept.
  sorvik::Result<std::vector<HandObservation>> detect(const RgbImage& image, int max_hands);
  sorvik::Result<std::vector<HandObservation>> detect(HandFrame& frame, int max_hands);
  // One frame of a stream: hands of the track's last frame are followed from
  // their joints, and this frame's are kept in it. A frame whose pixels fail
  // to decode, or whose reading throws (out of memory), leaves the track as it
  // was.
  sorvik::Result<std::vector<HandObservation>> track(const RgbImage& image, int max_hands,
                                                     HandPoseTrack& track);
  sorvik::Result<std::vector<HandObservation>> track(HandFrame& frame, int max_hands,
                                                     HandPoseTrack& track);
  // The same on the one stream this object keeps itself.
  sorvik::Result<std::vector<HandObservation>> track(const RgbImage& image, int max_hands);

  // One run of a model on an input of its size (palm_input, landmark_input).
  sorvik::Result<PalmOutputs> palm_outputs(const RgbImage& square);
  sorvik::Result<LandmarkOutputs> landmark_outputs(const RgbImage& crop);

 private:
  struct Graphs;
  struct Found {
    HandLandmarks joints;
    float presence = 0;
    float handedness = 0;
  };
  PalmOutputs run_palm(const RgbImage& square);
  LandmarkOutputs run_landmarks(const RgbImage& crop);
  std::vector<HandRegion> palm_regions(HandFrame& frame, int max_hands,
                                       std::span<const HandRegion> followed = {});
  std::optional<Found> landmarks(HandFrame& frame, const HandRegion& region);
  // The hands of the regions added to `hands`, none twice, at most max_hands in all.
  std::vector<Found> hands_in(HandFrame& frame, const std::vector<HandRegion>& regions,
                              int max_hands, std::vector<Found> hands = {});
  // Without a track the palm stage always runs and nothing is kept.
  sorvik::Result<std::vector<HandObservation>> run(HandFrame& frame, int max_hands,
                                                   HandPoseTrack* track);

  std::filesystem::path palm_path_;
  std::filesystem::path landmark_path_;
  const char* palm_sha256_ = nullptr;
  const char* landmark_sha256_ = nullptr;
  int threads_ = 1;
  std::unique_ptr<Graphs> graphs_;
  std::optional<sorvik::Error> load_error_;

  HandPoseTrack own_track_;
};

}  // namespace kavrano_vision::linux_backend
