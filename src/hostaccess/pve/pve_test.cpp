// The Proxmox API client against a recording HTTPS server on loopback (what
// goes over the wire, error texts, certificate pinning).
#include "hostaccess/pve/pve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/devhost.h"
#include "support/tls_server.h"

namespace tnvk {
namespace {

using testing::DevHost;
using testing::SeenRequest;
using testing::TLSServer;

// A canned answer per path; unknown paths get 501 like Proxmox.
struct Canned {
  // HTTP status sent back; the body goes out labelled application/json whatever it holds, which
  // lets the cases below serve HTML, bare arrays and padded plain text.
  int status = 200;
  std::string body;
};

std::unique_ptr<TLSServer> serve(std::map<std::string, Canned> answers) {
  auto srv = TLSServer::start(
      "127.0.0.1", 0,
      [answers = std::move(answers)](const httplib::Request& req, httplib::Response& res) {
        std::string p = req.path;
        const std::string prefix = "/api2/json";
        // Map keys are written without the API prefix: a request for /api2/json/version looks up
        // "/version".
        if (p.starts_with(prefix)) p = p.substr(prefix.size());
        // A "METHOD path" key wins over a bare path. For example, DELETE on the token path finds
        // its 500 entry while POST on the same path finds the 200 one. The key for /nodes/pve
        // 1/storage matches although the target carried %20, so lookups see the unescaped path.
        auto it = answers.find(req.method + " " + p);
        if (it == answers.end()) it = answers.find(p);
        // The exact text {"data":null} with status 501 is what ErrorTexts expects in the message
        // for /missing.
        if (it == answers.end()) {
          res.status = 501;
          res.set_content("{\"data\":null}", "application/json");
          return;
        }
        res.status = it->second.status;
        res.set_content(it->second.body, "application/json");
      });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(srv) << srv.error().message();
  return srv ? std::move(*srv) : nullptr;
}

// Always verify=false. An empty pin means none yet, and the client learns one on first contact
// (see the PVETLS cases).
std::unique_ptr<PVE> client(const TLSServer& srv, const std::string& pin = "") {
  auto p = newPVE("127.0.0.1", srv.port(), false, pin);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// The expected text puts keys in sorted order and gives each value of a repeated key its own pair.
// Spaces become '+', '&', '=' and '/' are escaped, 'é' is escaped byte by byte as UTF-8, and '~'
// is kept.
TEST(PVEEncoding, FormAndPathSegments) {
  EXPECT_EQ(formEncode({{"type", {"vm"}}, {"a b", {"x&y=z", "2"}}, {"c", {"é/~"}}}),
            "a+b=x%26y%3Dz&a+b=2&c=%C3%A9%2F~&type=vm");
  EXPECT_EQ(formEncode({}), "");
  EXPECT_EQ(pathEscape("root@pam"), "root@pam");
  // Unlike form encoding, a path segment writes a space as %20 and keeps '@'. It escapes '/', so a
  // segment cannot add a path level.
  EXPECT_EQ(pathEscape("a/b c;d,e?f"), "a%2Fb%20c%3Bd%2Ce%3Ff");
  EXPECT_EQ(pathEscape("node-1.lan"), "node-1.lan");
  // Each byte becomes two upper-case hex digits, joined by ':'.
  EXPECT_EQ(fingerprintText(std::string("\x01\xab\xff", 3)), "01:AB:FF");
}

TEST(PVEWire, QueryForGetFormBodyOtherwise) {
  auto srv = serve(
      {{"/cluster/resources", {200, R"({"data":[]})"}}, {"/thing", {200, R"({"data":{"x":1}})"}}});
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);
  FormParams params{{"type", {"vm"}}, {"a b", {"1&2"}}};
  // The result is the "data" member re-serialised, not the whole answer: {"data":[]} gives "[]".
  auto g = pve->doRequest("GET", "/cluster/resources", &params);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, "[]");
  auto p = pve->doRequest("POST", "/thing", &params);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, R"({"x":1})");
  auto d = pve->doRequest("DELETE", "/thing");
  ASSERT_TRUE(d) << d.error().message();

