/*
 * Finds Proxmox VE hosts by turning subnets into address lists and probing each address in
 * parallel. scan takes the given subnet, or the /24s that localCIDRs builds through subnetsOf, and
 * expands each one with expand. Worker threads take indices from a shared atomic counter and call
 * probe on each address. probe checks that a TCP connection opens, then fetches the HTTPS start
 * page through libcurl, where onPage and onPageHeader fill one Page, and matches words in the
 * text. Hosts found are gathered under a mutex and sorted with ipLess after every worker has
 * joined.
 */
#include "hostaccess/pve/discovery.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/net.h"
#include "common/sys.h"
#include "common/text.h"
#include "hostaccess/pve/curl_internal.h"

namespace tnvk::discovery {

namespace {

std::optional<uint32_t> parseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4Text(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The IPv4 form of an address text: IPv4 itself or an IPv4-mapped IPv6 address.
std::optional<uint32_t> ipv4Form(const std::string& text) {
  if (auto v = parseIPv4(text)) return v;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v;
    std::memcpy(&v, &a6.s6_addr[12], 4);
    return ntohl(v);
  }
  return std::nullopt;
}

// Opens a TCP connection within the limit and closes it again.
bool canConnect(const std::string& address, int port, std::chrono::milliseconds limit) {
  return dialTcp(address, port, limit, {.numeric_only = true, .keep_nonblocking = true})
      .has_value();
}

// headers_done records whether the last response's header block ended, which decides if a failed
// transfer still counts as a page.
struct Page {
  std::string text;
  bool headers_done = false;
};

// Room is what is left of kProbePageBytes. With 65,000 bytes held, a 16,384-byte chunk appends 536
// and returns 0, which libcurl treats as a write error that ends the transfer.
size_t onPage(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Page*>(user);
  size_t len = size * n;
  size_t room = kProbePageBytes - std::min(kProbePageBytes, p->text.size());
  p->text.append(data, std::min(len, room));
  return len > room ? 0 : len;  // stop reading once the first 64 KiB are in
}

size_t onPageHeader(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Page*>(user);
  std::string_view line(data, size * n);
  // Each status line, such as one after an interim response, clears the flag, so only the end of
  // the final response's headers sets it.
  if (line.starts_with("HTTP/")) {
    p->headers_done = false;
  } else if (trimSpace(line).empty()) {
    p->headers_done = true;
  }
  return size * n;
}

// The first 64 KiB of the host's start page, or nothing.
std::optional<std::string> fetchPage(const std::string& address, int port) {
  curlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return std::nullopt;
  // IPv6 literals need brackets in a URL before the port.
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string url = fmt::format("https://{}:{}/", host, port);
  Page page;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Without this, libcurl may use signals for timeouts, which is unsafe with the many threads scan
  // runs.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kProbeRequestLimit).count()));
  // An empty proxy stops libcurl from taking a proxy from the environment, so the probe goes
  // straight to the address.
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  // Only the page's words decide; nothing is sent that needs the peer to be
  // trusted.
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &onPage);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &onPageHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &page);
  CURLcode rc = curl_easy_perform(c.get());
  // The onPage abort after 64 KiB, or a timeout in the body, reports an error, but the headers had
  // ended, so the partial page is still judged.
  if (rc != CURLE_OK && !page.headers_done) return std::nullopt;
  return page.text;
}

}  // namespace

// product is copied as stored; Found defaults it to "Proxmox VE".
JSON toJSON(const Found& f) {
  JSON j = JSON::object();
  j["address"] = f.address;
  j["port"] = f.port;
  j["name"] = f.name;
  j["product"] = f.product;
  return j;
}

std::vector<std::string> subnetsOf(const std::vector<InterfaceAddress>& addresses) {
  std::set<std::string> subnets;  // byte order, no duplicates
  for (const auto& a : addresses) {
    if (!a.has_mask) continue;
    auto v = ipv4Form(a.address);
    // Loopback 127/8 is skipped.
    if (!v || (*v >> 24) == 127) continue;
    subnets.insert(fmt::format("{}.{}.{}.0/24", *v >> 24, (*v >> 16) & 255, (*v >> 8) & 255));
  }
  return {subnets.begin(), subnets.end()};
}

