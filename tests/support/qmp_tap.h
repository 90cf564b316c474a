// A proxy in front of a running VM's QMP socket on the stand-in host, for
// end-to-end tests that act at an exact step of a backup: the real socket is
// moved aside for the proxy's life, and every connection (the host helper's
// QMP commands) is passed through in a thread of its own. When the n-th
// command line containing a text arrives, and before that command reaches
// QEMU, the proxy sends commands of its own on the same connection (QEMU's
// QMP serves one connection at a time, and the helper's is open) and runs a
// hook; the backup waits for that command's answer meanwhile.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/sys.h"

namespace tnvk::testing {

class QMPTap {
 public:
  explicit QMPTap(std::string path);
  ~QMPTap();
  QMPTap(const QMPTap&) = delete;
  QMPTap& operator=(const QMPTap&) = delete;

  // Once, when the `nth` command line containing `needle` comes: sends the
  // commands (their answers are dropped), then runs `hook`.
  void on(std::string needle, int nth, std::vector<JSON> commands, std::function<void()> hook);
  // Whether the hook has run to its end and QEMU has answered the command
  // it held.
  bool fired();

 private:
  void acceptLoop();
  bool trigger(std::string_view line, std::vector<JSON>& commands, std::function<void()>& hook);
  static bool inject(int up, const JSON& command);
  static bool awaitAnswer(int up, std::string& seen, bool must_succeed);
  void pass(Fd client);

  std::string path_, real_;
  Fd listen_, wake_r_, wake_w_;
  std::mutex mu_;  // guards conns_, needle_, left_, commands_, hook_, fired_
  std::vector<std::jthread> conns_;
  std::string needle_;
  int left_ = 0;
  std::vector<JSON> commands_;
  std::function<void()> hook_;
  bool fired_ = false;
  std::jthread accept_;  // last: it ends before the members it uses
};

}  // namespace tnvk::testing