  auto seen = srv->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api2/json/cluster/resources");
  // The query uses the same encoding and key order as a form body. With no body there is no
  // Content-Type.
  EXPECT_EQ(seen[0].query, "a+b=1%262&type=vm");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].has("Content-Type"));

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/api2/json/thing");
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[1].body, "a+b=1%262&type=vm");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].has("Content-Type"));
  // A client that never logged in and holds no token sends no credential header of any kind.
  for (const auto& r : seen) {
    EXPECT_FALSE(r.has("Authorization"));
    EXPECT_FALSE(r.has("CSRFPreventionToken"));
    EXPECT_FALSE(r.has("Cookie"));
  }
}

TEST(PVEWire, TicketLoginThenTokenSwitchesCredentials) {
  auto srv = serve({
      {"/access/ticket",
       {200,
        R"({"data":{"ticket":"PVE:root@pam:65AB::s+g/n=","CSRFPreventionToken":"65AB:csrf"}})"}},
      {"/version", {200, R"({"data":{"version":"8.2.4","release":"8.2"}})"}},
      {"DELETE /access/users/root@pam/token/tarnvik", {500, R"({"data":null})"}},
      {"POST /access/users/root@pam/token/tarnvik",
       {200, R"({"data":{"full-tokenid":"root@pam!tarnvik","value":"0d9f-secret"}})"}},
      {"/thing", {200, R"({"data":null})"}},
  });
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);
  // The password holds a space and '&' so the form body's escaping is seen: "pa ss&word" becomes
  // pa+ss%26word, and '@' in the user becomes %40.
  ASSERT_TRUE(pve->login("root@pam", "pa ss&word"));
  ASSERT_TRUE(pve->doRequest("GET", "/version"));
  ASSERT_TRUE(pve->doRequest("POST", "/thing"));
  ASSERT_TRUE(pve->doRequest("DELETE", "/thing"));
  // createToken sends the DELETE first. The canned DELETE answers 500, yet creation goes on, so a
  // failed removal of an old token does not stop it.
  auto secret = pve->createToken("root@pam", "tarnvik");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "0d9f-secret");
  auto v = pve->version();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "8.2.4");
  ASSERT_TRUE(pve->doRequest("POST", "/thing"));

  auto seen = srv->requests();
  // The eight requests in order are login, GET /version, POST, DELETE, token DELETE, token POST,
  // then version() and a POST on the token.
  ASSERT_EQ(seen.size(), 8u);
  // The login itself: a form with the user and password, no credentials yet.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api2/json/access/ticket");
  EXPECT_EQ(seen[0].body, "password=pa+ss%26word&username=root%40pam");
  EXPECT_FALSE(seen[0].has("Cookie"));
  // The ticket is used as given after "PVEAuthCookie=", with its '+', '/' and '=' unescaped.
  const std::string cookie = "PVEAuthCookie=PVE:root@pam:65AB::s+g/n=";
  // With the ticket: the cookie always, the CSRF token never on GET.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("Cookie"), cookie);
  EXPECT_FALSE(seen[1].has("CSRFPreventionToken"));
  // A POST without fields says so with a zero length and no form type.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].has("Content-Type"));
  // Requests 2–5 are all POST or DELETE, the token calls included, so each carries the CSRF token
  // along with the cookie.
  for (int i : {2, 3, 4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].header("Cookie"), cookie);
    EXPECT_EQ(seen[i].header("CSRFPreventionToken"), "65AB:csrf");
    EXPECT_FALSE(seen[i].has("Authorization"));
  }
  // Token creation: the old token is deleted first, then made without
  // privilege separation.
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].path, "/api2/json/access/users/root@pam/token/tarnvik");
  EXPECT_EQ(seen[5].method, "POST");
  EXPECT_EQ(seen[5].path, "/api2/json/access/users/root@pam/token/tarnvik");
  EXPECT_EQ(seen[5].body, "comment=tarnvik+%28NAS+backup+app%29&privsep=0");
  // From then on the token alone.
  for (int i : {6, 7}) {
    SCOPED_TRACE(i);
    // The header joins "PVEAPIToken=", the token id "root@pam!tarnvik", '=' and the secret
    // "0d9f-secret".
    EXPECT_EQ(seen[i].header("Authorization"), "PVEAPIToken=root@pam!tarnvik=0d9f-secret");
    EXPECT_FALSE(seen[i].has("Cookie"));
    EXPECT_FALSE(seen[i].has("CSRFPreventionToken"));
  }
}

