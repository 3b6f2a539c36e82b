// SPDX-License-Identifier: MIT
#pragma once

// The servers a benchmark run needs: a private bus with our test config (never the machine's
// system bus), the stand-in service on it, and lighttpd on the loopback interface.

#include "process.h"

#include <string>
#include <sys/types.h>

namespace geo_bench {

class PrivateBus {
public:
  explicit PrivateBus(const std::string &dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;
  const std::string &address() const
  {
    return address_;
  }

private:
  pid_t pid_ = -1;
  std::string address_;
};

class Standin {
public:
  Standin(const PrivateBus &bus, const std::string &config_path);
  ~Standin();
  Standin(const Standin &) = delete;
  Standin &operator=(const Standin &) = delete;

private:
  pid_t pid_ = -1;
};

// A FastCGI program on a listening unix socket of its own at `socket_path`, started the way
// spawn-fcgi starts one (the socket as its standard input), reaching the bus at
// `bus_address`. Connections wait in the socket's queue until the program accepts them.
class Resident {
public:
  Resident(const std::string &program, const std::string &socket_path,
           const std::string &bus_address);
  ~Resident();
  Resident(const Resident &) = delete;
  Resident &operator=(const Resident &) = delete;
  const std::string &socket_path() const
  {
    return socket_path_;
  }
  pid_t pid() const
  {
    return pid_;
  }

private:
  pid_t pid_ = -1;
  std::string socket_path_;
};

// lighttpd with bench/lighttpd.conf on a free port of 127.0.0.1, running the files of
// `docroot` as CGIs, which find the bus and the store at the given places.
class Lighttpd {
public:
  // It also starts `resident` and the resident floor, `procs` processes each, over FastCGI.
  Lighttpd(const std::string &docroot, const std::string &log_dir, const std::string &bus_address,
           const std::string &store_path, const std::string &resident, int procs);
  ~Lighttpd();
  Lighttpd(const Lighttpd &) = delete;
  Lighttpd &operator=(const Lighttpd &) = delete;
  int port() const
  {
    return port_;
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace geo_bench
