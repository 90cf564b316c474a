// Any bytes as the body of the sign-in routes: decoding answers 400 or goes
// on, never crashes.
#include <cstddef>
#include <cstdint>

#include "server/auth.h"
#include "server/http.h"

namespace {
template <class T>
void decode(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  httplib::Response res;
  tnvk::Call call{req, res, {}};
  T body;
  if (!tnvk::readJSON(call, body) && res.status != 400) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode<tnvk::Credentials>(data, size);
  decode<tnvk::AccountChange>(data, size);
  decode<tnvk::LoginRequired>(data, size);
  return 0;
}