// Each answer below is a 200 that lacks the value the call needs: an empty ticket, an empty token
// value, or data that is a string rather than an object.
TEST(PVEWire, LoginAndTokenAnswersWithoutTheirValue) {
  auto srv = serve({
      {"/access/ticket", {200, R"({"data":{"ticket":"","CSRFPreventionToken":"x"}})"}},
      {"POST /access/users/u@pve/token/t", {200, R"({"data":{"value":""}})"}},
      {"POST /access/users/v@pve/token/t", {200, R"({"data":"not an object"})"}},
      {"POST /access/users/w@pve/token/t",
       {500, R"({"data":null,"message":"Token already exists."})"}},
  });
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);
  auto l = pve->login("u@pve", "pw");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "login returned no ticket");
  for (const char* user : {"u@pve", "v@pve"}) {
    auto t = pve->createToken(user, "t");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "token creation returned no secret");
  }
  // For w@pve the DELETE has no canned answer (501) and creation still goes on to the POST. The
  // POST's 500 then appears as "METHOD path: HTTP status body" with the whole body.
  auto t = pve->createToken("w@pve", "t");
  ASSERT_FALSE(t);
  EXPECT_EQ(
      t.error().message(),
      R"(POST /access/users/w@pve/token/t: HTTP 500 {"data":null,"message":"Token already exists."})");
  // A failed creation leaves the client without credentials.
  srv->clearRequests();
  // /unknown answers 501, so the call fails, but the request is still sent and logged.
  ASSERT_FALSE(pve->doRequest("GET", "/unknown"));
  EXPECT_FALSE(srv->requests().at(0).has("Authorization"));
}

