// Skips a test that needs rights this machine does not give (root, mounts).
// In CI (CI set in the environment) the same lack fails the test: CI runs as
// root, and a silent skip there would hide what the test guards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define TNVK_SKIP_WITHOUT_RIGHTS(why)                                  \
  do {                                                                 \
    if (std::getenv("CI") != nullptr) {                                \
      GTEST_FAIL() << why << " (in CI this is a failure, not a skip)"; \
    }                                                                  \
    GTEST_SKIP() << why;                                               \
  } while (0)
