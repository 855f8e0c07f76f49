#pragma once
// Line-level text recognition through Tesseract, with its language packs named
// by the locale tags the rest of the system uses ("en-US", "vi-VN").

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sorvik_image/image_codec.hpp"
#include "platform.hpp"

namespace kavrano_vision::linux_backend {

using sorvik_image::GrayImage;

// The Tesseract pack for a locale tag ("vi-VN" -> "vie"), or empty when none is known.
std::string tesseract_pack_for_locale(std::string_view locale);

class TesseractText {
 public:
  explicit TesseractText(std::filesystem::path tessdata_dir);
  ~TesseractText();
  TesseractText(const TesseractText&) = delete;
  TesseractText& operator=(const TesseractText&) = delete;

  // Locale tags of the installed packs, English first.
  std::vector<std::string> supported_locales() const;

  sorvik::Result<std::vector<TextObservation>> recognize(const GrayImage& image,
                                                         const TextRequestSettings& settings);

 private:
  struct Engine;
  sorvik::Result<Engine*> engine_for(const std::string& packs, bool language_correction);

  std::filesystem::path tessdata_dir_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace kavrano_vision::linux_backend