TEST(PVEWire, ErrorTexts) {
  // The letters cycle a–z over 1000 characters, so a cut at any length gives a distinct prefix.
  // The padding around it in the answer is absent from the expected text, so the body is trimmed
  // before the first 300 characters are kept.
  std::string page(1000, 'x');
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 26);
  // 9 << 20 is 9 MiB of 'z', which is more than the 8 MiB read limit described below.
  std::string huge = R"({"data":")" + std::string(9 << 20, 'z') + R"("})";
  auto srv = serve({
      {"/denied", {401, R"({"data":null,"message":"no such token 'x' for user 'y'"})"}},
      {"/page", {500, " \n\t" + page + "\n "}},
      {"/short", {596, "  broken pipe  "}},
      {"/html", {200, "<html>Proxmox</html>"}},
      {"/array", {200, "[1,2]"}},
      {"/nodata", {200, R"({"errors":null})"}},
      {"/null", {200, R"({"data":null})"}},
      {"/huge", {200, huge}},
  });
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);
  struct Case {
    std::string method, path, want;
  };
  // A 401 gives one fixed text whatever the method, and the server's own message is dropped.
  // /short shows that the trim applies to non-standard statuses (596) too. A top-level JSON array
  // counts as "not JSON" just like HTML.
  std::vector<Case> cases = {
      {"GET", "/denied", "authentication failed or the token lacks permission"},
      {"POST", "/denied", "authentication failed or the token lacks permission"},
      {"GET", "/page", "GET /page: HTTP 500 " + page.substr(0, 300)},
      {"DELETE", "/short", "DELETE /short: HTTP 596 broken pipe"},
      {"GET", "/missing", R"(GET /missing: HTTP 501 {"data":null})"},
      {"GET", "/html", "GET /html: response was not JSON"},
      {"GET", "/array", "GET /array: response was not JSON"},
      // Only the first 8 MiB are read, so an answer beyond that is cut and
      // no longer JSON.
      {"GET", "/huge", "GET /huge: response was not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = pve->doRequest(c.method, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // An object without "data" gives an empty string, while "data":null gives the text "null", so
  // callers can tell the two apart.
  auto nodata = pve->doRequest("GET", "/nodata");
  ASSERT_TRUE(nodata);
  EXPECT_EQ(*nodata, "");
  auto null = pve->doRequest("GET", "/null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, "null");
}

TEST(PVEWire, TransportFailureNamesMethodAndPath) {
  // Only the port survives the block. The server is destroyed at its end, so the connection below
  // is refused.
  int port = 0;
  {
    auto srv = serve({});
    ASSERT_TRUE(srv);
    port = srv->port();
  }  // nothing listens there any more
  auto pve = newPVE("127.0.0.1", port, false);
  ASSERT_TRUE(pve);
  auto r = (*pve)->version();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("GET /version: ")) << r.error().message();
  // "onnect" matches both "Connect" and "connect" in the transport's text.
  EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
  // No TLS handshake finished, so no fingerprint was learned.
  EXPECT_EQ((*pve)->fingerprint(), "");
}

// The expected list is ordered by node, then vmid: a has 100, 101 and 300, then b has 102 and 201.
// A missing or empty name becomes "vm-<vmid>", and template 0, 1 or absent becomes a bool. The 8
// GiB and 512 MiB sizes check that values beyond 32 bits survive.
TEST(PVEWire, ListsAreDecodedSortedAndFiltered) {
  auto srv = serve({
      {"/cluster/resources", {200, R"({"data":[
        {"vmid":201,"name":"","node":"b","type":"lxc","status":"stopped","maxdisk":8589934592,"maxmem":536870912,"template":0},
        {"vmid":102,"name":"db","node":"b","type":"qemu","status":"running","maxdisk":1,"maxmem":2},
        {"vmid":300,"name":"tpl","node":"a","type":"qemu","status":"stopped","maxdisk":3,"maxmem":4,"template":1},
        {"vmid":100,"node":"a","type":"qemu","status":"running","maxdisk":5,"maxmem":6,"template":0},
        {"vmid":101,"name":"web","node":"a","type":"qemu","status":"running","maxdisk":7,"maxmem":8}]})"}},
      {"/nodes",
       {200, R"({"data":[{"node":"pve2","status":"offline"},{"node":"pve1","status":"online"},
        {"node":"pve3"},{"node":"pve4","status":"unknown"},{"node":"pve0","status":"online"}]})"}},
      {"/nodes/pve 1/storage", {200, R"({"data":[
        {"storage":"local-lvm","type":"lvmthin","avail":1000,"active":1,"content":"images,rootdir"},
        {"storage":"nfs","type":"nfs","avail":0,"active":0}]})"}},
  });
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);

  auto guests = pve->guests();
  ASSERT_TRUE(guests) << guests.error().message();
  JSON got = JSON::array();
  for (const auto& g : *guests) got.push_back(toJSON(g));
  EXPECT_EQ(
      jsonCompact(got),
      R"([{"vmid":100,"name":"vm-100","node":"a","type":"qemu","status":"running","maxdisk":5,"maxmem":6,"template":false},)"
      R"({"vmid":101,"name":"web","node":"a","type":"qemu","status":"running","maxdisk":7,"maxmem":8,"template":false},)"
      R"({"vmid":300,"name":"tpl","node":"a","type":"qemu","status":"stopped","maxdisk":3,"maxmem":4,"template":true},)"
      R"({"vmid":102,"name":"db","node":"b","type":"qemu","status":"running","maxdisk":1,"maxmem":2,"template":false},)"
      R"({"vmid":201,"name":"vm-201","node":"b","type":"lxc","status":"stopped","maxdisk":8589934592,"maxmem":536870912,"template":false}])");

  auto nodes = pve->nodes();
  ASSERT_TRUE(nodes) << nodes.error().message();
  // Nodes keep the server's order and are not sorted. Only "online" or a missing status is kept:
  // pve2 (offline) and pve4 (unknown) are dropped.
  EXPECT_EQ(*nodes, (std::vector<std::string>{"pve1", "pve3", "pve0"}));

  // An empty content filter still sends content=images (see request 2). The node's space reaches
  // the path as %20.
  auto st = pve->storages("pve 1", "");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->size(), 2u);
  // The storage's "content" field is not part of its JSON form. The nfs entry with no content is
  // returned too, so filtering happens only on the server through the query.
  EXPECT_EQ(jsonCompact(toJSON((*st)[0])),
            R"({"storage":"local-lvm","type":"lvmthin","avail":1000,"active":1})");
  EXPECT_EQ((*st)[1].storage, "nfs");
  ASSERT_TRUE(pve->storages("pve 1", "rootdir"));
  auto seen = srv->requests();
  ASSERT_EQ(seen.size(), 4u);
  // Guests come from /cluster/resources with type=vm.
  EXPECT_EQ(seen[0].query, "type=vm");
  EXPECT_EQ(seen[2].target, "/api2/json/nodes/pve%201/storage?content=images");
  EXPECT_EQ(seen[3].query, "content=rootdir");
}

