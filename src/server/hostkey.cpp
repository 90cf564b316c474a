/*
 * Builds the SSH key recorder: it pins a host's first key in the store and turns a conflicting pin
 * into a changed-key error.
 */
#include "server/hostkey.h"

namespace tnvk {

SSH::HostKeyRecorder hostKeyRecorder(Store& store) {
  return [&store](int64_t host_id, const std::string& key_line) -> Result<> {
    auto r = store.pinHostKey(host_id, key_line);
    // Success and any error other than a conflict pass through unchanged.
    if (r || !r.error().is(ErrorKind::kConflict)) return r;
    // If the host's record cannot be read, the message names the host by its numeric id instead.
    auto h = store.host(host_id);
    return errf(
        "the host's SSH key has changed for {} ({}). If the host was reinstalled, remove it and "
        "add it again",
        h ? h->address : std::to_string(host_id), keyFingerprint(key_line));
  };
}

}  // namespace tnvk
