// Waiting for something another process or thread does on its own time.
#pragma once

#include <chrono>
#include <thread>

namespace tnvk::testing {

// Polls until the condition holds or the limit passes; returns whether it
// held. The limit only ends a test whose event never comes, so it is generous
// for a loaded machine; a test asserts the result rather than its timing.
template <typename Condition>
bool waitFor(Condition&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
             std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace tnvk::testing
