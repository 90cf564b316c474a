// The hosts API of the real server process against the stand-in Proxmox
// host: adding a host (API login, token, SSH check), the lists it offers, the
// SSH login routes, removal, and discovery on loopback subnets only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/json.h"
#include "support/devhost.h"
#include "support/server_process.h"
#include "support/tls_server.h"

namespace tnvk {
namespace {

using testing::DevHost;
using testing::ServerProcess;
using testing::TLSServer;

// One signed-in console session of a server.
struct APIClient {
  // The cookie comes from setupAdmin on the same server and is sent with every request of this
  // client, so each call runs as the signed-in admin.
  explicit APIClient(ServerProcess& s) : server(s), cookie(s.setupAdmin()) {}

  // A status of 0 means no HTTP reply came at all; then text holds the client's error and body
  // stays empty.
  struct Answer {
    int status = 0;
    JSON body;
    std::string text;
  };
  // Builds an Answer from any reply, so no call here throws or asserts on a missing or non-JSON
  // reply; tests check status, body or text themselves.
  Answer answer(const httplib::Result& r) {
    Answer a;
    if (!r) {
      a.text = "no answer: " + httplib::to_string(r.error());
      return a;
    }
    a.status = r->status;
    a.text = r->body;
    // A body that is not JSON becomes an empty JSON value, and the raw text stays in text for
    // failure messages.
    a.body = parseJSON(r->body).value_or(JSON());
    return a;
  }
  Answer get(const std::string& path) { return answer(server.client().Get(path, cookie)); }
  Answer post(const std::string& path, const JSON& body) {
    return answer(server.client().Post(path, cookie, jsonCompact(body), "application/json"));
  }
  // Sends the body as written, so tests can post malformed JSON such as "{" or "[1]" that post,
  // serialising a JSON value, could not produce.
  Answer postText(const std::string& path, const std::string& body) {
    return answer(server.client().Post(path, cookie, body, "application/json"));
  }
  Answer del(const std::string& path) { return answer(server.client().Delete(path, cookie)); }

  ServerProcess& server;
  httplib::Headers cookie;
};

// Gives the server's "detail" message of an error reply, or the raw text marked "(no detail) " so
// a failing expectation shows what did come back.
std::string detail(const APIClient::Answer& a) {
  return a.body.is_object() && a.body.contains("detail") ? a.body["detail"].get<std::string>()
                                                         : "(no detail) " + a.text;
}

class HostsAPI : public ::testing::Test {
 protected:
  // release hands the DevHost out of its unique_ptr into the raw static pointer, which
  // TearDownTestSuite deletes once all tests have run.
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = h->release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  // A failed suite setup leaves host_ null; this assertion stops each test before it dereferences
  // it.
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    server_ = std::make_unique<ServerProcess>();
    api_ = std::make_unique<APIClient>(*server_);
  }

  // The body that adds the stand-in host with its own user and password.
  static JSON addBody() {
    // No "name" is given here; tests add one when they need it, and without one the server names
    // the host by its address.
    return JSON{{"address", host_->address()},
                {"port", host_->apiPort()},
                {"username", host_->apiUser()},
                {"password", host_->password()}};
  }
  JSON storedHosts() { return api_->get("/api/hosts").body; }

