// libcurl set-up shared by the clients of this folder.
#pragma once

namespace tnvk {

// libcurl's global set-up, done once before the first handle is made.
void curlGlobalInit();

}  // namespace tnvk
