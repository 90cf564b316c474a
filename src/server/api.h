// The API's routes, one register function per resource, and what each needs
// from the rest of the system. The whole route table, in the order
// Server::create registers it (every route but those under /api/auth/ needs
// a signed-in user):
//
//   auth      GET  /api/auth/status              POST /api/auth/setup
//             POST /api/auth/login               POST /api/auth/logout
//             POST /api/auth/account             POST /api/auth/login-required
//   hosts     GET  /api/discover
//             GET  /api/hosts                    POST /api/hosts
//             DELETE /api/hosts/{id}
//             GET  /api/hosts/{id}/guests        GET  /api/hosts/{id}/storages
//             GET  /api/hosts/{id}/nodes
//             GET  /api/hosts/{id}/ssh           POST /api/hosts/{id}/ssh
//             GET  /api/ssh/key
//   jobs      GET  /api/jobs                     POST /api/jobs
//             PUT  /api/jobs/{id}                DELETE /api/jobs/{id}
//             POST /api/jobs/{id}/run            POST /api/jobs/{id}/stop
//   backups   GET  /api/backups                  DELETE /api/backups/{id}
//   usage     GET  /api/backups/usage
//   store     GET  /api/repo                     POST /api/repo/check
//   restore   POST /api/restore
//   exports   GET  /api/backups/{id}/export      POST /api/backups/{id}/export
//             GET  /api/exports                  GET  /api/exports/{name}
//             DELETE /api/exports/{name}
//   settings  GET  /api/settings                 POST /api/settings
//   runs      GET  /api/runs                     DELETE /api/runs
//             GET  /api/runs/{id}/log            POST /api/runs/{id}/stop
//
// Every other request goes to the console files (server.cpp).
#pragma once

#include <functional>
#include <string>

#include "hostaccess/ssh/ssh.h"
#include "run/context.h"
#include "run/registry.h"
#include "server/auth.h"
#include "server/config.h"
#include "server/http.h"
#include "state/store.h"
#include "store/chunkstore.h"

namespace tnvk {

class Runner;

// Each Deps holds references to objects owned by main, which outlive the
// routes; the routes keep a copy of it.

struct AuthRoutesDeps {
  Auth& auth;
};
void registerAuthRoutes(Router& router, const AuthRoutesDeps& deps);

struct HostRoutesDeps {
  const Config& config;
  Store& state;
  // The SSH login probe and the app's public key.
  const SSH& ssh;
  // Lets the scheduler forget the schedules of tasks removed with a host.
  std::function<void()> resync;
};
// The hosts API: discovery of Proxmox hosts on the local network, adding a
// host (API login, the app's own API token, the SSH check), checking and
// changing the SSH login, the lists a host offers (guests, nodes, storages),
// its removal, and the app's SSH public key.
void registerHostRoutes(Router& router, const HostRoutesDeps& deps);

struct JobRoutesDeps {
  Store& state;
  Runner& runner;
  RunRegistry& runs;
};
void registerJobRoutes(Router& router, const JobRoutesDeps& deps);

struct BackupRoutesDeps {
  ChunkStore& chunks;
};
void registerBackupRoutes(Router& router, const BackupRoutesDeps& deps);

struct UsageRoutesDeps {
  ChunkStore& chunks;
};
// GET /api/backups/usage: the space the backups take in total, per guest and
// per backup, and the size and free space of the volume holding the store.
void registerUsageRoutes(Router& router, const UsageRoutesDeps& deps);

struct StoreRoutesDeps {
  const Config& config;
  RunServices& services;
};
void registerStoreRoutes(Router& router, const StoreRoutesDeps& deps);

struct RestoreRoutesDeps {
  RunServices& services;
};
void registerRestoreRoutes(Router& router, const RestoreRoutesDeps& deps);

struct ExportRoutesDeps {
  RunServices& services;
};
// The export dialog's facts and the start of an export run; the finished OVA
// files of the exports folder.
void registerExportRoutes(Router& router, const ExportRoutesDeps& deps);

struct SettingsRoutesDeps {
  Store& state;
};
void registerSettingsRoutes(Router& router, const SettingsRoutesDeps& deps);

struct RunRoutesDeps {
  Store& state;
  RunRegistry& runs;
};
void registerRunRoutes(Router& router, const RunRoutesDeps& deps);

// The SSH user for an API user when none is given: the name before "@" for
// the "pam" realm (admin@pam gives admin), "root" otherwise.
std::string defaultSSHUser(const std::string& api_user);

}  // namespace tnvk
