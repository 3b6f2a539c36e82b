// SPDX-License-Identifier: MIT
// Reads under load while streams of the record are open: a stream must not slow the reads
// (target: the reads' median latency with 8 streams within 1.2 times that without).

#include "measure.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace geo_bench {

namespace {

namespace fs = std::filesystem;

// A stream as an EventSource opens it, held open until destroyed; made once its first event
// has come, so that the stream's process runs. Client `client` connects from 127.0.0.(2 +
// client), so that the streams are those of as many clients, as the per-address cap expects.
class OpenStream {
public:
  OpenStream(int port, const std::string &path, int client)
  {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(client % 250));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("a stream cannot connect");
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      throw std::runtime_error("a stream's request cannot be sent");
    std::string received;
    while (received.find("id: 1\n") == std::string::npos ||
           received.find("\n\n", received.find("id: 1\n")) == std::string::npos) {
      pollfd ready = {fd_, POLLIN, 0};
      char piece[4096];
      ssize_t got = poll(&ready, 1, 10000) == 1 ? recv(fd_, piece, sizeof piece, 0) : -1;
      if (got <= 0)
        throw std::runtime_error("a stream sent no first event:\n" + received);
      received.append(piece, static_cast<size_t>(got));
    }
  }
  ~OpenStream()
  {
    close(fd_);
  }
  OpenStream(const OpenStream &) = delete;
  OpenStream &operator=(const OpenStream &) = delete;

private:
  int fd_ = -1;
};

// Until every stream process has ended (the server finds a client gone when it next writes
// to it): each slot's lock file can be locked again, for at most 60 s.
void
wait_for_free_slots(int count)
{
  for (int tries = 0; tries < 600; tries++) {
    int free = 0;
    for (int i = 0; i < count; i++) {
      const std::string path = std::string(GEO_BENCH_SLOT_DIR) + "/slot-" + std::to_string(i);
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0)
        free++;
      if (fd >= 0)
        close(fd);
    }
    if (free == count)
      return;
    usleep(100000);
  }
  throw std::runtime_error("the streams did not end within 60 s of their clients");
}

} // namespace

std::vector<StreamLoad>
measure_stream_load(const Setup &setup, const std::string &work_dir, int streams, int connections,
                    int procs, int pairs, int seconds)
{
  fs::path docroot = fs::path(work_dir) / "stream-docroot";
  fill_docroot(docroot);
  Lighttpd server(docroot.string(), work_dir, setup.bus_address, setup.store_path,
                  std::string(GEO_BENCH_CGI_DIR) + "/get.cgi", procs);
  const std::string read_body = std::string(GEO_BENCH_SOURCE_DIR) + "/read-response.xml";
  std::vector<StreamLoad> loads;
  for (const char *script : {"get.cgi", "resident/get.cgi"}) {
    StreamLoad load{script[0] == 'r' ? "resident get.cgi" : "get.cgi", {}, {}};
    // In turn, so that the machine's drift meets both alike.
    for (int pair = 0; pair < pairs; pair++) {
      load.without.push_back(load_once(server.port(), Kind::read, load.program, script, read_body,
                                       connections, seconds));
      std::vector<std::unique_ptr<OpenStream>> open;
      for (int i = 0; i < streams; i++)
        open.push_back(std::make_unique<OpenStream>(server.port(), std::string("/") + script, i));
      load.with.push_back(load_once(server.port(), Kind::read, load.program, script, read_body,
                                    connections, seconds));
      open.clear();
      wait_for_free_slots(streams);
    }
    loads.push_back(load);
  }
  return loads;
}

void
print_stream_load(const std::vector<StreamLoad> &loads, int streams, int connections)
{
  printf("\nReads through lighttpd at %d connections, without streams and with %d streams of "
         "the record open\n(median of the runs' median latencies; target: with/without <= "
         "1.2)\n\n",
         connections, streams);
  printf("%-20s %14s %14s %8s %14s %14s\n", "program", "p50 ms without", "p50 ms with", "ratio",
         "reads/s without", "reads/s with");
  for (const StreamLoad &load : loads) {
    std::vector<double> p50_without, p50_with, rate_without, rate_with;
    for (const Load &run : load.without) {
      p50_without.push_back(run.p50_ms);
      rate_without.push_back(run.requests / run.seconds);
    }
    for (const Load &run : load.with) {
      p50_with.push_back(run.p50_ms);
      rate_with.push_back(run.requests / run.seconds);
    }
    const double without = median(p50_without), with = median(p50_with);
    printf("%-20s %14.3f %14.3f %8.3f %14.0f %14.0f\n", load.program.c_str(), without, with,
           with / without, median(rate_without), median(rate_with));
  }
}

} // namespace geo_bench
