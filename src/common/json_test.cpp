#include "common/json.h"

#include <gtest/gtest.h>

namespace tnvk {
namespace {

struct Inner {
  int64_t n = 0;
};
Result<> fromJson(const Json& j, Inner& out) {
  JsonIn in(j);
  in.get("n", out.n);
  return in.done();
}

struct Rec {
  int64_t id = 0;
  std::string name;
  bool on = false;
  std::vector<Inner> list;
  std::map<std::string, Inner> map;
  std::optional<Inner> opt;
};
Result<> fromJson(const Json& j, Rec& out) {
  JsonIn in(j);
  in.get("id", out.id);
  in.get("name", out.name);
  in.get("on", out.on);
  in.get("list", out.list);
  in.get("map", out.map);
  in.get("opt", out.opt);
  return in.done();
}

TEST(JsonIn, LenientButTyped) {
  Rec r;
  auto j = parseJson(R"({"id": 3, "name": "x", "list": null, "map": {"b": {"n": 2}},
                         "unknown": [1], "opt": {"n": 5}})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(fromJson(*j, r));
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.name, "x");
  EXPECT_FALSE(r.on);
  EXPECT_TRUE(r.list.empty());
  EXPECT_EQ(r.map.at("b").n, 2);
  ASSERT_TRUE(r.opt);
  EXPECT_EQ(r.opt->n, 5);

  for (const char* bad :
       {R"({"id": "3"})", R"({"id": 1.5})", R"({"on": 1})", R"({"name": 2})", R"({"list": {}})",
        R"({"list": [{"n": "x"}]})", R"([1])", R"({"id": 18446744073709551615})"}) {
    Rec x;
    auto jj = parseJson(bad);
    ASSERT_TRUE(jj) << bad;
    EXPECT_FALSE(fromJson(*jj, x)) << bad;
  }
}

TEST(Json, FirstValueOnly) {
  auto j = parseFirstJson(R"({"a": 1} trailing garbage {)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(parseFirstJson(R"({"a": 1)"));
  EXPECT_FALSE(parseFirstJson(""));
  EXPECT_FALSE(parseJson(R"({"a": 1} x)"));
}

TEST(Json, KeyOrderAndOmitEmpty) {
  Json j = Json::object();
  j["zeta"] = 1;
  putOmitEmpty(j, "empty", std::string());
  putOmitEmpty(j, "alpha", int64_t(2));
  putOmitEmpty(j, "no", false);
  j["list"] = Json::array();
  EXPECT_EQ(jsonCompact(j), R"({"zeta":1,"alpha":2,"list":[]})");
  EXPECT_EQ(jsonIndent(j, 2), "{\n  \"zeta\": 1,\n  \"alpha\": 2,\n  \"list\": []\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = Json::object();
  j["s"] = std::string("a\xff");
  EXPECT_EQ(jsonCompact(j), "{\"s\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tnvk
