// Trust on first use of a host's SSH key, kept in the host's record.
#pragma once

#include "hostaccess/ssh/ssh.h"
#include "state/store.h"

namespace tnvk {

// The SSH client's recorder: stores the key line in the host's record when
// the record has none yet, all in one step of the store, and refuses a
// connection whose key differs from one stored meanwhile by another
// connection (both began with a copy of the record made before the first
// contact). The refusal reads as a changed key does.
SSH::HostKeyRecorder hostKeyRecorder(Store& store);

}  // namespace tnvk
