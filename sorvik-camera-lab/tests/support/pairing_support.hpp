#pragma once
// Helpers for the pairing tests: reading a drawn QR code back, and a fake
// publisher program that records its arguments.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorvik::lab::testing {

// The text of the QR code drawn by render_qr_svg, rasterised and decoded;
// empty when it does not decode.
std::string decode_qr_svg(const std::string& svg);

// Writes an executable at `dir`/fake-publisher that appends its arguments,
// one per line followed by a "--" line, to `dir`/argv.log and then sleeps.
std::filesystem::path write_fake_publisher(const std::filesystem::path& dir);
// The process ids of the fake publisher's runs, in start order.
std::vector<pid_t> recorded_publisher_pids(const std::filesystem::path& dir);
// The argument lists the fake publisher recorded, in start order.
std::vector<std::vector<std::string>> recorded_publisher_runs(const std::filesystem::path& dir);

}  // namespace sorvik::lab::testing
