#include "sorvik_cv/versioning.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORVIK_CV_SHA_NI 1
#endif

#include "sorvik_common/text.hpp"

namespace sorvik_cv {
namespace {

constexpr std::string_view kArtifactSuffixes[] = {
    ".sha256", ".notes.txt", ".notes", ".txt", ".json", ".dmg", ".pkg",
    ".zip",    ".tar.gz",    ".gz",    ".app", ".sig",  ".wasm"};

bool is_token_separator(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '(':
    case ')':
    case '+':
    case '-':
    case '/':
    case '[':
    case '\\':
    case ']':
    case '_':
      return true;
    default:
      return false;
  }
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint32_t> parse_u32_digits(std::string_view s) {
  if (!all_ascii_digits(s)) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view strip_artifact_suffixes(std::string_view text) {
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view suffix : kArtifactSuffixes) {
      if (text.size() >= suffix.size() &&
          sorvik::iequals_ascii(text.substr(text.size() - suffix.size()), suffix)) {
        text.remove_suffix(suffix.size());
        removed = true;
        break;
      }
    }
  }
  return text;
}

bool is_leap_year(std::uint32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool is_valid_date(const CalendarDate& d) {
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t len = kDays[d.month - 1];
  if (d.month == 2 && is_leap_year(d.year)) len = 29;
  return d.day <= len;
}

// The numbers of a dotted token of two or three parts, or nothing.
std::optional<std::vector<std::uint32_t>> dotted_numbers(std::string_view token) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    auto dot = token.find('.');
    auto n = parse_u32_digits(token.substr(0, dot));
    if (!n || numbers.size() == 3) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    token.remove_prefix(dot + 1);
  }
  if (numbers.size() < 2) return std::nullopt;
  return numbers;
}

// Three-way comparison of an optional part: >0 when a is newer.
template <typename T>
int compare_part(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  if (*a == *b) return 0;
  return *a > *b ? 1 : -1;
}

}  // namespace

std::optional<PlatformVersion> PlatformVersion::parse(std::string_view text) {
  text = sorvik::trim_unicode(text);
  if (text.empty()) return std::nullopt;
  text = strip_artifact_suffixes(text);

  PlatformVersion out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_token_separator(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_token_separator(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    pos = end;
    if (token.empty()) continue;

    if (!out.revision && token.size() >= 2 && (token[0] == 'r' || token[0] == 'R')) {
      if (auto rev = parse_u32_digits(token.substr(1))) {
        out.revision = *rev;
        continue;
      }
    }
    if (token[0] == 'v' || token[0] == 'V') token.remove_prefix(1);
    if (token.find('.') == std::string_view::npos) continue;
    auto numbers = dotted_numbers(token);
    if (!numbers) continue;
    const auto& n = *numbers;
    if (n[0] < 1900) {
      if (!out.semver) out.semver = SemverTriple{n[0], n[1], n.size() == 3 ? n[2] : 0};
    } else if (n.size() == 3) {
      CalendarDate date{n[0], n[1], n[2]};
      // An impossible date means the text is not a version we can trust at all.
      if (!is_valid_date(date)) return std::nullopt;
      if (!out.calendar) out.calendar = date;
    }
  }
  if (!out.semver && !out.calendar && !out.revision) return std::nullopt;
  return out;
}

std::optional<PlatformVersion> PlatformVersion::extract_from_artifact_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return parse(name);
}

std::string PlatformVersion::canonical() const {
  std::string out;
  if (semver) {
    out = fmt::format("{}.{}.{}", semver->major, semver->minor, semver->patch);
  } else if (calendar) {
    out = fmt::format("{:04}.{:02}.{:02}", calendar->year, calendar->month, calendar->day);
  } else if (revision) {
    out = "beta";
  } else {
    return "0.0.0";
  }
  if (revision) out += fmt::format("-r{}", *revision);
  return out;
}

bool PlatformVersion::is_newer_than(const PlatformVersion& other) const {
  if (int c = compare_part(semver, other.semver)) return c > 0;
  if (int c = compare_part(revision, other.revision)) return c > 0;
  return compare_part(calendar, other.calendar) > 0;
}

// ---- SHA-256 ----

namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void sha256_compress_portable(Sha256State& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                       kRoundConstants[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef SORVIK_CV_SHA_NI
// The same function on the x86 SHA extensions, about five times faster; used
// when the processor has them. Sixteen groups of four rounds, the message
// schedule kept in four registers of four words.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_sha_ni(Sha256State& state,
                                                                        const std::uint8_t* block) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  const __m128i abef_saved = state0;
  const __m128i cdgh_saved = state1;

  __m128i m[4];
  for (int i = 0; i < 16; ++i) {
    __m128i& w = m[i % 4];
    if (i < 4) {
      w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                           byte_swap);
    }
    __m128i msg = _mm_add_epi32(
        w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * i])));
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    if (i >= 3 && i < 15) {
      __m128i& next = m[(i + 1) % 4];
      next = _mm_add_epi32(next, _mm_alignr_epi8(w, m[(i + 3) % 4], 4));
      next = _mm_sha256msg2_epu32(next, w);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    if (i >= 1 && i < 13) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], w);
  }

  state0 = _mm_add_epi32(state0, abef_saved);
  state1 = _mm_add_epi32(state1, cdgh_saved);
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpu_has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower_hex(char c) {
  return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void sha256_compress(Sha256State& state, const std::uint8_t* block) {
#ifdef SORVIK_CV_SHA_NI
  // Decided once; read-only afterwards.
  static const bool use_sha_ni = cpu_has_sha_ni();
  if (use_sha_ni) return sha256_compress_sha_ni(state, block);
#endif
  sha256_compress_portable(state, block);
}

void sha256_compress_without_extensions(Sha256State& state, const std::uint8_t* block) {
  sha256_compress_portable(state, block);
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  total_length_ += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (buffered_ > 0) {
    std::size_t take = std::min(n, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < buffer_.size()) return;
    sha256_compress(state_, buffer_.data());
    buffered_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) sha256_compress(state_, p);
  if (n > 0) std::memcpy(buffer_.data(), p, n);
  buffered_ = n;
}

void Sha256Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256Hasher::finalize_bytes() && {
  const std::uint64_t bit_length = total_length_ * 8;  // modulo 2^64 by unsigned arithmetic
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 56) {
    std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
    sha256_compress(state_, buffer_.data());
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
  for (int i = 0; i < 8; ++i)
    buffer_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  sha256_compress(state_, buffer_.data());
  buffered_ = 0;

  Sha256Digest digest{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

std::string Sha256Hasher::finalize_hex() && {
  Sha256Digest digest = std::move(*this).finalize_bytes();
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return std::move(hasher).finalize_hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return std::move(hasher).finalize_hex();
}

bool verify_sha256_hex(std::string_view computed, std::string_view expected) {
  computed = sorvik::trim_unicode(computed);
  expected = sorvik::trim_unicode(expected);
  if (computed.size() != 64 || expected.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    if (!is_hex_digit(computed[i]) || !is_hex_digit(expected[i])) return false;
  }
  for (std::size_t i = 0; i < 64; ++i)
    if (lower_hex(computed[i]) != lower_hex(expected[i])) return false;
  return true;
}

}  // namespace sorvik_cv