// One wrongly typed field, such as vmid as a string or avail as "lots", or data of the wrong
// shape, fails the whole list.
TEST(PVEWire, UndecodableListsAreErrors) {
  auto srv = serve({
      {"/cluster/resources", {200, R"({"data":[{"vmid":"100"}]})"}},
      {"/nodes", {200, R"({"data":{"node":"x"}})"}},
      {"/nodes/n/storage", {200, R"({"data":[{"storage":"local","avail":"lots"}]})"}},
      {"/version", {200, R"({"data":["8.2"]})"}},
  });
  ASSERT_TRUE(srv);
  auto pve = client(*srv);
  ASSERT_TRUE(pve);
  EXPECT_FALSE(pve->guests());
  EXPECT_FALSE(pve->nodes());
  EXPECT_FALSE(pve->storages("n", "images"));
  // The version is only informative: a strange answer gives no version.
  auto v = pve->version();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "");
}

// With verification off, the first answer's certificate becomes the pin. Later pins are compared
// without regard to case. A mismatch stops the request before it is sent.
TEST(PVETLS, VerifyOffPinsTheCertificateVerifyOnChecksIt) {
  auto srv = serve({{"/version", {200, R"({"data":{"version":"8.1.3"}})"}}});
  ASSERT_TRUE(srv);

  // First contact learns the certificate.
  auto first = client(*srv);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fingerprint(), "");
  ASSERT_EQ(first->version().value_or("?"), "8.1.3");
  EXPECT_EQ(first->fingerprint(), srv->fingerprint());

  // The same pin, written in lower case, is accepted.
  std::string lower = srv->fingerprint();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto again = client(*srv, lower);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version().value_or("?"), "8.1.3");

  // Another certificate is refused before anything is sent.
  std::string other = "AA:" + srv->fingerprint().substr(3);
  if (other == srv->fingerprint()) other = "BB:" + srv->fingerprint().substr(3);
  auto pinned = client(*srv, other);
  ASSERT_TRUE(pinned);
  srv->clearRequests();
  auto r = pinned->version();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "GET /version: " + certificateChangedText("127.0.0.1", srv->fingerprint(), other));
  EXPECT_TRUE(srv->requests().empty());
  EXPECT_EQ(pinned->fingerprint(), other);  // the pin stays

  // With verification on, a self-signed certificate fails the request, and
  // no pin is kept.
  auto verify = newPVE("127.0.0.1", srv->port(), true, other);
  ASSERT_TRUE(verify);
  auto v = (*verify)->version();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("GET /version: ")) << v.error().message();
  EXPECT_NE(v.error().message().find("SSL certificate problem"), std::string::npos)
      << v.error().message();
  // With verification on, fingerprint() reports empty even though a pin was passed in.
  EXPECT_EQ((*verify)->fingerprint(), "");
  EXPECT_TRUE(srv->requests().empty());
}

