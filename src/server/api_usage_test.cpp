// GET /api/backups/usage through the route table.
#include "server/api.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::TempDir;

// Answers one GET of the route.
httplib::Response getUsage(ChunkStore& chunks) {
  Router router;
  // Only the store is given and no cache, so the route computes the figures from the store itself.
  registerUsageRoutes(router, {.chunks = chunks});
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/backups/usage";
  httplib::Response res;
  Call call{req, res, {}};
  // The route is found through the route table, the way a server would find it; a missing route
  // fails the test, and an empty response is then returned.
  const RouteFn* fn = router.match(req.method, req.path, call.params);
  EXPECT_NE(fn, nullptr);
  if (fn) (*fn)(call);
  return res;
}

TEST(UsageAPI, AnswersTheFiguresOfTheStore) {
  TempDir tmp;
  auto chunks = std::move(ChunkStore::open(tmp.path()).value());
  // One 1000-byte chunk referenced by the single disk of a single manifest, so total, stored, own
  // and the backup's exclusive share all come to 1000.
  auto c = chunks->put(std::string(1000, 'x'));
  ASSERT_TRUE(c.has_value());
  Manifest m;
  m.id = "20250101-000000";
  m.vmid = 101;
  m.name = "web";
  m.disks.push_back({"scsi0", "local:vm-101-disk-0", 1000, "raw", {c->id}});
  ASSERT_TRUE(chunks->saveManifest(m));

  auto res = getUsage(*chunks);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  auto body = parseJSON(res.body);
  ASSERT_TRUE(body.has_value());
  // The volume figures depend on the machine's disk, so they are only checked to be positive and
  // then zeroed before the whole body is compared.
  EXPECT_GT((*body)["volume_total"].get<int64_t>(), 0);
  (*body)["volume_total"] = 0;
  (*body)["volume_free"] = 0;
  EXPECT_EQ(jsonCompact(*body),
            R"({"total":1000,"guests":{"101":{"vmid":101,"name":"web","stored":1000,"own":1000}},)"
            R"("exclusive":{"20250101-000000":1000},"volume_total":0,"volume_free":0})");
}

TEST(UsageAPI, AnswersTheErrorWhenTheBackupsCannotBeListed) {
  TempDir tmp;
  auto chunks = std::move(ChunkStore::open(tmp.path()).value());
  // Removing the manifests folder makes listing the backups fail, so the route must answer 500
  // with the listing error's text in detail.
  std::filesystem::remove_all(tmp / "manifests");
  auto res = getUsage(*chunks);
  EXPECT_EQ(res.status, 500);
  auto body = parseJSON(res.body);
  ASSERT_TRUE(body.has_value());
  const std::string detail = (*body)["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("list " + tmp.path() + "/manifests: ")) << detail;
}

}  // namespace
}  // namespace tnvk
