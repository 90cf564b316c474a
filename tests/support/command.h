// Running programs from tests: a command that is run to its end with its
// output collected (runCommand), and a program that runs in the background
// for the length of a test (Process, which kills it on every way out).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace tnvk::testing {

struct CommandResult {
  int status = -1;  // exit status; 128 + the signal number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

struct CommandOptions {
  std::string input;             // written to standard input, which is then closed
  std::vector<std::string> env;  // NAME=VALUE entries added to (or replacing in) the environment
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  int pass_fd = -1;  // when set, this descriptor is descriptor 3 of the child
};

// Runs argv (argv[0] is looked up in PATH) and waits for it. Fails when it
// cannot be started, or with kind kTimeout when it runs longer than the time
// limit (it is then killed). A non-zero exit status is not a failure.
Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& opts = {});

// A program running in the background, with standard input from /dev/null
// and its output appended to a file (or dropped). Killed and reaped when the
// object goes away.
class Process {
 public:
  static Result<Process> spawn(const std::vector<std::string>& argv,
                               const std::string& output_file = "/dev/null",
                               const std::vector<std::string>& env = {});
  Process() = default;
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  pid_t pid() const { return pid_; }
  // True while the program runs (it is reaped when it has ended).
  bool running();
  // Sends KILL and reaps the program; safe to call more than once.
  void kill();
  // Waits for the program to end by itself; its status as in CommandResult.
  int wait();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int status_ = -1;
};

// Environment for a child: the current one with the entries of extra added.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra);

}  // namespace tnvk::testing
