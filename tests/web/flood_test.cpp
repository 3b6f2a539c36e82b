// SPDX-License-Identifier: MIT
// A flood of slow clients from one address leaves the others served: 1,500 clients at
// 127.0.0.2, each sending its header block a line every 3 s (and connecting again when
// dropped), while 127.0.0.1 reads. Through nginx with web/nginx.conf, which holds them all
// and drops each once its header block is 10 s late; through lighttpd with web/lighttpd.conf
// behind web/nftables-geolocation.nft, whose cap per address keeps all but 16 of them out
// (lighttpd alone would hold 256 of them for as long as they trickle, and answer no read);
// and so through busybox httpd, which has no limit of its own.
//
// The test process moves itself into a network namespace of its own before any test runs:
// its own loopback (127.0.0.0/8, all of it local) and its own firewall rules, which the
// kernel deletes with the namespace when the process ends, however it ends. As root only,
// with nft.

#include "harness.h"
#include "http_client.h"
#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 1500;
constexpr std::chrono::seconds kLineInterval{3};
constexpr const char *kFloodAddress = "127.0.0.2";
// The reads come once a second for this long after the flood has built up: past nginx's
// header deadline (10 s), so that they meet the flood dropped and connecting again too.
constexpr std::chrono::seconds kReadsFor{14};
constexpr std::chrono::seconds kReadBound{2};
// web/nftables-geolocation.nft's cap.
constexpr size_t kPerAddress = 16;

// Why the tests cannot run here; empty when the namespace is ours.
std::string skip_reason;

// Brings up the namespace's loopback, which starts down.
bool
loopback_up()
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  struct ifreq request = {};
  g_strlcpy(request.ifr_name, "lo", sizeof request.ifr_name);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

class Flood : public E2eTest {
protected:
  static void SetUpTestSuite()
  {
    if (getuid() != 0) {
      skip_reason = "needs root, for a network namespace and its firewall rules";
      return;
    }
    if (access(GEO_NFT, X_OK) != 0) {
      skip_reason = "needs nft (Debian: nftables)";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
      skip_reason = std::string("cannot make a network namespace: ") + strerror(errno);
      return;
    }
    // The flood's sockets, and the reads' beside them.
    struct rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * kClients + 256);
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
      skip_reason = std::string("cannot raise the descriptor limit: ") + strerror(errno);
  }

  void SetUp() override
  {
    if (!skip_reason.empty())
      GTEST_SKIP() << skip_reason;
    E2eTest::SetUp();
  }
};

// Loads web/nftables-geolocation.nft into the namespace, its ports those of `port`.
void
load_rules(int port)
{
  std::ifstream file(GEO_WEB_DIR "/nftables-geolocation.nft");
  std::string line, rules;
  int replaced = 0;
  while (std::getline(file, line)) {
    if (line.rfind("define geo_ports = ", 0) == 0) {
      line = "define geo_ports = { " + std::to_string(port) + " }";
      replaced++;
    }
    rules += line + "\n";
  }
  ASSERT_EQ(replaced, 1) << "web/nftables-geolocation.nft: the line define geo_ports";
  g_autofree gchar *path = g_build_filename(g_get_tmp_dir(), "geo-flood-XXXXXX.nft", nullptr);
  int fd = g_mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, rules.data(), rules.size()), static_cast<ssize_t>(rules.size()));
  close(fd);
  const gchar *argv[] = {GEO_NFT, "-f", path, nullptr};
  g_autofree gchar *err = nullptr;
  gint wait_status = 0;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT,
                              nullptr, nullptr, nullptr, &err, &wait_status, nullptr);
  unlink(path);
  ASSERT_TRUE(ran && g_spawn_check_wait_status(wait_status, nullptr)) << "nft -f: " << err;
}

// The connections from the flood's address to `port` that the kernel has set up (taken by
// the server, or waiting in its listening queue), from the namespace's /proc/net/tcp.
size_t
flood_connections(int port)
{
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);
  size_t count = 0;
  char wanted_remote[16];
  in_addr flood = {};
  inet_pton(AF_INET, kFloodAddress, &flood);
  // /proc/net/tcp writes the address as the hex of its bytes in memory.
  snprintf(wanted_remote, sizeof wanted_remote, "%08X", flood.s_addr);
  char wanted_local[16];
  snprintf(wanted_local, sizeof wanted_local, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 01: established.
    if (state == "01" && remote.compare(0, 8, wanted_remote) == 0 && local.size() > 5 &&
        local.compare(local.size() - 5, 5, wanted_local) == 0)
      count++;
  }
  return count;
}

struct FloodCounts
{
  std::atomic<int> connects{0}; // connections begun
  std::atomic<int> refused{0};  // refused at once (a reset before any line went)
  std::atomic<int> dropped{0};  // ended by the server after a line or more
};

