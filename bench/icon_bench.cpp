// The icon work of a bundle build: the seven icon tiles drawn from the
// built-in mark, and the icon set's ten PNG files encoded and written (the
// tiles drawn beforehand, iconutil answered at once).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "icon_art.hpp"
#include "icon_set.hpp"
#include "release_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvik;
using namespace sorvik::desktop;

constexpr std::array<std::uint32_t, 7> kSizes = {16, 32, 64, 128, 256, 512, 1024};

void BM_IconSevenTiles(benchmark::State& state) {
  official_quiblo_mark_rgba();  // decoded once per process, as in a build
  for (auto _ : state) {
    for (std::uint32_t size : kSizes) {
      auto tile = render_icon_tile(size);
      benchmark::DoNotOptimize(tile.pixels.data());
    }
  }
}
BENCHMARK(BM_IconSevenTiles)->Unit(benchmark::kMillisecond);

void BM_IconTile1024(benchmark::State& state) {
  official_quiblo_mark_rgba();
  for (auto _ : state) {
    auto tile = render_icon_tile(1024);
    benchmark::DoNotOptimize(tile.pixels.data());
  }
}
BENCHMARK(BM_IconTile1024)->Unit(benchmark::kMillisecond);

// An iconutil that succeeds at once, so only the launcher's own work counts.
class InstantIconutil final : public platform::ReleaseTools {
 public:
  bool available(const fs::path&, const std::vector<std::string>&) const override { return true; }
  platform::ReleaseToolRun run(const fs::path&, const std::vector<std::string>&) override {
    platform::ReleaseToolRun ran;
    ran.result.exit_code = 0;
    return ran;
  }
};

void BM_IconSetTenPngFiles(benchmark::State& state) {
  std::vector<sorvik_image::RgbaImage> tiles;
  for (std::uint32_t size : kSizes) tiles.push_back(render_icon_tile(size));
  const fs::path work = fs::temp_directory_path() / ("icon-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  ScopedReleaseTools guard(std::make_shared<InstantIconutil>());
  const auto pre_rendered = [&](std::uint32_t size) {
    for (const auto& tile : tiles)
      if (tile.width == static_cast<int>(size)) return tile;
    std::abort();
  };
  for (auto _ : state) {
    if (!icon_detail::generate_icns_with(work / "AppIcon.icns", work, pre_rendered)) {
      state.SkipWithError("generate_icns failed");
      break;
    }
  }
  fs::remove_all(work);
}
BENCHMARK(BM_IconSetTenPngFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
