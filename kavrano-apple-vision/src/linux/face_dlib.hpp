#pragma once
// Face boxes from dlib's frontal face detector and landmarks from its
// 68-point shape predictor, laid onto the face regions of the wire records.
// dlib's headers are heavy, so they stay in face_dlib.cpp alone.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "sorvik_image/image_codec.hpp"
#include "platform.hpp"

namespace kavrano_vision::linux_backend {

using sorvik_image::GrayImage;

// The 68-point model's indices for each face region, in region order.
// Pupils have none: the model does not locate them.
const std::vector<int>& face_region_indices(FaceRegion region);

// Maps 68 pixel points and the face box (pixels, top-left origin, right and
// bottom exclusive) to an observation in the platform convention.
struct PixelPoint {
  double x = 0;
  double y = 0;
};
FaceObservation face_observation_from_pixels(double left, double top, double right, double bottom,
                                             const std::vector<PixelPoint>& parts,
                                             double detector_score, int image_width,
                                             int image_height);

class DlibFaceLandmarker {
 public:
  explicit DlibFaceLandmarker(std::filesystem::path model_path);
  ~DlibFaceLandmarker();
  DlibFaceLandmarker(const DlibFaceLandmarker&) = delete;
  DlibFaceLandmarker& operator=(const DlibFaceLandmarker&) = delete;

  // Loads the model once; an error when it is missing or unreadable.
  sorvik::Status prepare();
  sorvik::Result<std::vector<FaceObservation>> detect(const GrayImage& image);

 private:
  struct Models;
  std::filesystem::path model_path_;
  std::unique_ptr<Models> models_;
  std::optional<sorvik::Error> load_error_;
};

}  // namespace kavrano_vision::linux_backend
