// The built tarnvik binary as a child process on an ephemeral loopback port
// with its own data and store folders, for end-to-end tests through the API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/tempdir.h"

namespace tnvk::testing {

// Path of the built server executable.
std::string tarnvikBinary();

// Runs a program to its end; returns the exit status (or 128 + signal) and
// what it wrote on standard output and standard error.
struct ProcessResult {
  int status = -1;
  std::string out, err;
};
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds limit = std::chrono::seconds(60));

// A free TCP port on 127.0.0.1 at the moment of asking.
int freePort();

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    // Folders to use instead of fresh ones under the process's own temp dir.
    std::string data_dir, store_dir;
    // A command that runs the server ({"/usr/bin/setpriv", "--reuid=65534",
    // "--"}); it must exec the server in its own process.
    std::vector<std::string> wrapper;
  };

  // Starts the server and waits until it accepts connections.
  explicit ServerProcess(Options opts);
  ServerProcess() : ServerProcess(Options()) {}
  // Stops the server with SIGKILL if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running();
  // Sends the signal and waits for the end; returns the exit status.
  int stop(int sig = 15, std::chrono::seconds limit = std::chrono::seconds(30));
  // Everything the server logged so far.
  std::string log() const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dataDir() const { return data_dir_; }
  const std::string& storeDir() const { return store_dir_; }
  const TempDir& temp() const { return tmp_; }

  httplib::Client client() const;
  // Creates the administrator account (first visit) and returns the cookie
  // header of its session.
  httplib::Headers setupAdmin(const std::string& user = "admin",
                              const std::string& password = "correct horse");

 private:
  TempDir tmp_;
  std::string data_dir_, store_dir_, log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tnvk::testing
