// The decoding of the Proxmox API's answers, apart from the HTTP, so that
// tests and the fuzz target feed it bytes directly. The host's answers are
// untrusted: text of the wrong shape is an error or an empty value, never a
// crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostaccess/pve/pve.h"

namespace tnvk::pve {

// The "data" member of a successful answer's body as compact JSON text (""
// when there is none); fails when the body is not a JSON object.
Result<std::string> envelopeData(std::string_view body);

// The "data" of the answers, as PVE's operations read them.
struct Ticket {
  std::string ticket, csrf;
};
// POST /access/ticket: the ticket is empty when the answer has none.
Ticket decodeTicket(std::string_view data);
// POST /access/users/.../token/...: the secret, empty when the answer has none.
std::string decodeTokenValue(std::string_view data);
// GET /version: the version, empty when the answer has none.
std::string decodeVersion(std::string_view data);
// GET /cluster/resources: the guests, sorted by node and id.
Result<std::vector<Guest>> decodeGuests(std::string_view data);
// GET /nodes: the names of the nodes that are online (or say nothing).
Result<std::vector<std::string>> decodeNodes(std::string_view data);
// GET /nodes/NODE/storage.
Result<std::vector<Storage>> decodeStorages(std::string_view data);

}  // namespace tnvk::pve
