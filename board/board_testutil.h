// Small fixtures of the board and application tests: a temporary platform
// root (the log capture is runtime/log_testutil.h), scoped environment values.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/log_testutil.h"

struct Cli;

namespace boardtest {

// A fresh directory made the platform root (TAV_SIM_ROOT) for the scope;
// removed with everything in it afterwards, and the old root restored.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;
  const std::string &path() const { return path_; }
  // path()/rel
  std::string at(const std::string &rel) const { return path_ + "/" + rel; }
  // Creates the directory rel (and its parents) under the root.
  void mkdirs(const std::string &rel) const;
  // Writes a file under the root (parents created); mode as chmod.
  void write_file(const std::string &rel, const std::string &text, int mode = 0644) const;

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

// Sets (or, with a null value, unsets) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value);
  ~EnvVar();
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

// A UDP socket on 127.0.0.1 (ephemeral port) that plays the server: it
// collects the headers of the messages the channels send.
class UdpSink {
 public:
  UdpSink();
  ~UdpSink();
  UdpSink(const UdpSink &) = delete;
  UdpSink &operator=(const UdpSink &) = delete;
  int fd() const { return fd_; }
  const struct sockaddr_in &addr() const { return addr_; }
  int port() const;
  struct Message {
    uint32_t id;
    uint16_t type;
  };
  // Every message that has arrived so far (waits up to wait_ms for a first
  // one when none is there yet), in arrival order; consumed.
  std::vector<Message> take(int wait_ms = 0);

 private:
  int fd_ = -1;
  struct sockaddr_in addr_ = {};
};

// A channel record built like cli_create builds one, but on an ephemeral
// loopback UDP socket (no fixed port), not watched, its messages going to
// server, and entered into cli_table. led_pin/pwd_pin/rst_pin are
// 0x1000 + index, 0x2000 + index and 0x3000 + index.
Cli *test_cli_new(int index, unsigned configured_id, const struct sockaddr_in &server);
// Releases such a record (timers, socket, table entry).
void test_cli_free(Cli *cli);
inline uint32_t test_led_pin(int index) { return 0x1000u + static_cast<uint32_t>(index); }
inline uint32_t test_pwd_pin(int index) { return 0x2000u + static_cast<uint32_t>(index); }
inline uint32_t test_rst_pin(int index) { return 0x3000u + static_cast<uint32_t>(index); }

}  // namespace boardtest
