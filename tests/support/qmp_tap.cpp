#include "support/qmp_tap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/stream.h"

namespace tnvk::testing {

namespace fs = std::filesystem;

QMPTap::QMPTap(std::string path) : path_(std::move(path)), real_(path_ + ".real") {
  fs::rename(path_, real_);
  listen_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
  ::chmod(path_.c_str(), 0777);  // the host's sessions run as the test user
  EXPECT_EQ(::listen(listen_.get(), 16), 0);
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  wake_r_ = Fd(p[0]);
  wake_w_ = Fd(p[1]);
  accept_ = std::jthread([this] { acceptLoop(); });
}

QMPTap::~QMPTap() {
  ignoreError(writeAll(wake_w_.get(), "x"));
  accept_ = {};
  {
    std::lock_guard lk(mu_);
    conns_.clear();  // joins them; the wake pipe ends their polls too
  }
  fs::remove(path_);
  fs::rename(real_, path_);
}

void QMPTap::on(std::string needle, int nth, std::vector<JSON> commands,
                std::function<void()> hook) {
  std::lock_guard lk(mu_);
  needle_ = std::move(needle);
  left_ = nth;
  commands_ = std::move(commands);
  hook_ = std::move(hook);
}

bool QMPTap::fired() {
  std::lock_guard lk(mu_);
  return fired_;
}

void QMPTap::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, c = std::move(c)]() mutable { pass(std::move(c)); });
  }
}

// Whether this command line is the one; then its commands and hook.
bool QMPTap::trigger(std::string_view line, std::vector<JSON>& commands,
                     std::function<void()>& hook) {
  std::lock_guard lk(mu_);
  if (!hook_ || line.find(needle_) == std::string_view::npos || --left_ > 0) return false;
  commands = std::exchange(commands_, {});
  hook = std::exchange(hook_, nullptr);
  return true;
}

// Sends one command upstream and reads up to its answer.
bool QMPTap::inject(int up, const JSON& command) {
  if (!writeAll(up, jsonCompact(command) + "\n")) return false;
  std::string seen;
  return awaitAnswer(up, seen, true);
}

// Reads from upstream up to the answer of the command just sent; `seen`
// gets every byte read.
bool QMPTap::awaitAnswer(int up, std::string& seen, bool must_succeed) {
  std::string got;
  char buf[4096];
  while (true) {
    size_t end = got.find('\n');
    if (end != std::string::npos) {
      auto m = parseJSON(got.substr(0, end));
      got.erase(0, end + 1);
      if (m && (m->contains("return") || m->contains("error"))) {
        if (must_succeed) {
          EXPECT_TRUE(m->contains("return")) << *m;
        }
        return true;
      }
      continue;
    }
    ssize_t n = ::read(up, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    seen.append(buf, static_cast<size_t>(n));
  }
}

void QMPTap::pass(Fd client) {
  auto real = connectUnix(real_);
  if (!real) return;
  const int up = (*real)->fd();
  std::string pending;  // from the client, up to its next line end
  char buf[65536];
  while (true) {
    pollfd fds[3] = {{client.get(), POLLIN, 0}, {up, POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(client.get(), buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        std::vector<JSON> commands;
        std::function<void()> hook;
        if (trigger(line, commands, hook)) {
          for (const JSON& c : commands) {
            if (!inject(up, c)) return;
          }
          hook();
          // The command still goes to QEMU, and the hook counts as fired
          // once QEMU has answered it, so that the test sees its effect
          // (the client may be gone by then).
          if (!writeAll(up, line)) return;
          std::string answer;
          bool answered = awaitAnswer(up, answer, false);
          (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
          std::lock_guard lk(mu_);
          fired_ = answered;
          continue;
        }
        if (!writeAll(up, line)) return;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(up, buf, sizeof buf);
      if (n <= 0) return;
      if (!writeAll(client.get(), std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace tnvk::testing