TEST(PVETLS, ClientFromHostUsesItsTokenAndPin) {
  auto srv = serve({{"/version", {200, R"({"data":{"version":"8.1.3"}})"}}});
  ASSERT_TRUE(srv);
  Host h;
  h.address = "127.0.0.1";
  h.port = srv->port();
  h.api_user = "backup@pve";
  h.token_name = "tarnvik";
  h.token_secret = "s3cret";
  // The stored pin is the server's real fingerprint, so the first three cases connect.
  h.tls_fingerprint = srv->fingerprint();

  struct Case {
    std::string token_name, token_secret, want_auth;
  };
  // A token is used only when both its name and its secret are set. If either is empty, no
  // Authorization is sent.
  for (const auto& c :
       std::vector<Case>{{"tarnvik", "s3cret", "PVEAPIToken=backup@pve!tarnvik=s3cret"},
                         {"tarnvik", "", ""},
                         {"", "s3cret", ""}}) {
    SCOPED_TRACE(c.token_name + "/" + c.token_secret);
    h.token_name = c.token_name;
    h.token_secret = c.token_secret;
    auto pve = pveFromHost(h);
    ASSERT_TRUE(pve);
    // The base URL is built from the host's address and port with /api2/json appended.
    EXPECT_EQ((*pve)->baseURL(), "https://127.0.0.1:" + std::to_string(srv->port()) + "/api2/json");
    srv->clearRequests();
    ASSERT_TRUE((*pve)->version());
    EXPECT_EQ(srv->requests().at(0).header("Authorization"), c.want_auth);
  }

  // A pin that matches no certificate makes the request fail with the certificate-changed text
  // naming the address.
  h.tls_fingerprint = "00:11";
  auto wrong = pveFromHost(h);
  ASSERT_TRUE(wrong);
  auto r = (*wrong)->version();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("the host's TLS certificate has changed for 127.0.0.1"),
            std::string::npos)
      << r.error().message();
}

TEST(PVETLS, IPv6AddressesAreBracketed) {
  // Only the base URL is checked: an IPv6 literal is bracketed before the port, and a host name is
  // not.
  auto p = newPVE("fd00::1", 8006, false);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->baseURL(), "https://[fd00::1]:8006/api2/json");
  auto q = newPVE("pve.example.lan", 8007, true);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->baseURL(), "https://pve.example.lan:8007/api2/json");
}

// Against the stand-in Proxmox host's simulated API (self-signed certificate,
// ticket login with CSRF checks, real token bookkeeping).
class PVEStandIn : public ::testing::Test {
 protected:
  // One host serves the whole suite. release() hands ownership to host_, which TearDownTestSuite
  // deletes. If the start fails, host_ stays null and SetUp fails each case.
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    ASSERT_TRUE(h) << h.error().message();
    host_ = h->release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_, nullptr); }

  // A new client per call, so that no pin, ticket or token carries over between checks.
  static std::unique_ptr<PVE> fresh(bool verify = false, std::string pin = "") {
    auto p = newPVE(host_->address(), host_->apiPort(), verify, std::move(pin));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  // A stored host as the hosts API keeps it.
  static Host record(const std::string& secret, const std::string& pin) {
    // The token name is fixed at "tarnvik", the name the adding flow creates, so a record pairs
    // with a secret from createToken.
    Host h;
    h.address = host_->address();
    h.port = host_->apiPort();
    h.api_user = host_->apiUser();
    h.token_name = "tarnvik";
    h.token_secret = secret;
    h.tls_fingerprint = pin;
    return h;
  }

  static DevHost* host_;
};
DevHost* PVEStandIn::host_ = nullptr;

TEST_F(PVEStandIn, SelfSignedCertificateIsPinnedOrRefused) {
  auto off = fresh();
  // A ticket login also pins: the fingerprint is set after the login and unchanged after the
  // version call.
  auto l = off->login(host_->apiUser(), host_->password());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(off->fingerprint(), host_->apiFingerprint());
  auto v = off->version();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "8.2.4");
  EXPECT_EQ(off->fingerprint(), host_->apiFingerprint());

  auto on = fresh(true);
  auto r = on->login(host_->apiUser(), host_->password());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "POST /access/ticket: SSL certificate problem: self-signed certificate");

  // A host whose pin belongs to another certificate is refused.
  std::string other = host_->apiFingerprint();
  // Flips the first character between 'A' and 'B', so the pin differs from the real one in exactly
  // one place.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto changed = fresh(false, other);
  auto c = changed->login(host_->apiUser(), host_->password());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "POST /access/ticket: " +
                certificateChangedText(host_->address(), host_->apiFingerprint(), other));
}

