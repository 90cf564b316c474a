/*
 * Builds the start-up Config in three layers: the struct's built-in defaults, then environment
 * variables, then command-line options, which win. loadConfig reads strings with envStr and
 * integers with envInt. It then walks the arguments one at a time, writing each string option
 * straight into its Config field through Option::target, and records -version in a local flag.
 * Help and usage errors return at once with text from usageText. exportsDir is separate: it
 * derives a directory beside the store path.
 */
#include "server/config.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.h"

namespace tnvk {

std::string exportsDir(const std::string& store_path) {
  // Normalising first makes "/a/./b/../store" become "/a/store". The trailing slashes are then
  // stripped so that parent_path drops the last real element. For example,
  // "/volume1/tarnvik/store/" becomes ".../store", whose parent plus "exports" is
  // "/volume1/tarnvik/exports". The size > 1 test keeps a lone "/" from being emptied.
  std::filesystem::path p = std::filesystem::path(store_path).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  return (p.parent_path() / "exports").string();
}

int envInt(const GetEnv& getenv, const char* name, int def) {
  const char* v = getenv(name);
  if (!v || !*v) return def;
  auto n = parseInt(v);
  // The result is range-checked so that an out-of-range number falls back to def instead of being
  // truncated. Per the tests, "+2" gives 2, while "six" or " 2" give def. Zero and negatives are
  // returned as they are.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return def;
  return static_cast<int>(*n);
}

namespace {

struct Option {
  const char* name;
  const char* help;
  std::string* target;  // null for the boolean -version
  const char* def;
};

// Sorts a copy by name, so the help order does not depend on the table order. String options show
// their type and default; the boolean option shows only its help.
std::string usageText(const std::vector<Option>& opts) {
  std::vector<Option> sorted = opts;
  std::sort(sorted.begin(), sorted.end(),
            [](const Option& a, const Option& b) { return std::string(a.name) < b.name; });
  std::string out = "Usage of tarnvik:\n";
  for (const auto& o : sorted) {
    if (o.target) {
      out += fmt::format("  -{} string\n    \t{} (default \"{}\")\n", o.name, o.help, o.def);
    } else {
      out += fmt::format("  -{}\n    \t{}\n", o.name, o.help);
    }
  }
  return out;
}

}  // namespace

ConfigOutcome loadConfig(const std::vector<std::string>& args, const GetEnv& getenv) {
  ConfigOutcome out;
  Config& c = out.config;
  // An empty value counts as unset, so the field keeps the default already in c.
  auto envStr = [&](const char* name, std::string& field) {
    const char* v = getenv(name);
    if (v && *v) field = v;
  };
  envStr("TNVK_LISTEN", c.listen);
  envStr("TNVK_DATA_DIR", c.data_dir);
  envStr("TNVK_STORE", c.store_path);
  // These values are not range-checked here. For example, TNVK_MAX_PARALLEL=-4 yields max_parallel
  // -4.
  c.pve_port = envInt(getenv, "TNVK_PVE_PORT", 8006);
  c.discovery_timeout = std::chrono::milliseconds(envInt(getenv, "TNVK_DISCOVERY_TIMEOUT_MS", 400));
  c.discovery_workers = envInt(getenv, "TNVK_DISCOVERY_WORKERS", 128);
  c.max_parallel = envInt(getenv, "TNVK_MAX_PARALLEL", 1);
  c.streams = envInt(getenv, "TNVK_STREAMS", 6);

  // The help text shows the struct's own defaults, not values already overwritten in c from the
  // environment. The c_str pointers stay valid because defaults lives as long as opts.
  const Config defaults;
  std::vector<Option> opts = {
      {"listen", "address to listen on", &c.listen, defaults.listen.c_str()},
      {"data", "directory for state, logs and SSH keys", &c.data_dir, defaults.data_dir.c_str()},
      {"store", "where backups are stored", &c.store_path, defaults.store_path.c_str()},
      {"version", "print the version and exit", nullptr, ""},
  };
  bool version = false;
  // Returns a copy of out with the complaint first, then the full usage. Any fields already parsed
  // stay in its config.
  auto usageError = [&](const std::string& complaint) {
    out.action = ConfigOutcome::Action::kUsageError;
    out.output = complaint + "\n" + usageText(opts);
    return out;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option: parsing stops
    std::string name = a.substr(1);
    // "--name" is accepted like "-name", but only one extra dash is stripped.
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name = name.substr(1);
    }
    // For "---x", one dash is removed above, leaving "-x", which is rejected here. A leading "="
    // as in "-=v" is rejected too.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + a);
    }
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-data=/a=b" sets data to "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help is checked before the table lookup and returns at once, ignoring any later arguments.
    if (name == "h" || name == "help") {
      out.action = ConfigOutcome::Action::kHelp;
      out.output = usageText(opts);
      return out;
    }
    auto it =
        std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return name == o.name; });
    if (it == opts.end()) return usageError("flag provided but not defined: -" + name);
    // Only -version has a null target. A bare flag or a true spelling sets it, and a false
    // spelling clears it. The last occurrence wins, and it never takes the next argument.
    if (!it->target) {
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "T" ||
          value == "TRUE" || value == "True") {
        version = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        version = false;
      } else {
        return usageError(fmt::format("invalid boolean value \"{}\" for -{}", value, name));
      }
      continue;
    }
    // Without '=', the next argument is taken verbatim, even if it starts with '-'.
    if (!has_value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
      value = args[++i];
    }
    *it->target = value;
  }
  // The version flag is applied only after every argument parsed cleanly, so a later usage error
  // or help request takes precedence.
  if (version) {
    out.action = ConfigOutcome::Action::kVersion;
    out.output = fmt::format("tarnvik {}\n", kVersion);
  }
  return out;
}

}  // namespace tnvk
