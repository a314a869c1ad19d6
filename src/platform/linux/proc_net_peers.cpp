/*
 * Finds the user behind a local TCP connection by scanning the kernel's table as text. The file is
 * read whole, then find_tcp_owner() walks it line by line, splits each line on spaces and compares
 * both decoded endpoints with the wanted pair. An unreadable file, no matching line and a
 * malformed user number all end in the same empty result.
 */
#include "platform/linux/proc_net_peers.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "core/fs.h"

namespace quorril::platform::linux_backend {
namespace {

// "0100007F:1F90": the address as the kernel prints its network-order
// value in hexadecimal, then the port.
std::optional<Ipv4Endpoint> parse_endpoint(std::string_view text) {
  size_t colon = text.find(':');
  // Eight address digits, the colon and four port digits make exactly 13 characters.
  if (colon != 8 || text.size() != 13) return std::nullopt;
  uint32_t raw = 0;
  uint32_t port = 0;
  auto a = std::from_chars(text.data(), text.data() + 8, raw, 16);
  auto p = std::from_chars(text.data() + 9, text.data() + 13, port, 16);
  if (a.ec != std::errc() || a.ptr != text.data() + 8 || p.ec != std::errc() ||
      p.ptr != text.data() + 13)
    return std::nullopt;
  // The kernel prints the in-memory value on a little-endian machine.
  uint32_t host =
      ((raw & 0xFF) << 24) | ((raw & 0xFF00) << 8) | ((raw >> 8) & 0xFF00) | (raw >> 24);
  return Ipv4Endpoint{host, static_cast<uint16_t>(port)};
}

// The pieces are views into the line, so its text must outlive them. Runs of spaces yield no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uint32_t> find_tcp_owner(std::string_view table, const Ipv4Endpoint& client,
                                       const Ipv4Endpoint& server) {
  size_t start = table.find('\n');  // the heading line
  while (start != std::string_view::npos && start < table.size()) {
    size_t end = table.find('\n', start + 1);
    std::string_view line = table.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    // Moving on before the checks lets `continue` advance. A last line without a newline leaves
    // npos here, which ends the loop.
    start = end;
    auto f = fields(line);
    // sl local rem st queues timer retransmits uid ...
    if (f.size() < 8) continue;
    auto local = parse_endpoint(f[1]);
    auto remote = parse_endpoint(f[2]);
    // A loopback connection is listed once from each end; comparing in this order picks the
    // client's socket and not the server's.
    if (!local || !remote || !(*local == client) || !(*remote == server)) continue;
    uint32_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // The whole field must be digits, so a number with trailing text is not taken for a user.
    if (r.ec != std::errc() || r.ptr != f[7].data() + f[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

ProcNetPeers::ProcNetPeers(std::filesystem::path table) : table_(std::move(table)) {}

std::optional<uint32_t> ProcNetPeers::owner(const Ipv4Endpoint& client,
                                            const Ipv4Endpoint& server) {
  auto text = fs::read_file(table_);
  if (!text) return std::nullopt;
  return find_tcp_owner(*text, client, server);
}

uint32_t ProcNetPeers::current_user() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace quorril::platform::linux_backend
