// Rules of the hosts API that need no host (the routes themselves are tested
// end to end in tests/e2e/hosts_test.cpp).
#include "server/api.h"

#include <gtest/gtest.h>

namespace tnvk {
namespace {

TEST(HostRoutes, SshUserFromTheApiUsersRealm) {
  struct Case {
    std::string api_user, want;
  };
  for (const auto& c : std::vector<Case>{{"admin@pam", "admin"},
                                         {"root@pam", "root"},
                                         {"backup@pve", "root"},
                                         {"ops@pam2", "root"},
                                         {"ops@PAM", "root"},
                                         {"a@b@pam", "root"},
                                         {"plain", "root"},
                                         {"x@pam@pve", "root"},
                                         {"@pam", ""}}) {
    EXPECT_EQ(defaultSSHUser(c.api_user), c.want) << c.api_user;
  }
}

}  // namespace
}  // namespace tnvk
