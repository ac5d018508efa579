// The registry's writer process and what the server and it say to each
// other over their socket pair: frames of a 32-bit length and a type byte.
//
// Server to writer: a write (its sequence number, its kind and its values)
// or a read (an id from the same sequence, its kind and its values). Writer to server: an
// acknowledgement (so many of the oldest writes not yet acknowledged are committed, when, so many
// of those failed and why), its state (whether the database takes writes, and why not) and a read's
// answer (its id, ok, JSON or an error).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/server/registry.h"

namespace tav {

enum class RegistryWrite : uint8_t {
  BoardSeen,      // board, address, now_ms, server
  SlotState,      // channel, state, now_ms, server
  CardSeenAgain,  // iccid, now_ms
  CardSeen,       // iccid, imsi, atr, now_ms, channel, server
  SlotEmptied,    // now_ms, channel
  JobResult,      // iccid, job, outcome, detail, started_ms, finished_ms, server
  Count,          // iccid, resets, timeouts, bad_digests, sw_errors
  LeaseGone,      // server, card
  LeasePut,       // the nine columns of leases
  Audit,          // server, at_ms, who, action, card, status, detail
  Kinds
};

enum class RegistryRead : uint8_t {
  Card,    // iccid: the card with its history, counters and results, or null
  Cards,   // every card
  Leases,  // server: its leases' rows, as arrays of text or null
  Kinds
};

enum RegistryFrame : uint8_t {
  FRAME_WRITE = 'W',
  FRAME_READ = 'R',
  FRAME_ACK = 'A',
  FRAME_STATE = 'S',
  FRAME_ANSWER = 'N',
};

// A frame under construction; done() gives it with its length in front.
class FrameOut {
 public:
  explicit FrameOut(RegistryFrame type) : b_(4, '\0') { b_.push_back(static_cast<char>(type)); }
  FrameOut &u8(uint8_t v) { return raw(&v, 1); }
  FrameOut &u32(uint32_t v) { return raw(&v, 4); }
  FrameOut &u64(uint64_t v) { return raw(&v, 8); }
  FrameOut &str(const std::string &s) {
    u32(static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
  }
  FrameOut &params(const std::vector<DbParam> &ps);
  std::string done() {
    uint32_t n = static_cast<uint32_t>(b_.size() - 4);
    b_.replace(0, 4, reinterpret_cast<const char *>(&n), 4);
    return std::move(b_);
  }

 private:
  FrameOut &raw(const void *p, size_t n) {
    b_.append(static_cast<const char *>(p), n);
    return *this;
  }
  std::string b_;
};

// A frame's body (after its type) being read; ok() false once it was short.
class FrameIn {
 public:
  FrameIn(const char *p, size_t n) : p_(p), end_(p + n) {}
  uint8_t u8() { return take<uint8_t>(); }
  uint32_t u32() { return take<uint32_t>(); }
  uint64_t u64() { return take<uint64_t>(); }
  std::string str();
  std::vector<DbParam> params();
  bool ok() const { return ok_; }

 private:
  template <typename T>
  T take() {
    T v{};
    if (static_cast<size_t>(end_ - p_) < sizeof v) return ok_ = false, v;
    memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  const char *p_, *end_;
  bool ok_ = true;
};

// The next whole frame in buf from at: its type and body, at moved past it;
// false when it has not all come yet.
bool next_frame(const std::string &buf, size_t *at, uint8_t *type, const char **body, size_t *len);

// The statements of one write and of one read, as the writer runs them.
bool run_registry_write(RegistryEngine &db, RegistryWrite kind, const std::vector<DbParam> &a,
                        std::string *error);
bool run_registry_read(RegistryEngine &db, RegistryRead kind, const std::vector<DbParam> &a,
                       nlohmann::json *out, std::string *error);

// The writer process: opens db itself, runs what comes on fd until the
// server's end closes (or the server is gone), then commits what it has
// and ends. Never returns.
// name and boot are the server's name and its run's: with each write's
// sequence number, stored in the transaction that commits it, they let a
// writer skip what one before it committed and could not acknowledge.
[[noreturn]] void registry_writer_main(int fd, const std::string &db, pid_t server,
                                       const std::string &name, int64_t boot);

}  // namespace tav
