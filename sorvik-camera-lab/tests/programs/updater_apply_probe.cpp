// One apply in a world of fakes, stopped for good at a named point so that a
// test can kill the process there: "download_chunk" (a few chunks in),
// "verified", "mid_copy", "before_exchange" or "after_exchange". Prints
// "STOPPED <point>" once there, "DONE <code>" when the apply ends instead.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform_updater/apply_job.hpp"
#include "support/updater_world.hpp"

int main(int argc, char** argv) {
  using namespace sorvik::lab;
  if (argc != 3) {
    std::fprintf(stderr, "usage: updater-apply-probe <root> <point>\n");
    return 2;
  }
  const std::string point = argv[2];
  testing::UpdaterWorld world(argv[1]);
  int chunks = 0;
  auto hub = world.make_hub([&](std::string_view stage) {
    if (stage == "download_chunk" && ++chunks < 4) return;
    if (stage != point) return;
    std::printf("STOPPED %s\n", point.c_str());
    std::fflush(stdout);
    while (true) ::pause();
  });
  platform_updater::ApplyJobSpec spec;
  spec.request.skip_relaunch = true;
  spec.base_url = "https://cloud.test";
  spec.cloud_configured = true;
  spec.transport = world.transport();
  auto outcome = platform_updater::apply_update(hub, std::move(spec));
  std::printf("DONE %s\n", outcome ? "ok" : outcome.error().code.c_str());
  return 0;
}
