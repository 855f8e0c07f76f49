/*
 * Decides whether the listeners on a loopback port belong to a given user. On macOS lsof lists the
 * owners; elsewhere the listening part of the kernel's TCP tables is read and filtered by state,
 * port and address. Both ways yield a list of user ids, which loopback_port_owned_by compares with
 * the wanted one. Whatever can't be read leaves the list empty, and an empty list means "not
 * owned".
 */
#include "port_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "sorvik_common/files.hpp"
#include "sorvik_common/process.hpp"

namespace sorvik::desktop {
namespace {

// Compared as text with the state column, so it has to keep the kernel's two upper-case digits.
constexpr std::string_view kListenState = "0A";

// Splits at runs of spaces and tabs without producing empty fields, so the padding before an
// entry's number does not shift the columns. The views point into the line and must not outlive
// its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Accepts the text only when all of it is a number that fits T. As a 16-bit port in base 16,
// "1F90" gives 8080, while "1F90x", "10000" and an empty text give nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as a number in host order.
std::optional<std::uint32_t> address_word(std::string_view hex) {
  return parse_number<std::uint32_t>(hex, 16);
}

bool reaches_loopback_v4(std::string_view hex) {
  if (hex.size() != 8) return false;
  const auto word = address_word(hex);
  return word && (*word == htonl(INADDR_LOOPBACK) || *word == htonl(INADDR_ANY));
}

bool reaches_loopback_v6(std::string_view hex) {
  if (hex.size() != 32) return false;
  in6_addr addr{};
  for (int i = 0; i < 4; ++i) {
    const auto word = address_word(hex.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return false;
    // Copying the host-order word back into memory restores the address bytes in network order,
    // ready for comparison with in6_addr values.
    std::memcpy(&addr.s6_addr[i * 4], &*word, 4);
  }
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::memcpy(&mapped.s6_addr[12], &loopback, 4);
  return std::memcmp(&addr, &in6addr_any, sizeof addr) == 0 ||
         std::memcmp(&addr, &mapped, sizeof addr) == 0;
}

#ifndef __APPLE__
// The header and the listening entries of a /proc/net table. The kernel lists
// listening sockets before all others, so reading stops at the first other
// entry instead of walking every connection of a busy machine.
std::string read_listening_section(const char* path) {
  constexpr std::size_t kSectionCap = 16 << 20;
  std::string text;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  // A table that can't be opened counts as one without listeners.
  if (fd.get() < 0) return text;
  std::size_t scanned = 0;  // lines before this offset are complete and listening
  bool header = true;
  char chunk[16384];
  // The cap is tested before each read, so the text may pass it by less than one chunk.
  while (text.size() < kSectionCap) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Handles complete lines only. An entry cut by the end of a chunk waits until a later read
    // brings its line feed.
    for (std::size_t newline; (newline = text.find('\n', scanned)) != std::string::npos;) {
      const std::string_view line(text.data() + scanned, newline - scanned);
      if (!header) {
        const auto fields = fields_of(line);
        if (fields.size() < 4 || fields[3] != kListenState) {
          // Drops the first entry that is not listening together with everything read after it.
          text.resize(scanned);
          return text;
        }
      }
      header = false;
      scanned = newline + 1;
    }
  }
  return text;
}
#endif

}  // namespace

std::vector<uid_t> proc_net_listener_uids(std::string_view table, bool ipv6, std::uint16_t port) {
  std::vector<uid_t> owners;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid
    const auto fields = fields_of(line);
    // Also removes the heading line, whose fourth field is a column title and not a state.
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    // A port that can't be parsed is an empty optional, which differs from every port, so the
    // entry is skipped.
    if (parse_number<std::uint16_t>(local.substr(colon + 1), 16) != port) continue;
    const std::string_view address = local.substr(0, colon);
    if (!(ipv6 ? reaches_loopback_v6(address) : reaches_loopback_v4(address))) continue;
    if (auto uid = parse_number<uid_t>(fields[7], 10)) owners.push_back(*uid);
  }
  return owners;
}

std::vector<uid_t> lsof_listener_uids(std::string_view output) {
  std::vector<uid_t> owners;
  while (!output.empty()) {
    const std::size_t newline = output.find('\n');
    const std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    // In lsof's field output the first character of a line names the field; lines for other
    // fields, such as "p" with a process id, are passed over.
    if (line.starts_with('u'))
      if (auto uid = parse_number<uid_t>(line.substr(1), 10)) owners.push_back(*uid);
  }
  return owners;
}

bool loopback_port_owned_by(std::uint16_t port, uid_t uid) {
  std::vector<uid_t> owners;
#ifdef __APPLE__
  // -n and -P suppress host and port name lookups, which could otherwise use up the two seconds
  // allowed.
  auto listed = system_command_runner()->run(
      {.program = "/usr/sbin/lsof",
       .args = {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "u"},
       .env = minimal_environment(),
       .timeout = std::chrono::milliseconds(2000)});
  if (!listed || listed->timed_out) return false;
  owners = lsof_listener_uids(listed->stdout_text);
#else
  const std::pair<const char*, bool> kTables[] = {{"/proc/net/tcp", false},
                                                  {"/proc/net/tcp6", true}};
  // An IPv4 listener that 127.0.0.1 reaches excludes a dual-stack IPv6 one on
  // the same port (the bind conflicts), so the IPv6 table, whose first read
  // walks every connection of the machine, is read only when needed.
  for (const auto& [file, ipv6] : kTables) {
    if (!owners.empty()) break;
    owners = proc_net_listener_uids(read_listening_section(file), ipv6, port);
  }
#endif
  // The test for emptiness is needed because all_of is true for an empty list. For uid 501, the
  // owners 501 and 501 pass, while 501 and 0 do not.
  return !owners.empty() &&
         std::all_of(owners.begin(), owners.end(), [uid](uid_t owner) { return owner == uid; });
}

}  // namespace sorvik::desktop
