// The store check as a recorded run ("check backups for damage"): every
// chunk a backup names is read back and compared with its hash.
#pragma once

#include "run/context.h"

namespace tnvk {

// Records the run and starts the check on a thread of the registry's own.
// The run is recorded before this returns, so that the caller's answer and
// Activity agree and a second request sees it; false (nothing started)
// when a check is already running among the latest runs.
bool StartStoreCheck(RunServices& svc);

}  // namespace tnvk