  static DevHost* host_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<APIClient> api_;
};
DevHost* HostsAPI::host_ = nullptr;

TEST_F(HostsAPI, AddHostListItsOfferingsAndRemoveIt) {
  JSON body = addBody();
  body["name"] = "lab";
  auto add = api_->post("/api/hosts", body);
  ASSERT_EQ(add.status, 200) << add.text;
  // The id is 1 because this test's server process is fresh.
  EXPECT_EQ(add.body["id"], 1);
  EXPECT_EQ(add.body["version"], "8.2.4");
  EXPECT_EQ(add.body["ssh_ok"], true) << add.text;
  EXPECT_TRUE(add.body["ssh_detail"].get<std::string>().starts_with("pve-manager/")) << add.text;

  auto hosts = storedHosts();
  ASSERT_EQ(hosts.size(), 1u) << hosts;
  const JSON& h = hosts[0];
  EXPECT_EQ(h["name"], "lab");
  EXPECT_EQ(h["address"], host_->address());
  EXPECT_EQ(h["port"], host_->apiPort());
  EXPECT_EQ(h["verify_tls"], false);
  EXPECT_EQ(h["api_user"], host_->apiUser());
  EXPECT_EQ(h["token_name"], "tarnvik");
  // The realm "pam" gives the SSH user the API user's name.
  EXPECT_EQ(h["ssh_user"], host_->user());
  // No "ssh_auth" field means password login; it appears only as "key" after a switch to key
  // login.
  EXPECT_FALSE(h.contains("ssh_auth"));
  EXPECT_EQ(h["ssh_host_key"], host_->sshHostKey());
  EXPECT_EQ(h["tls_fingerprint"], host_->apiFingerprint());
  EXPECT_EQ(h["version"], "8.2.4");
  // Neither the answer nor the state file holds the password.
  EXPECT_EQ(jsonCompact(hosts).find(host_->password()), std::string::npos);
  // Reads the server's state file from disk, so the check covers what is persisted and not only
  // what the API returns.
  std::ifstream state(server_->dataDir() + "/state.json");
  std::stringstream text;
  text << state.rdbuf();
  EXPECT_NE(text.str().find(host_->address()), std::string::npos);
  EXPECT_EQ(text.str().find(host_->password()), std::string::npos);
  EXPECT_EQ(server_->log().find(host_->password()), std::string::npos);

  // What the host offers, through the stored token.
  auto guests = api_->get("/api/hosts/1/guests");
  ASSERT_EQ(guests.status, 200) << guests.text;
  ASSERT_EQ(guests.body.size(), 2u) << guests.text;
  EXPECT_EQ(guests.body[0]["vmid"], 100);
  EXPECT_EQ(guests.body[0]["name"], "demo-vm");
  EXPECT_EQ(guests.body[0]["node"], host_->node());
  EXPECT_EQ(guests.body[0]["type"], "qemu");
  EXPECT_EQ(guests.body[0]["status"], "stopped");
  EXPECT_EQ(guests.body[0]["template"], false);
  EXPECT_EQ(guests.body[1]["vmid"], 200);
  EXPECT_EQ(guests.body[1]["type"], "lxc");

  auto nodes = api_->get("/api/hosts/1/nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.text;
  EXPECT_EQ(nodes.body, JSON::array({host_->node()}));

  struct StorageCase {
    std::string query;
    int status;
    std::string want;
  };
  // Each case gives a query, the expected status, and either the whole 400 body or the one storage
  // expected in a 200 list.
  for (const auto& c : std::vector<StorageCase>{
           {"", 400, R"({"detail":"node is required"})"},
           {"?content=images", 400, R"({"detail":"node is required"})"},
           {"?node=" + host_->node(), 200, "local"},
           // Only exactly "rootdir" asks for container storages; anything
           // else lists those for VM disks (so not the backup-only one).
           {"?node=" + host_->node() + "&content=backup", 200, "local"},
           {"?node=" + host_->node() + "&content=rootdir", 200, "local"},
           {"?node=nosuchnode", 502, ""},
       }) {
    SCOPED_TRACE(c.query);
    auto st = api_->get("/api/hosts/1/storages" + c.query);
    ASSERT_EQ(st.status, c.status) << st.text;
    if (c.status == 400) {
      EXPECT_EQ(jsonCompact(st.body), c.want);
    } else if (c.status == 200) {
      ASSERT_EQ(st.body.size(), 1u) << st.text;
      EXPECT_EQ(st.body[0]["storage"], c.want);
      EXPECT_EQ(st.body[0]["type"], "dir");
      EXPECT_EQ(st.body[0]["active"], 1);
    } else {
      // A 502 carries the failed upstream request and its HTTP status from the host as the detail.
      EXPECT_TRUE(detail(st).starts_with("GET /nodes/nosuchnode/storage: HTTP 595 ")) << st.text;
    }
  }

  // A missing id, a non-numeric id and id 0 all give the same 404 and detail, whichever route is
  // asked.
  for (const char* path : {"/api/hosts/99/guests", "/api/hosts/abc/nodes", "/api/hosts/0/storages",
                           "/api/hosts/99/ssh"}) {
    auto r = api_->get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(detail(r), "no such host") << path;
  }
  // An unknown host is looked up before its (bad) body is read.
  auto missing = api_->postText("/api/hosts/99/ssh", "{");
  EXPECT_EQ(missing.status, 404);

  // Deleting an id that does not exist still answers ok and removes nothing; the added host is
  // still listed.
  auto gone = api_->del("/api/hosts/99");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(jsonCompact(gone.body), R"({"ok":true})");
  EXPECT_EQ(storedHosts().size(), 1u);
  auto del = api_->del("/api/hosts/1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(jsonCompact(del.body), R"({"ok":true})");
  EXPECT_EQ(storedHosts(), JSON::array());
  EXPECT_EQ(api_->get("/api/hosts/1/guests").status, 404);
}

TEST_F(HostsAPI, AddHostRefusals) {
  struct Case {
    std::string name;
    JSON body;
    std::string want;
  };
  JSON wrong = addBody();
  wrong["password"] = "not the password";
  JSON verify = addBody();
  verify["verify_tls"] = true;
  JSON no_password = addBody();
  no_password.erase("password");
  JSON no_address = addBody();
  no_address["address"] = "";
  JSON bad_type = addBody();
  bad_type["port"] = "8006";
  // Missing fields are refused with one message; a port sent as a string fails body parsing before
  // any connection is tried.
  for (const auto& c : std::vector<Case>{
           {"no password", no_password, "address and password are required"},
           {"no address", no_address, "address and password are required"},
           {"wrong type", bad_type, "bad request body"},
           {"wrong password", wrong,
            "Proxmox rejected the connection: authentication failed or the token lacks permission"},
           {"certificate checked", verify,
            "Proxmox rejected the connection: POST /access/ticket: SSL certificate problem: "
            "self-signed certificate"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = api_->post("/api/hosts", c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(detail(r), c.want);
  }
  // A JSON body that is not an object is refused as well.
  EXPECT_EQ(api_->postText("/api/hosts", "[1]").status, 400);
  // Nothing was stored by any refusal.
  EXPECT_EQ(storedHosts(), JSON::array());

  // Once added, the same address is refused before the host is contacted:
  // the wrong password would otherwise be the complaint.
  ASSERT_EQ(api_->post("/api/hosts", addBody()).status, 200);
  // Same address but another name and a wrong password: the refusal names the duplicate address,
  // which shows duplicates are matched by address, not name.
  JSON again = wrong;
  again["name"] = "another name";
  auto dup = api_->post("/api/hosts", again);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(detail(dup), "host " + host_->address() + " is already added");
  EXPECT_EQ(storedHosts().size(), 1u);
}

TEST_F(HostsAPI, SshRefusalStillAddsTheHost) {
  JSON body = addBody();
  body["ssh_password"] = "not the SSH password";
  // Only the exact lower-case "key" selects key login, so this host is stored with password login
  // and no "ssh_auth" field.
  body["ssh_auth"] = "Key";  // not exactly "key": password login
  auto add = api_->post("/api/hosts", body);
  ASSERT_EQ(add.status, 200) << add.text;
  EXPECT_EQ(add.body["ssh_ok"], false);
  EXPECT_EQ(add.body["ssh_detail"],
            host_->address() + " refused the SSH login for user \"" + host_->user() +
                "\" - wrong password, or that user is not allowed to log in over SSH");
  auto hosts = storedHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["name"], host_->address());  // no name given
  EXPECT_FALSE(hosts[0].contains("ssh_auth"));
  // The id is read back rather than assumed.
  int64_t id = hosts[0]["id"];

  // The API works although SSH does not.
  EXPECT_EQ(api_->get("/api/hosts/" + std::to_string(id) + "/nodes").status, 200);
  auto ssh = api_->get("/api/hosts/" + std::to_string(id) + "/ssh");
  ASSERT_EQ(ssh.status, 200) << ssh.text;
  EXPECT_EQ(ssh.body["ok"], false);
  EXPECT_EQ(ssh.body["detail"], add.body["ssh_detail"]);
  // The status route reports password login and repeats the SSH failure recorded when the host was
  // added.
  EXPECT_EQ(ssh.body["auth"], "password");
}

TEST_F(HostsAPI, SSHLoginRoutes) {
  ASSERT_EQ(api_->post("/api/hosts", addBody()).status, 200);
  const std::string path = "/api/hosts/1/ssh";
  auto st = api_->get(path);
  ASSERT_EQ(st.status, 200) << st.text;
  EXPECT_EQ(st.body["ok"], true);
  EXPECT_TRUE(st.body["detail"].get<std::string>().starts_with("pve-manager/")) << st.text;
  EXPECT_EQ(st.body["ssh_user"], host_->user());
  EXPECT_EQ(st.body["auth"], "password");
  // The app's public key is an ed25519 key with the comment "tarnvik", and /api/ssh/key serves the
  // same key.
  std::string key = st.body["public_key"];
  ASSERT_TRUE(key.starts_with("ssh-ed25519 ")) << st.text;
  ASSERT_TRUE(key.ends_with(" tarnvik")) << st.text;
  EXPECT_EQ(jsonCompact(api_->get("/api/ssh/key").body), jsonCompact(JSON{{"public_key", key}}));

  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Each refused change is checked against the stored login afterwards, so a failed change must
  // leave it untouched.
  for (const auto& c : std::vector<Case>{
           {"bad body", "{", "bad request body"},
           {"no password", R"({"ssh_user":"root"})", "a password is required"},
           {"wrong password", R"({"ssh_password":"nope"})",
            host_->address() + " refused the SSH login for user \"" + host_->user() +
                "\" - wrong password, or that user is not allowed to log in over SSH"},
           {"key not installed", R"({"ssh_auth":"key"})",
            host_->address() + " refused the app's SSH key for user \"" + host_->user() +
                "\" - add the public key to that user's authorized_keys on the host"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = api_->postText(path, c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(detail(r), c.want);
    // Nothing changed: the stored login still works as before.
    auto after = api_->get(path);
    // The stored password login still succeeds after the refusal.
    EXPECT_EQ(after.body["ok"], true) << after.text;
    EXPECT_EQ(after.body["auth"], "password");
  }

  // Key login once the key is installed on the host.
  ASSERT_TRUE(host_->authorizeKey(key));
  // A successful switch answers only ok; the new method then shows in both the status route and
  // the stored host.
  auto to_key = api_->postText(path, R"({"ssh_auth":"key"})");
  ASSERT_EQ(to_key.status, 200) << to_key.text;
  EXPECT_EQ(jsonCompact(to_key.body), R"({"ok":true})");
  auto keyed = api_->get(path);
  EXPECT_EQ(keyed.body["ok"], true) << keyed.text;
  EXPECT_EQ(keyed.body["auth"], "key");
  EXPECT_EQ(storedHosts()[0]["ssh_auth"], "key");

  // And back to a password.
  auto back = api_->post(path, JSON{{"ssh_password", host_->password()}});
  ASSERT_EQ(back.status, 200) << back.text;
  auto pw = api_->get(path);
  EXPECT_EQ(pw.body["ok"], true);
  EXPECT_EQ(pw.body["auth"], "password");
  EXPECT_FALSE(storedHosts()[0].contains("ssh_auth"));
}

// A /24 inside 127.0.0.0/8 whose ".1" nothing has bound.
std::string freeLoopbackNet() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string net = "127." + std::to_string(100 + rd() % 150) + "." + std::to_string(rd() % 256);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, (net + ".1").c_str(), &a.sin_addr);
    // Port 0 lets the kernel pick any free port on the address, so success shows the address can
    // be used on this machine; the socket is closed at once either way.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return net;
  }
  // After 100 failed tries a fixed network is returned.
  return "127.201.77";
}

TEST(HostsDiscovery, SubnetsAreCheckedAndScanned) {
  // The server probes the port of a page that names Proxmox VE on 127.0.0.1
  // only, so the one name it looks up comes from the hosts file.
  auto pve = TLSServer::start("127.0.0.1", 0, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Proxmox Virtual Environment</title>", "text/html");
  });
  ASSERT_TRUE(pve) << pve.error().message();
  ServerProcess::Options opts;
  opts.env["TNVK_PVE_PORT"] = std::to_string((*pve)->port());
  ServerProcess server(opts);
  APIClient api(server);

  struct Case {
    std::string cidr, want;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "\"abc\" is not a valid subnet"},
           {"10.0.0.0/21", "10.0.0.0/21 is too large to scan; use a /22 or smaller"},
           {"fd00::/120", "only IPv4 subnets are supported"},
       }) {
    // The subnet is percent-encoded because it holds "/" and, for IPv6, ":".
    auto r = api.get("/api/discover?cidr=" + httplib::detail::encode_query_param(c.cidr));
    EXPECT_EQ(r.status, 400) << c.cidr;
    EXPECT_EQ(detail(r), c.want);
  }

  // Nothing listens on the chosen network, so the scan answers with the subnet echoed and an empty
  // "found" list.
  std::string net = freeLoopbackNet() + ".0/24";
  auto empty = api.get("/api/discover?cidr=" + net);
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(jsonCompact(empty.body), R"({"subnets":[")" + net + R"("],"found":[]})");

  auto found = api.get("/api/discover?cidr=127.0.0.0/24");
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_EQ(found.body["found"].size(), 1u) << found.text;
  const JSON& f = found.body["found"][0];
  EXPECT_EQ(f["address"], "127.0.0.1");
  EXPECT_EQ(f["port"], (*pve)->port());
  EXPECT_EQ(f["product"], "Proxmox VE");
  // The reverse name of 127.0.0.1 in the hosts file, or the address.
  EXPECT_TRUE(f["name"] == "localhost" || f["name"] == "127.0.0.1") << found.text;
}

}  // namespace
}  // namespace tnvk
