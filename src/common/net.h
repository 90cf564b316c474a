// TCP connections with a time limit. libssh and a plain probe both need a
// connect that cannot hang for the kernel's minutes-long default.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/sys.h"

namespace tnvk {

struct DialOptions {
  // Only numeric addresses: never a name lookup (a scan must not stall on DNS).
  bool numeric_only = false;
  // Leave the socket in non-blocking mode; by default it is made blocking.
  bool keep_nonblocking = false;
  // TCP_NODELAY on the connected socket.
  bool no_delay = false;
  // A connection that may wait a long time for its peer (an SSH session
  // waiting for the host's answers): the kernel probes a silent peer and
  // ends the connection when the path or the peer is gone (kDeadPeerAfter
  // for a silent one, at once for one that answers with a reset), and data
  // the peer never acknowledges ends it too. Without this, a peer that
  // vanishes without a reset leaves the reader waiting for ever.
  bool keep_alive = false;
};

// How long a keep_alive connection waits for a silent peer: probes start
// after 15 s without traffic, every 5 s, and 4 unanswered ones end it.
inline constexpr std::chrono::seconds kDeadPeerAfter{35};

// Connects to host:port, trying each address the lookup gives, within
// `limit` in all. Failures read "connect to ADDR: cause" with ADDR as
// "host:port" ("[v6]:port" for IPv6 literals); a passed limit is kTimeout.
Result<Fd> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit,
                   const DialOptions& opts = {});

// "host:port", with an IPv6 literal in brackets.
std::string hostPort(const std::string& host, int port);

}  // namespace tnvk