TEST_F(PVEStandIn, AddingFlowLoginTokenAndLists) {
  auto bad = fresh();
  // A wrong password gives the same text as a token without permission.
  auto l = bad->login(host_->apiUser(), "wrong password");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "authentication failed or the token lacks permission");

  // Twice, as when a host is added again: the second creation replaces the
  // first token, whose secret stops working.
  std::vector<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    auto pve = fresh();
    ASSERT_TRUE(pve->login(host_->apiUser(), host_->password()));
    auto secret = pve->createToken(host_->apiUser(), "tarnvik");
    ASSERT_TRUE(secret) << secret.error().message();
    secrets.push_back(*secret);
    // The client now works with the token alone.
    auto v = pve->version();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "8.2.4");
  }
  // Each creation returns a new secret, and the first no longer works once the second exists.
  ASSERT_NE(secrets[0], secrets[1]);
  auto old = pveFromHost(record(secrets[0], host_->apiFingerprint()));
  ASSERT_TRUE(old);
  auto denied = (*old)->guests();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "authentication failed or the token lacks permission");

  auto pve = pveFromHost(record(secrets[1], host_->apiFingerprint()));
  ASSERT_TRUE(pve);
  auto guests = (*pve)->guests();
  ASSERT_TRUE(guests) << guests.error().message();
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ((*guests)[0].vmid, 100);
  EXPECT_EQ((*guests)[0].name, "demo-vm");
  EXPECT_EQ((*guests)[0].type, "qemu");
  EXPECT_EQ((*guests)[0].node, host_->node());
  // 64 << 20 bytes is 64 MiB.
  EXPECT_EQ((*guests)[0].maxdisk, 64 << 20);
  EXPECT_EQ((*guests)[1].vmid, 200);
  EXPECT_EQ((*guests)[1].name, "demo-ct");
  EXPECT_EQ((*guests)[1].type, "lxc");

  auto nodes = (*pve)->nodes();
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(*nodes, std::vector<std::string>{host_->node()});

  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // An empty filter gives the same list as "images". Only "backup" also lists nfs-backup, with
  // local first.
  for (const auto& c : std::vector<Case>{{"", {"local"}},
                                         {"images", {"local"}},
                                         {"rootdir", {"local"}},
                                         {"backup", {"local", "nfs-backup"}}}) {
    SCOPED_TRACE(c.content);
    auto st = (*pve)->storages(host_->node(), c.content);
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> names;
    for (const auto& s : *st) names.push_back(s.storage);
    EXPECT_EQ(names, c.want);
    // front() is local in every case, which must be active and report free space.
    EXPECT_GT(st->front().avail, 0);
    EXPECT_EQ(st->front().active, 1);
  }

  // A record with a token name but no secret sends no credentials.
  auto none = pveFromHost(record("", host_->apiFingerprint()));
  ASSERT_TRUE(none);
  auto n = (*none)->nodes();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "authentication failed or the token lacks permission");
}

TEST_F(PVEStandIn, LongErrorPageIsCut) {
  auto pve = fresh();
  ASSERT_TRUE(pve->login(host_->apiUser(), host_->password()));
  // An unknown node of 950 characters makes an error answer of about 1,000 bytes.
  std::string node(950, 'n');
  auto r = pve->storages(node, "images");
  ASSERT_FALSE(r);
  std::string prefix = "GET /nodes/" + node + "/storage: HTTP 595 ";
  ASSERT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  std::string part = r.error().message().substr(prefix.size());
  // Only the first 300 bytes of the body follow the prefix, and they start at the body's opening
  // '{'.
  EXPECT_EQ(part.size(), 300u);
  EXPECT_TRUE(part.starts_with("{")) << part;
}

}  // namespace
}  // namespace tnvk
