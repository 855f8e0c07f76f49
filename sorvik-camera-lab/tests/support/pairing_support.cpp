#include "support/pairing_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

namespace sorvik::lab::testing {

std::string decode_qr_svg(const std::string& svg) {
  std::smatch box;
  if (!std::regex_search(svg, box, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\""))) return "";
  const int n = std::stoi(box[1]);
  constexpr int kScale = 4;
  const int side = n * kScale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
  const std::regex module("M(\\d+),(\\d+)h1v1h-1z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), module); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]);
    const int y = std::stoi((*it)[2]);
    for (int dy = 0; dy < kScale; ++dy)
      for (int dx = 0; dx < kScale; ++dx)
        pixels[static_cast<std::size_t>((y * kScale + dy) * side + x * kScale + dx)] = 0;
  }
  ZXing::ImageView view(pixels.data(), side, side, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return result.isValid() ? result.text() : "";
}

std::filesystem::path write_fake_publisher(const std::filesystem::path& dir) {
  const std::filesystem::path program = dir / "fake-publisher";
  std::ofstream(program) << "#!/bin/sh\necho $$ >> '" << (dir / "pids.log").string()
                         << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                         << (dir / "argv.log").string() << "'\necho -- >> '"
                         << (dir / "argv.log").string() << "'\nexec /bin/sleep 600\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

std::vector<pid_t> recorded_publisher_pids(const std::filesystem::path& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir / "pids.log");
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<std::vector<std::string>> recorded_publisher_runs(const std::filesystem::path& dir) {
  std::vector<std::vector<std::string>> runs(1);
  std::ifstream in(dir / "argv.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--")
      runs.emplace_back();
    else
      runs.back().push_back(line);
  }
  runs.pop_back();
  return runs;
}

}  // namespace sorvik::lab::testing
