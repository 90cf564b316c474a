// Host discovery: subnet rules, ordering, name shortening, the machine's own
// subnets (read inside a network namespace of the test's own), and scans of
// loopback subnets only.
#include "hostaccess/pve/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/sys.h"
#include "support/devhost.h"
#include "support/server_process.h"
#include "support/tls_server.h"

namespace tnvk::discovery {
namespace {

using testing::runProcess;
using testing::TLSServer;

TEST(Discovery, ExpandSubnets) {
  struct Case {
    std::string cidr;
    size_t count;
    std::string first, last;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/24", 254, "10.0.0.1", "10.0.0.254"},
           {"10.0.0.0/22", 1022, "10.0.0.1", "10.0.3.254"},
           {"10.0.2.77/22", 1022, "10.0.0.1", "10.0.3.254"},  // host bits are ignored
           {"192.168.1.5/30", 2, "192.168.1.5", "192.168.1.6"},
           {"127.1.255.255/23", 510, "127.1.254.1", "127.1.255.254"},
           {"10.0.0.0/31", 0, "", ""},
           {"10.0.0.7/32", 0, "", ""},
       }) {
    SCOPED_TRACE(c.cidr);
    auto r = expand(c.cidr);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(r->front(), c.first);
    EXPECT_EQ(r->back(), c.last);
    EXPECT_TRUE(
        std::is_sorted(r->begin(), r->end(),
                       [](const std::string& a, const std::string& b) { return ipLess(a, b); }));
  }
}

TEST(Discovery, ExpandRefusals) {
  struct Case {
    std::string cidr, want;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/21", "10.0.0.0/21 is too large to scan; use a /22 or smaller"},
           {"0.0.0.0/0", "0.0.0.0/0 is too large to scan; use a /22 or smaller"},
           {"fd00::/120", "only IPv4 subnets are supported"},
           {"::ffff:10.0.0.0/120", "only IPv4 subnets are supported"},
           {"abc", "\"abc\" is not a valid subnet"},
           {"", "\"\" is not a valid subnet"},
           {"10.0.0.0", "\"10.0.0.0\" is not a valid subnet"},
           {"10.0.0.0/", "\"10.0.0.0/\" is not a valid subnet"},
           {"10.0.0.0/33", "\"10.0.0.0/33\" is not a valid subnet"},
           {"10.0.0.0/-1", "\"10.0.0.0/-1\" is not a valid subnet"},
           {"10.0.0.256/24", "\"10.0.0.256/24\" is not a valid subnet"},
           {"fd00::/129", "\"fd00::/129\" is not a valid subnet"},
           {"my \"lan\"\n", "\"my \\\"lan\\\"\\n\" is not a valid subnet"},
       }) {
    SCOPED_TRACE(c.cidr);
    auto r = expand(c.cidr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // A scan ends with the same error before it probes anything. (An empty
    // text would mean the machine's own subnets: never scanned in tests.)
    if (c.cidr.empty()) continue;
    auto s = scan(c.cidr, 1, std::chrono::milliseconds(1), 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(Discovery, OrderAndNames) {
  EXPECT_TRUE(ipLess("10.0.0.2", "10.0.0.10"));
  EXPECT_FALSE(ipLess("10.0.0.10", "10.0.0.2"));
  EXPECT_TRUE(ipLess("9.255.255.255", "10.0.0.0"));
  EXPECT_FALSE(ipLess("10.0.0.2", "10.0.0.2"));
  // Anything that is not two IPv4 addresses compares as text.
  EXPECT_TRUE(ipLess("10.0.0.10", "9.host"));
  EXPECT_TRUE(ipLess("fd00::10", "fd00::9"));

  struct Case {
    std::string name, want;
  };
  for (const auto& c : std::vector<Case>{{"pve1.example.lan.", "pve1"},
                                         {"pve1.example.lan", "pve1"},
                                         {"pve1", "pve1"},
                                         {"pve1.", "pve1"},
                                         {".hidden.lan.", ".hidden.lan"},
                                         {"", ""}}) {
    EXPECT_EQ(shortName(c.name), c.want) << c.name;
  }
}

TEST(Discovery, SubnetsOfInterfaceAddresses) {
  EXPECT_EQ(
      subnetsOf({{"192.168.1.20", true},
                 {"192.168.1.21", true},  // another mask, same /24
                 {"10.0.5.7", true},
                 {"127.0.0.1", true},
                 {"127.3.4.5", true},
                 {"::1", true},
                 {"fe80::1", true},
                 {"::ffff:172.16.3.4", true},
                 {"172.20.0.9", false},  // no mask
                 {"9.9.9.9", true}}),
      (std::vector<std::string>{"10.0.5.0/24", "172.16.3.0/24", "192.168.1.0/24", "9.9.9.0/24"}));
  EXPECT_TRUE(subnetsOf({}).empty());
}

// iproute2's tool (Debian keeps it in /bin, also reachable as /sbin/ip).
constexpr const char* kIP = "/bin/ip";

// A network namespace of the test's own, removed at the end.
class NetNamespace {
 public:
  NetNamespace() {
    static std::atomic<int> serial{0};
    name_ = "tnvk-disc-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    auto r = runProcess({kIP, "netns", "add", name_});
    ok_ = r.status == 0;
    error_ = r.err;
  }
  ~NetNamespace() {
    if (ok_) runProcess({kIP, "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  bool run(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {kIP, "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = runProcess(full);
    error_ = r.err;
    return r.status == 0;
  }
  // Runs fn on a thread that has entered the namespace (only that thread
  // changes namespace).
  template <class Fn>
  bool inside(Fn fn) {
    bool entered = false;
    std::thread t([&] {
      Fd fd(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_, error_;
  bool ok_ = false;
};

TEST(Discovery, LocalSubnetsOfTheMachine) {
  NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot make a network namespace: " << ns.error();
  for (const char* a : {"192.168.1.20/24", "192.168.1.21/16", "10.0.5.7/8"}) {
    ASSERT_TRUE(ns.run({"ip", "addr", "add", a, "dev", "lo"})) << ns.error();
  }
  ASSERT_TRUE(ns.run({"ip", "-6", "addr", "add", "fd00::5/64", "dev", "lo"})) << ns.error();
  std::vector<std::string> got;
  ASSERT_TRUE(ns.inside([&] { got = localCIDRs(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.5.0/24", "192.168.1.0/24"}));

  std::vector<std::string> bare;
  NetNamespace empty;
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.inside([&] { bare = localCIDRs(); }));
  EXPECT_TRUE(bare.empty());  // loopback only
}

// A /24 inside 127.0.0.0/8 that the test has to itself: its ".1" can be bound.
std::string freeLoopbackNet() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string net = "127." + std::to_string(100 + rd() % 150) + "." + std::to_string(rd() % 256);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, (net + ".1").c_str(), &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return net;
  }
  return "127.201.77";
}

TLSServer::Handler page(std::string text) {
  return [text](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/html");
  };
}

TEST(Discovery, ScanFindsProxmoxHostsOnALoopbackSubnet) {
  std::string net = freeLoopbackNet();
  const std::string pve_page =
      "<!DOCTYPE html><html><head><title>pve1 - Proxmox Virtual Environment</title></head></html>";
  // The port is whatever the kernel gives the first server; the others share it.
  auto ten = TLSServer::start(net + ".10", 0, page(pve_page));
  ASSERT_TRUE(ten) << ten.error().message();
  int port = (*ten)->port();
  auto two = TLSServer::start(net + ".2", port, page(pve_page + std::string(70 << 10, ' ')));
  auto pbs = TLSServer::start(net + ".3", port, page("<title>Proxmox Backup Server</title>"));
  auto pmg = TLSServer::start(net + ".4", port, page("<title>Proxmox Mail Gateway</title>"));
  auto other = TLSServer::start(net + ".5", port, page("<title>Welcome to nginx</title>"));
  // Names Proxmox only after the first 64 KiB, which are all that is read.
  auto late = TLSServer::start(net + ".6", port, page(std::string(64 << 10, ' ') + "Proxmox"));
  for (auto* s : {&two, &pbs, &pmg, &other, &late}) ASSERT_TRUE(*s) << s->error().message();
  // A port that accepts but speaks no TLS.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Fd plain_fd(plain);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, (net + ".7").c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(plain, 8), 0);
  std::jthread closer([plain](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{plain, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(plain, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    }
  });

  // Names come from a table, so the test sends no DNS query.
  std::atomic<int> lookups{0};
  ReverseLookup lookup = [&](const std::string& address) -> std::vector<std::string> {
    ++lookups;
    if (address == net + ".2") return {"pve1.example.lan.", "other.example.lan."};
    return {};
  };
  auto found = scan(net + ".0/24", port, std::chrono::milliseconds(400), 16, lookup);
  ASSERT_TRUE(found) << found.error().message();
  JSON got = JSON::array();
  for (const auto& f : *found) got.push_back(toJSON(f));
  JSON want = JSON::array();
  want.push_back(
      JSON{{"address", net + ".2"}, {"port", port}, {"name", "pve1"}, {"product", "Proxmox VE"}});
  want.push_back(JSON{
      {"address", net + ".10"}, {"port", port}, {"name", net + ".10"}, {"product", "Proxmox VE"}});
  EXPECT_EQ(jsonCompact(got), jsonCompact(want));
  EXPECT_EQ(lookups.load(), 2);  // only hosts found are looked up

  // One probe alone; an address where nothing listens gives nothing.
  auto one = probe(net + ".10", port, std::chrono::milliseconds(400), lookup);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, net + ".10");
  EXPECT_FALSE(probe(net + ".11", port, std::chrono::milliseconds(400), lookup));
  EXPECT_FALSE(probe(net + ".3", port, std::chrono::milliseconds(400), lookup));
}

TEST(Discovery, EmptyScanAndWorkerDefault) {
  std::string net = freeLoopbackNet();
  // Nothing listens in this subnet; a worker count below 1 still scans.
  auto found = scan(net + ".0/28", 1, std::chrono::milliseconds(400), 0);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  auto none = scan(net + ".9/32", 1, std::chrono::milliseconds(400), 8);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Discovery, ReverseLookupFromTheHostsFile) {
  // Only 127.0.0.1 is asked, and only when the hosts file names it, so the
  // answer comes from that file and no DNS query leaves the machine.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) {
    std::istringstream in(line);
    std::string addr, name;
    if (in >> addr >> name && addr == "127.0.0.1" && name == "localhost") listed = true;
    if (addr == "127.0.0.1") break;
  }
  if (!listed) GTEST_SKIP() << "/etc/hosts does not name 127.0.0.1 localhost first";
  auto names = reverseLookup("127.0.0.1");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(shortName(names.front()), "localhost");
  EXPECT_TRUE(reverseLookup("not an address").empty());
}

TEST(Discovery, ScanFindsTheStandInHost) {
  auto host = testing::DevHost::start({.guests = false});
  ASSERT_TRUE(host) << host.error().message();
  const std::string addr = (*host)->address();
  const std::string net = addr.substr(0, addr.rfind('.'));
  ReverseLookup lookup = [&](const std::string& a) -> std::vector<std::string> {
    if (a == addr) return {(*host)->node() + ".example.lan."};
    return {};
  };
  auto found = scan(net + ".0/24", (*host)->apiPort(), std::chrono::milliseconds(400), 128, lookup);
  ASSERT_TRUE(found) << found.error().message();
  // Other tests' stand-in hosts may share the subnet; this one must be there.
  auto it =
      std::find_if(found->begin(), found->end(), [&](const Found& f) { return f.address == addr; });
  ASSERT_NE(it, found->end());
  EXPECT_EQ(jsonCompact(toJSON(*it)), jsonCompact(JSON{{"address", addr},
                                                       {"port", (*host)->apiPort()},
                                                       {"name", (*host)->node()},
                                                       {"product", "Proxmox VE"}}));
}

}  // namespace
}  // namespace tnvk::discovery
