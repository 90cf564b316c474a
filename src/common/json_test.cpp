/*
 * Tests the JSON helpers: JSONIn reading a record with nested, list, map and optional fields;
 * wrong types that must fail; the first-value parser against the strict one; insertion key order
 * with omitted empty values; and replacement of invalid UTF-8.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace tnvk {
namespace {

struct Inner {
  int64_t n = 0;
};
Result<> fromJSON(const JSON& j, Inner& out) {
  JSONIn in(j);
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
// Reads every field kind JSONIn supports, so one record covers them all.
Result<> fromJSON(const JSON& j, Rec& out) {
  JSONIn in(j);
  in.get("id", out.id);
  in.get("name", out.name);
  in.get("on", out.on);
  in.get("list", out.list);
  in.get("map", out.map);
  in.get("opt", out.opt);
  return in.done();
}

TEST(JSONIn, LenientButTyped) {
  Rec r;
  // A null "list", a missing "on" and an unknown key must all pass, leaving the defaults.
  auto j = parseJSON(R"({"id": 3, "name": "x", "list": null, "map": {"b": {"n": 2}},
                         "unknown": [1], "opt": {"n": 5}})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(fromJSON(*j, r));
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
    auto jj = parseJSON(bad);
    ASSERT_TRUE(jj) << bad;
    EXPECT_FALSE(fromJSON(*jj, x)) << bad;
  }
}

TEST(JSON, FirstValueOnly) {
  // The text after the first value, even when it is invalid, must not be read.
  auto j = parseFirstJSON(R"({"a": 1} trailing garbage {)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(parseFirstJSON(R"({"a": 1)"));
  EXPECT_FALSE(parseFirstJSON(""));
  // The strict parser rejects the same kind of trailing text.
  EXPECT_FALSE(parseJSON(R"({"a": 1} x)"));
}

TEST(JSON, KeyOrderAndOmitEmpty) {
  JSON j = JSON::object();
  j["zeta"] = 1;
  // The empty string and false are skipped; the output must keep zeta before alpha as inserted.
  putOmitEmpty(j, "empty", std::string());
  putOmitEmpty(j, "alpha", int64_t(2));
  putOmitEmpty(j, "no", false);
  j["list"] = JSON::array();
  EXPECT_EQ(jsonCompact(j), R"({"zeta":1,"alpha":2,"list":[]})");
  EXPECT_EQ(jsonIndent(j, 2), "{\n  \"zeta\": 1,\n  \"alpha\": 2,\n  \"list\": []\n}");
}

TEST(JSON, InvalidUtf8IsReplacedNotThrown) {
  JSON j = JSON::object();
  j["s"] = std::string("a\xff");
  // The invalid 0xff byte comes out replaced instead of making the dump throw.
  EXPECT_EQ(jsonCompact(j), "{\"s\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tnvk
