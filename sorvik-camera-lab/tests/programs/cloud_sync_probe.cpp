// One cloud sync against a local TLS cloud, for the test that kills the
// process while the anomaly upload is open. The cloud is reached through the
// transport seam: every name resolves to a public address and every
// connection goes to 127.0.0.1:<port>, trusting the CA in <ca-pem-file>.
// Prints "DONE <status>" if the sync ever ends.
#include <cstdio>
#include <fstream>
#include <string>

#include "camera_lease/live_camera_status.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_sync_route.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "support/app_state_fixture.hpp"

int main(int argc, char** argv) {
  using namespace sorvik;
  using namespace sorvik::lab;
  if (argc != 4) {
    std::fprintf(stderr, "usage: cloud-sync-probe <root> <port> <ca-pem-file>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  std::ifstream ca_file(argv[3]);
  std::string ca((std::istreambuf_iterator<char>(ca_file)), {});

  auto state = testing::make_test_app_state(root);
  state->device_profiler = std::make_shared<DeviceProfilerHub>(state->runtime_paths.data_dir,
                                                               "probe", StaticHardwareInfo{});
  state->desktop = std::make_shared<DesktopHub>(root / "print", state->runtime_paths.data_dir, 8788,
                                                8789, false);
  CloudBetaConfig config;
  config.cloud_base_url = "https://cloud.test";
  config.beta_ingest_key = "beta-key";
  state->cloud_beta = std::make_shared<CloudBetaConfigCell>(config);
  state->cloud_transport.trust_anchor_pem = ca;
  state->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
    return Result<std::vector<http::IpAddress>>(
        std::vector{http::IpAddress::parse("8.8.8.8").value()});
  };
  state->cloud_transport.connector = [port](const http::IpAddress&, std::uint16_t,
                                            http::Deadline deadline) {
    return http::system_connect(http::IpAddress::v4(127, 0, 0, 1), port, deadline);
  };
  set_native_camera_probe_for_test(
      [] { return Result<std::vector<sorvik_apple_vision::NativeCameraHardwareInfo>>({}); });

  HttpRequest request;
  request.method = "POST";
  request.peer = PeerAddress{"127.0.0.1", 50000};
  request.headers.set("Host", "127.0.0.1:8788");
  const HttpResponse reply = api_desktop_cloud_sync(*state, request);
  std::printf("DONE %d\n", reply.status);
  return 0;
}
