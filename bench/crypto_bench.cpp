// SHA-256 throughput and the cost of one stored-form password derivation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sorvik_cv/auth_crypto.hpp"
#include "sorvik_cv/versioning.hpp"

namespace {

void BM_Sha256Throughput(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    sorvik_cv::Sha256Hasher h;
    h.update(data);
    benchmark::DoNotOptimize(std::move(h).finalize_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Throughput)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha256ThroughputWithoutExtensions(benchmark::State& state) {
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    sorvik_cv::Sha256State st = sorvik_cv::kSha256InitialState;
    for (std::size_t off = 0; off < data.size(); off += 64)
      sorvik_cv::sha256_compress_without_extensions(st, data.data() + off);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256ThroughputWithoutExtensions);

void BM_Pbkdf2StoredForm(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  const std::vector<std::uint8_t> salt(16, 0xa5);
  const std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(password.data()),
                                         password.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(sorvik_cv::auth_crypto::pbkdf2_hmac_sha256(
        pw, salt, sorvik_cv::auth_crypto::kPbkdf2StoredIterations));
  }
}
BENCHMARK(BM_Pbkdf2StoredForm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
