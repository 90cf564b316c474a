// What the NBD servers of a stand-in host did, from qemu-nbd's own trace of
// block writes: a wrapper in front of the real qemu-nbd (first on the host's
// PATH) notes every server's pid and image (writable and read-only ones
// apart), turns the write trace on for every writable server, copies the
// VM's configuration as it was when a writable server started, and slows
// reads or writes of chosen images down where a test must act while they
// run. The wrapper is in place for the tap's life.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnvk::testing {

class DevHost;

// One write a writable server received.
struct NBDWrite {
  std::string image;
  int64_t offset = 0, length = 0;
  bool zeroes = false;
};

// One server the wrapper started.
struct NBDServer {
  std::string pid;  // inside the host
  std::string image;
  bool writable = false;
  bool wrote = false;  // its trace holds at least one write
};

class NBDTap {
 public:
  explicit NBDTap(const DevHost& host);
  ~NBDTap();
  NBDTap(const NBDTap&) = delete;
  NBDTap& operator=(const NBDTap&) = delete;

  // Whether the wrapper is in place.
  bool ok() const { return ok_; }
  // Forgets every server and write seen so far, and the slow-downs.
  void clear();
  // Servers started from now on whose image path contains `part` read
  // (1 MiB/s) or write (256 KiB/s) slowly; "" for none.
  void slowReads(const std::string& part);
  void slowWrites(const std::string& part);

  std::vector<NBDServer> servers() const;
  // Every write the writable servers received.
  std::vector<NBDWrite> writes() const;
  // The configurations the VMs had when a writable server started.
  std::vector<std::string> confsWhileWriting() const;

 private:
  void setting(const std::string& name, const std::string& value);

  std::string control_, wrapper_;
  bool ok_ = false;
};

}  // namespace tnvk::testing
