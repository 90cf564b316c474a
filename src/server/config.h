// Start-up configuration: environment variables and three command-line
// options, read once and then only read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tnvk {

inline constexpr const char* kVersion = "1.0.0-2609251055";

struct Config {
  std::string listen = "127.0.0.1:5080";
  std::string data_dir = "/volume1/tarnvik/data";
  std::string store_path = "/volume1/tarnvik/store";
  int pve_port = 8006;
  std::chrono::milliseconds discovery_timeout{400};
  int discovery_workers = 128;
  int max_parallel = 1;
  int streams = 6;
};

// Where the OVA files go: the store path's last element replaced by "exports".
std::string exportsDir(const std::string& store_path);

// Reads an environment variable; nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// The integer value of an environment variable, or the default when it is
// unset, empty or not a decimal integer.
int envInt(const GetEnv& getenv, const char* name, int def);

struct ConfigOutcome {
  enum class Action { kRun, kVersion, kHelp, kUsageError };
  Action action = Action::kRun;
  Config config;
  // For kVersion: the line for standard output. For kHelp and kUsageError:
  // the text for standard error (the complaint, if any, then the usage).
  std::string output;
};

// Environment first, then the options (arguments after the program name),
// which win. Parsing stops at the first argument that is not an option.
ConfigOutcome loadConfig(const std::vector<std::string>& args, const GetEnv& getenv);

}  // namespace tnvk