std::vector<std::string> localCIDRs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    // has_mask is only whether the system gave a netmask; its value is not read.
    addresses.push_back({buf, i->ifa_netmask != nullptr});
  }
  return subnetsOf(addresses);
}

Result<std::vector<std::string>> expand(std::string_view cidr) {
  auto invalid = [&] { return errf("{} is not a valid subnet", quote(cidr)); };
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string addr(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  // The text is one to three digits, so the value is at most 999 before the range checks below.
  int bits = static_cast<int>(*parseInt(bits_text));
  auto v4 = parseIPv4(addr);
  if (!v4) {
    in6_addr a6{};
    // A valid IPv6 subnet still fails, but with its own message; an IPv6 prefix over 128 is simply
    // invalid.
    if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1 || bits > 128) return invalid();
    return err("only IPv4 subnets are supported");
  }
  if (bits > 32) return invalid();
  // More than 10 host bits means more than 1,024 addresses, so /22 passes and /21 is refused.
  if (32 - bits > 10) return errf("{} is too large to scan; use a /22 or smaller", cidr);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  uint32_t network = *v4 & mask;
  uint32_t broadcast = network | ~mask;
  std::vector<std::string> out;
  // A 64-bit counter keeps network+1 from wrapping to 0. A /31 (start equals broadcast) and a /32
  // (start above it) both give nothing.
  for (uint64_t a = uint64_t{network} + 1; a < broadcast; ++a) {
    out.push_back(ipv4Text(static_cast<uint32_t>(a)));
  }
  return out;
}

std::vector<std::string> reverseLookup(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto v = parseIPv4(address)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(*v);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) != 1) return {};
    sin6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name an error rather than returning the numeric text.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return {};
  }
  return {host};
}

std::string shortName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  auto dot = name.find('.');
  // A leading dot stops the cut: ".hidden.lan." becomes ".hidden.lan".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::optional<Found> probe(const std::string& address, int port,
                           std::chrono::milliseconds connect_limit, const ReverseLookup& lookup) {
  if (!canConnect(address, port, connect_limit)) return std::nullopt;
  auto page = fetchPage(address, port);
  if (!page) return std::nullopt;
  // Plain substring checks over at most 64 KiB of page text.
  bool pve = page->find("Proxmox") != std::string::npos &&
             page->find("Backup Server") == std::string::npos &&
             page->find("Mail Gateway") == std::string::npos;
  if (!pve) return std::nullopt;
  Found f;
  f.address = address;
  f.port = port;
  // The lookup runs only after the page matched, so addresses that are not hosts cost no DNS
  // query; a null lookup names the host by its address.
  auto names = lookup ? lookup(address) : std::vector<std::string>{};
  f.name = names.empty() ? address : shortName(names.front());
  return f;
}

Result<std::vector<Found>> scan(const std::string& cidr, int port,
                                std::chrono::milliseconds connect_limit, int workers,
                                const ReverseLookup& lookup) {
  std::vector<std::string> subnets = cidr.empty() ? localCIDRs() : std::vector<std::string>{cidr};
  std::vector<std::string> addresses;
  for (const auto& s : subnets) {
    auto list = TNVK_TRY(expand(s));
    addresses.insert(addresses.end(), list.begin(), list.end());
  }
  // When addresses is empty, pool_size is 0 and the fallback below runs work once, which returns
  // at once.
  if (workers < 1) workers = 64;
  size_t pool_size = std::min(static_cast<size_t>(workers), addresses.size());

  std::atomic<size_t> next{0};
  std::mutex mu;  // guards found
  std::vector<Found> found;
  auto work = [&] {
    // Each fetch-add hands one index to exactly one worker; a worker stops once its index is past
    // the end.
    for (size_t i = next++; i < addresses.size(); i = next++) {
      if (auto f = probe(addresses[i], port, connect_limit, lookup)) {
        std::lock_guard lock(mu);
        found.push_back(std::move(*f));
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(pool_size);
    for (size_t i = 0; i < pool_size; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer probes at once; the started workers take every address
      }
    }
    if (pool.empty()) work();
  }  // joins every worker
  // Workers finish in any order, so results are sorted only after the join.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return ipLess(a.address, b.address); });
  return found;
}

bool ipLess(std::string_view a, std::string_view b) {
  auto x = parseIPv4(a), y = parseIPv4(b);
  if (x && y) return *x < *y;
  return a < b;
}

}  // namespace tnvk::discovery
