// Host discovery: finds Proxmox VE hosts on one IPv4 subnet, or on the /24
// subnets of the machine's own interfaces, by probing every address on the
// Proxmox API port and keeping those whose web page names Proxmox VE (not a
// Proxmox Backup Server or Mail Gateway). Only subnet errors are reported; an
// address that does not answer as such a host is simply left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tnvk::discovery {

// One host found.
struct Found {
  std::string address;  // IPv4 address as probed
  int port = 0;
  std::string name;  // short name from reverse DNS, else the address
  std::string product = "Proxmox VE";
};

JSON toJSON(const Found& f);

// One address of an interface, as the system reports it.
struct InterfaceAddress {
  std::string address;  // numeric text, IPv4 or IPv6
  bool has_mask = false;
};

// The machine's own subnets as "%d.%d.%d.0/24", sorted, without duplicates;
// empty when the interfaces cannot be read.
std::vector<std::string> localCIDRs();
// The same rule over a given list of interface addresses: IPv4 (or
// IPv4-mapped IPv6) addresses with a mask, loopback excluded, each taken as
// its /24 whatever the real mask is.
std::vector<std::string> subnetsOf(const std::vector<InterfaceAddress>& addresses);

// Every host address of an IPv4 subnet ("10.0.0.0/24"), ascending, network
// and broadcast addresses excluded. Errors: "%q is not a valid subnet", "only
// IPv4 subnets are supported", "%s is too large to scan; use a /22 or
// smaller" (more than 1,024 addresses).
Result<std::vector<std::string>> expand(std::string_view cidr);

// Names for an address from reverse DNS (may be empty).
using ReverseLookup = std::function<std::vector<std::string>(const std::string& address)>;
// The system resolver.
std::vector<std::string> reverseLookup(const std::string& address);
// The short form of a reverse name: one trailing "." dropped, then cut before
// the first "." unless the name begins with one.
std::string shortName(std::string_view name);

// Probes one address: a TCP connection within `connect_limit`, then an HTTPS
// GET of "/" (certificate not verified, 6 seconds at most) whose first 64 KiB
// must name "Proxmox" and neither "Backup Server" nor "Mail Gateway".
std::optional<Found> probe(const std::string& address, int port,
                           std::chrono::milliseconds connect_limit,
                           const ReverseLookup& lookup = reverseLookup);

// Probes every address of the subnet (or of localCIDRs() when it is empty)
// with `workers` probes at once (64 when below 1); the hosts found in address
// order. The first subnet error ends the scan.
Result<std::vector<Found>> scan(const std::string& cidr, int port,
                                std::chrono::milliseconds connect_limit, int workers,
                                const ReverseLookup& lookup = reverseLookup);

// Two IPv4 addresses compare as numbers, anything else as text.
bool ipLess(std::string_view a, std::string_view b);

inline constexpr size_t kMaxSubnetAddresses = 1024;
inline constexpr std::chrono::seconds kProbeRequestLimit{6};
inline constexpr size_t kProbePageBytes = 64 << 10;

}  // namespace tnvk::discovery
