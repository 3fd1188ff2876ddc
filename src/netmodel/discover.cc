/*
 * Works out where to look for a router. defaultGatewayIn parses a routing-table text line by line
 * with fields and hexByte, and turns the first default route's little-endian hex gateway into a
 * dotted IPv4 address; defaultGateway feeds it the system's table. privateHost uses splitHost to
 * drop an optional port before the IP test. discoveryCandidates builds the capped, de-duplicated
 * probe list by passing every address through privateHost.
 */
#include "netmodel/discover.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/netaddr.h"

namespace tarvel::netmodel {

namespace {

// Cap on the probe list; once it is reached, discoveryCandidates drops every further address.
constexpr std::size_t kMaxCandidates = 10;
// Lines longer than this are skipped by defaultGatewayIn instead of being split.
constexpr std::size_t kMaxLine = 64 * 1024;

// Splits on runs of spaces, tabs and carriage returns, so doubled tabs or a CR line end yield no
// empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Parses hex digits of either case, so two digits give 0 to 255; any other character gives -1, and
// an empty view gives 0.
int hexByte(std::string_view two) {
  int v = 0;
  for (char c : two) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The host of "host:port" or "[host]:port"; none when the text has no such form.
std::optional<std::string_view> splitHost(std::string_view address) {
  // A bracketed host must be followed by "]:" and by no further bracket, so "[fc00::1]:80" yields
  // "fc00::1" while "[fc00::1]" alone yields none.
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    if (address.find_first_of("[]", close + 1) != std::string_view::npos) return std::nullopt;
    return address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  // Exactly one colon is required, so bare IPv6 text such as "fd12::1" yields none, and
  // privateHost then tests the whole text.
  if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
  if (address.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return address.substr(0, colon);
}

}  // namespace

std::string defaultGatewayIn(std::string_view table) {
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (line.size() > kMaxLine) continue;
    const std::vector<std::string_view> f = fields(line);
    // Field 1 must be the all-zero destination of a default route and field 2 an 8-digit gateway;
    // the header line fails on its Destination field.
    if (f.size() < 3 || f[1] != "00000000" || f[2].size() != 8) continue;
    std::string out;
    bool ok = true;
    // The gateway is stored little-endian, so the bytes are read from the last pair back: the
    // test's "0132A8C0" gives C0, A8, 32, 01, which is 192.168.50.1. A bad digit clears ok, the
    // line is skipped and the search goes on.
    for (int at : {6, 4, 2, 0}) {
      const int b = hexByte(f[2].substr(static_cast<std::size_t>(at), 2));
      if (b < 0) ok = false;
      out += (out.empty() ? "" : ".") + std::to_string(b);
    }
    if (ok) return out;
  }
  return "";
}

std::string defaultGateway() {
  base::Result<std::string> table = base::ReadFile("/proc/net/route");
  return table.ok() ? defaultGatewayIn(*table) : "";
}

bool privateHost(std::string_view address) {
  const std::string_view host = splitHost(address).value_or(address);
  const std::optional<base::IPAddr> ip = base::ParseIP(host);
  return ip && (ip->IsPrivate() || ip->IsLoopback());
}

std::vector<std::string> discoveryCandidates(const std::vector<std::string>& given, const std::string& gateway) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& a) {
    // Empty, duplicate and over-cap addresses are dropped first. Duplicates compare whole strings,
    // so an address with a port and the same address without one count as two.
    if (a.empty() || out.size() >= kMaxCandidates || std::find(out.begin(), out.end(), a) != out.end()) return;
    if (privateHost(a)) out.push_back(a);
  };
  for (const std::string& a : given) add(a);
  if (!gateway.empty()) {
    add(gateway);
    if (std::optional<base::IPAddr> ip = base::ParseIP(gateway); ip && ip->v4) {
      const std::string prefix = std::to_string(ip->bytes[0]) + "." + std::to_string(ip->bytes[1]) + "." +
                                 std::to_string(ip->bytes[2]) + ".";
      for (const char* last : {"1", "2", "3", "254"}) add(prefix + last);
    }
  }
  for (const char* common : {"192.168.1.1", "192.168.1.2", "192.168.0.1", "192.168.31.1"}) add(common);
  return out;
}

}  // namespace tarvel::netmodel