// kClients slow clients from kFloodAddress to `port`, until `until`: each connects, then sends
// the next line of its header block every kLineInterval, the block never ending; one that
// is refused or dropped connects again at its next turn. Turns are spread over the interval.
void
trickle(int port, Clock::time_point until, FloodCounts &counts)
{
  struct Client
  {
    int fd = -1;
    int lines = 0;
    Clock::time_point next;
  };
  std::vector<Client> clients(kClients);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kClients; i++)
    clients[i].next = start + kLineInterval * i / kClients;
  sockaddr_in from = {}, to = {};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, kFloodAddress, &from.sin_addr);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));

  while (Clock::now() < until) {
    const Clock::time_point now = Clock::now();
    for (Client &client : clients) {
      if (client.next > now)
        continue;
      client.next += kLineInterval;
      if (client.fd < 0) {
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        client.lines = 0;
        if (client.fd < 0 ||
            bind(client.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            (connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
          counts.refused++;
          if (client.fd >= 0)
            close(client.fd);
          client.fd = -1;
          continue;
        }
        counts.connects++;
      }
      const std::string line = client.lines == 0 ? "GET /cgi-bin/get.cgi HTTP/1.1\r\n"
                                                 : "X-Line-" + std::to_string(client.lines) +
                                                       ": a header line that never ends\r\n";
      ssize_t sent = send(client.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EAGAIN)
        continue; // still connecting
      if (sent == static_cast<ssize_t>(line.size())) {
        client.lines++;
        continue;
      }
      (client.lines == 0 ? counts.refused : counts.dropped)++;
      close(client.fd);
      client.fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (Client &client : clients)
    if (client.fd >= 0)
      close(client.fd);
}

struct Case
{
  ServerKind server;
  bool with_rules; // web/nftables-geolocation.nft loaded
  // What the server holds of the flood at most: all of it, or no more than the rules let in.
  size_t held_at_least, held_at_most;
  // Flood clients dropped by the server, at least: nginx drops each once its header block
  // is late, though it sends a line every 3 s.
  int dropped_at_least;
};

void
PrintTo(const Case &c, std::ostream *os)
{
  *os << server_name(c.server) << (c.with_rules ? " behind the rules" : "");
}

class FloodCases : public Flood, public ::testing::WithParamInterface<Case> {};

TEST_P(FloodCases, ReadsFromAnotherAddressAreAnsweredWithinTwoSeconds)
{
  const Case &c = GetParam();
  start_service(road_record(true));
  WebServer server(c.server, bus_->address());
  if (c.with_rules) {
    ASSERT_NO_FATAL_FAILURE(load_rules(server.port()));
  }

  FloodCounts counts;
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + kLineInterval + kReadsFor;
  std::thread flood(trickle, server.port(), until, std::ref(counts));
  // One whole turn: every client has connected and sent its first line.
  std::this_thread::sleep_for(kLineInterval + std::chrono::milliseconds(500));

  const std::string expected =
      read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true", "true")
          .substr(kHeader.size());
  size_t held = 0;
  int reads = 0;
  while (Clock::now() + std::chrono::seconds(1) < until) {
    const Clock::time_point asked = Clock::now();
    held = std::max(held, flood_connections(server.port()));
    const HttpResponse answer = http_get(server.url("/cgi-bin/get.cgi"), {"--max-time", "10"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    SCOPED_TRACE("read " + std::to_string(reads) + " at " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(asked - start).count()) +
                 " ms");
    EXPECT_EQ(answer.body, expected);
    EXPECT_LE(took, kReadBound) << "answered after " << took.count() << " ms";
    reads++;
    std::this_thread::sleep_until(asked + std::chrono::seconds(1));
  }
  flood.join();
  RecordProperty("flood_held", static_cast<int>(held));
  EXPECT_GE(reads, 10);
  EXPECT_GE(held, c.held_at_least) << "the flood did not reach the server";
  EXPECT_LE(held, c.held_at_most) << "more of the flood got through than the server should hold";
  EXPECT_GE(counts.dropped.load(), c.dropped_at_least)
      << counts.connects << " connections, " << counts.refused << " refused";
}

std::string
case_name(const ::testing::TestParamInfo<Case> &info)
{
  return std::string(server_name(info.param.server)) + (info.param.with_rules ? "_nft" : "");
}

INSTANTIATE_TEST_SUITE_P(Servers, FloodCases,
                         ::testing::Values(
                             // All of the flood held (worker_connections 2048), each dropped
                             // 10 s after it connected.
                             Case{ServerKind::kNginx, false, kClients * 9 / 10, kClients,
                                  kClients * 9 / 10},
                             // 16 let in; lighttpd drops none, as they keep sending.
                             Case{ServerKind::kLighttpd, true, kPerAddress, kPerAddress, 0},
                             // busybox httpd has no limit of its own: a process for each
                             // connection, kept as long as it sends a line a minute.
                             Case{ServerKind::kBusybox, true, kPerAddress, kPerAddress, 0}),
                         case_name);

} // namespace
} // namespace geo_test
