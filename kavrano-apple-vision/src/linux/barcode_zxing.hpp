#pragma once
// Barcode detection through ZXing-C++.

#include <string>
#include <vector>

#include "sorvik_image/image_codec.hpp"
#include "platform.hpp"

namespace kavrano_vision::linux_backend {

using sorvik_image::GrayImage;

// Symbologies are named as the system's other platform names them
// ("VNBarcodeSymbologyQR"), so readers see one vocabulary; unknown ones keep
// the detector's own name.
std::string symbology_identifier(const std::string& zxing_format_name);

std::vector<BarcodeObservation> detect_barcodes(const GrayImage& image);

}  // namespace kavrano_vision::linux_backend
