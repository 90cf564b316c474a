// Settings that change at run time: the host load.
#include "server/api.h"

namespace tnvk {

namespace {

// The body of POST /api/settings.
struct SettingsIn {
  std::string host_load;
};
Result<> fromJSON(const JSON& j, SettingsIn& v) {
  JSONIn in(j);
  in.get("host_load", v.host_load);
  return in.done();
}

}  // namespace

// Both routes read and write the host load through the store's settings.
void registerSettingsRoutes(Router& router, const SettingsRoutesDeps& deps) {
  Store& st = deps.state;

  router.add("GET", "/api/settings", [&st](Call& c) {
    JSON j = JSON::object();
    std::string load = st.settings().host_load;
    // An empty stored value is reported as "normal".
    j["host_load"] = load.empty() ? "normal" : load;
    writeJSON(c.res, 200, j);
  });

  router.add("POST", "/api/settings", [&st](Call& c) {
    SettingsIn in;
    if (!readJSON(c, in)) return;
    // Only "low" and "normal" are accepted; any other value, the empty one included, answers 400.
    if (in.host_load != "low" && in.host_load != "normal") {
      return fail(c.res, 400, "host_load must be low or normal");
    }
    // "normal" is stored as the empty string, which GET turns back into "normal".
    std::string value = in.host_load == "low" ? "low" : "";
    if (auto r = st.updateSettings([&](Settings& s) { s.host_load = value; }); !r) {
      return fail(c.res, 500, r.error().message());
    }
    writeJSON(c.res, 200, okJSON());
  });
}

}  // namespace tnvk
