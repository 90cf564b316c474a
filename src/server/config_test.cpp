/*
 * Tests loadConfig and exportsDir. loadConfig gets an environment built from a map rather than the
 * process environment, so each case stands alone. A table of cases checks how defaults,
 * environment and options combine, and where option parsing stops. The other tests cover -version,
 * help, each usage error and the text that follows it, and the exports path derived from several
 * store paths.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <map>

namespace tnvk {
namespace {

using Action = ConfigOutcome::Action;

// The lambda captures env by value, so the returned c_str pointers stay valid for the whole
// loadConfig call. A missing name returns nullptr, as getenv does.
ConfigOutcome load(std::vector<std::string> args, std::map<std::string, std::string> env) {
  return loadConfig(args, [env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// Each case names what it shows. The "what" text labels any failure, and every case must end with
// Action::kRun.
TEST(Config, EnvironmentAndOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listen, data, store;
    int max_parallel, streams, pve_port;
  } cases[] = {
      {"defaults",
       {},
       {},
       "127.0.0.1:5080",
       "/volume1/tarnvik/data",
       "/volume1/tarnvik/store",
       1,
       6,
       8006},
      {"empty means absent",
       {},
       {{"TNVK_LISTEN", ""}, {"TNVK_STREAMS", ""}},
       "127.0.0.1:5080",
       "/volume1/tarnvik/data",
       "/volume1/tarnvik/store",
       1,
       6,
       8006},
      {"environment",
       {},
       {{"TNVK_LISTEN", "0.0.0.0:80"},
        {"TNVK_DATA_DIR", "/d"},
        {"TNVK_STORE", "/s"},
        {"TNVK_MAX_PARALLEL", "3"},
        {"TNVK_STREAMS", "+2"},
        {"TNVK_PVE_PORT", "443"}},
       "0.0.0.0:80",
       "/d",
       "/s",
       3,
       2,
       443},
      {"words and blanks are ignored",
       {},
       {{"TNVK_STREAMS", "six"}, {"TNVK_MAX_PARALLEL", " 2"}},
       "127.0.0.1:5080",
       "/volume1/tarnvik/data",
       "/volume1/tarnvik/store",
       1,
       6,
       8006},
      {"zero and negative are kept for the runner to raise",
       {},
       {{"TNVK_MAX_PARALLEL", "-4"}, {"TNVK_STREAMS", "0"}},
       "127.0.0.1:5080",
       "/volume1/tarnvik/data",
       "/volume1/tarnvik/store",
       -4,
       0,
       8006},
      {"options win",
       {"-listen", "127.0.0.2:1", "--data=/x", "-store", "/y"},
       {{"TNVK_LISTEN", "0.0.0.0:80"}, {"TNVK_DATA_DIR", "/d"}},
       "127.0.0.2:1",
       "/x",
       "/y",
       1,
       6,
       8006},
      {"parsing stops at a non-option",
       {"-data", "/a", "serve", "-store", "/b"},
       {},
       "127.0.0.1:5080",
       "/a",
       "/volume1/tarnvik/store",
       1,
       6,
       8006},
      {"double dash ends options",
       {"--", "-data", "/a"},
       {},
       "127.0.0.1:5080",
       "/volume1/tarnvik/data",
       "/volume1/tarnvik/store",
       1,
       6,
       8006},
  };
  // load takes the vectors by value, so each case's tables are copied into the call.
  for (const auto& c : cases) {
    auto oc = load(c.args, c.env);
    EXPECT_EQ(oc.action, Action::kRun) << c.what;
    EXPECT_EQ(oc.config.listen, c.listen) << c.what;
    EXPECT_EQ(oc.config.data_dir, c.data) << c.what;
    EXPECT_EQ(oc.config.store_path, c.store) << c.what;
    EXPECT_EQ(oc.config.max_parallel, c.max_parallel) << c.what;
    EXPECT_EQ(oc.config.streams, c.streams) << c.what;
    EXPECT_EQ(oc.config.pve_port, c.pve_port) << c.what;
  }
}

TEST(Config, VersionHelpAndMalformedLines) {
  auto v = load({"-version"}, {});
  EXPECT_EQ(v.action, Action::kVersion);
  EXPECT_EQ(v.output, "tarnvik 1.0.0-2609251055\n");
  // -version placed after another option still wins, because the flag is applied after parsing
  // ends.
  EXPECT_EQ(load({"-data", "/x", "-version=true"}, {}).action, Action::kVersion);
  // An explicit false leaves the action at kRun.
  EXPECT_EQ(load({"-version=false"}, {}).action, Action::kRun);

  // "--help" also checks that one extra leading dash is stripped before the name is matched.
  for (const char* h : {"-h", "-help", "--help"}) {
    auto oc = load({h}, {});
    EXPECT_EQ(oc.action, Action::kHelp) << h;
    EXPECT_NE(oc.output.find("directory for state, logs and SSH keys"), std::string::npos);
  }
  struct Bad {
    std::vector<std::string> args;
    const char* complaint;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  // Each complaint must be the whole first line, followed by the full usage. The quoted default
  // confirms the format used for string options.
  for (const auto& b : bad) {
    auto oc = load(b.args, {});
    EXPECT_EQ(oc.action, Action::kUsageError) << b.complaint;
    EXPECT_TRUE(oc.output.starts_with(std::string(b.complaint) + "\n")) << oc.output;
    for (const char* help : {"address to listen on", "where backups are stored",
                             "print the version and exit", "(default \"127.0.0.1:5080\")"}) {
      EXPECT_NE(oc.output.find(help), std::string::npos) << help;
    }
  }
}

// The four calls cover a trailing slash, normalisation before the parent is taken, and a relative
// path staying relative.
TEST(Config, ExportsFolderBesideTheStore) {
  EXPECT_EQ(exportsDir("/volume1/tarnvik/store"), "/volume1/tarnvik/exports");
  EXPECT_EQ(exportsDir("/volume1/tarnvik/store/"), "/volume1/tarnvik/exports");
  EXPECT_EQ(exportsDir("/a/./b/../store"), "/a/exports");
  EXPECT_EQ(exportsDir("var/store"), "var/exports");
}

}  // namespace
}  // namespace tnvk
