// The hosts API: discovery of Proxmox hosts on the local network, adding a
// host (API login, the app's own API token, the SSH check), checking and
// changing the SSH login, the lists a host offers (guests, nodes, storages)
// and its removal.
//
// Adding a host is the only place where the user's Proxmox password meets the
// API: it buys one ticket, with which the app creates its own token; every
// later API call uses that token. Nothing is stored before the login and the
// token creation have succeeded, and a failed SSH check never undoes an
// addition.
#pragma once

#include <functional>
#include <string>

#include "hostaccess/ssh.h"
#include "server/config.h"
#include "server/http.h"
#include "state/store.h"

namespace tnvk {

// What the hosts routes need from the rest of the system; owned elsewhere and
// alive as long as the routes.
struct HostRoutesDeps {
  const Config* config = nullptr;
  Store* store = nullptr;
  // The SSH login probe and the app's public key; null means no SSH client
  // (every check then fails).
  const SSH* ssh = nullptr;
  // Lets the runner forget the schedules of tasks removed with a host; may
  // be empty while there is no runner.
  std::function<void()> resync;
};

// Registers GET /api/discover, GET and POST /api/hosts, DELETE
// /api/hosts/{id}, GET /api/hosts/{id}/guests, /nodes and /storages, and GET
// and POST /api/hosts/{id}/ssh. The dependencies are kept by the routes.
void registerHostRoutes(Router& router, HostRoutesDeps deps);

// The SSH user for an API user when none is given: the name before "@" for
// the "pam" realm (admin@pam gives admin), "root" otherwise.
std::string defaultSshUser(const std::string& api_user);

}  // namespace tnvk
