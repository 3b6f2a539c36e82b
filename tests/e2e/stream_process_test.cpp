// SPDX-License-Identifier: MIT
// The process that serves a stream, watched while the stream is open: a CGI run of its own, or
// the process a resident get.cgi hands the stream to. How it starts (signals), how it ends
// (SIGTERM, its peer), and how it follows the service across the service's restart.

#include "fastcgi_client.h"
#include "harness.h"
#include "stage.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kAbsent = "The geolocation service com.kelm.GeoLocation1 is not on the bus";

// The field `name` ("SigBlk") of /proc/PID/status as a number; nullopt without it.
std::optional<unsigned long long>
status_mask(pid_t pid, const std::string &name)
{
  std::istringstream lines(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  return std::nullopt;
}

// The processes a resident get.cgi handed a stream to, on the test's own bus (its address is
// in their environment, and no other test's process has it).
std::vector<pid_t>
handed_processes(const std::string &bus_address)
{
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string cmdline = file_text(entry.path() / "cmdline");
    const std::string environ = file_text(entry.path() / "environ");
    if (cmdline.find(std::string("--serve-handed-request") + '\0') != std::string::npos &&
        environ.find("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address + '\0') != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// One open stream in either front, read as its bytes come: the CGI run's standard output, or
// the content of the STDOUT records on the FastCGI connection.
class OpenStream {
public:
  ~OpenStream()
  {
    if (fd_ >= 0)
      close(fd_);
    if (!errors_path_.empty())
      unlink(errors_path_.c_str());
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  // A CGI run of the staged get.cgi, started with `blocked` blocked, as a server may start it.
  void start_cgi(const std::string &bus_address, const sigset_t &blocked,
                 const std::string &query = "")
  {
    CgiRequest request;
    request.env["HTTP_ACCEPT"] = "text/event-stream";
    request.env["QUERY_STRING"] = query;
    if (!address_.empty())
      request.env["REMOTE_ADDR"] = address_;
    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "PATH=/usr/bin:/bin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char *value = getenv(name))
        env.push_back(std::string(name) + "=" + value);
    for (const auto &[key, value] : request_variables(request))
      env.push_back(key + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string path = staged_cgi_dir() + "/get.cgi";
    char arg0[] = "get.cgi";
    char *argv[] = {arg0, nullptr};
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    char errors_path[] = "/tmp/geo-stream-err-XXXXXX";
    const int errors_fd = mkostemp(errors_path, O_CLOEXEC);
    ASSERT_GE(errors_fd, 0);
    errors_path_ = errors_path;
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGPIPE, SIG_DFL);
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
      dup2(null_fd, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(errors_fd, STDERR_FILENO);
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    close(errors_fd);
    close(null_fd);
    close(out[1]);
    fd_ = out[0];
    pid_ = child_;
  }

  // A stream request to the resident get.cgi; its process is the one it is handed to
  // (find_handed()).
  void start_resident(ResidentCgi &resident, const std::string &query = "")
  {
    CgiRequest request;
    request.env["HTTP_ACCEPT"] = "text/event-stream";
    request.env["QUERY_STRING"] = query;
    if (!address_.empty())
      request.env["REMOTE_ADDR"] = address_;
    std::map<std::string, std::string> params = request_variables(request);
    params.emplace("SCRIPT_NAME", "get.cgi");
    fd_ = resident.connect_client();
    ASSERT_GE(fd_, 0);
    send_all(fcgi_request_head(params) + fcgi_record(kFcgiStdin, ""));
    records_ = true;
  }

  void find_handed(const std::string &bus_address)
  {
    const auto deadline = Clock::now() + seconds(10);
    while (handed_processes(bus_address).size() != 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    const std::vector<pid_t> handed = handed_processes(bus_address);
    ASSERT_EQ(handed.size(), 1u);
    pid_ = handed[0];
  }

  void send_all(const std::string &bytes)
  {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `text` comes after what an earlier wait found, within `wait`.
  bool wait_for(const std::string &text, milliseconds wait = seconds(10))
  {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const size_t at = buffer_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!receive(deadline))
        return false;
    }
  }

  // Whether the other side ended the stream within `wait`.
  bool ends_within(milliseconds wait)
  {
    const auto deadline = Clock::now() + wait;
    while (receive(deadline)) {
    }
    return ended_;
  }

  pid_t pid() const
  {
    return pid_;
  }
  // The client address its request gives, before it starts; none by default.
  void set_address(const std::string &address)
  {
    address_ = address;
  }
  const std::string &received() const
  {
    return buffer_;
  }
  // Every byte that came on the FastCGI connection, records and all.
  const std::string &received_records() const
  {
    return records_raw_;
  }
  // What a CGI run wrote to its standard error so far.
  std::string errors() const
  {
    return errors_path_.empty() ? std::string() : file_text(errors_path_);
  }
  // Reads at most `count` bytes of what has come, waiting for none.
  void take(size_t count)
  {
    while (count > 0) {
      char piece[4096];
      const ssize_t got = recv(fd_, piece, std::min(count, sizeof piece), MSG_DONTWAIT);
      if (got <= 0)
        return;
      records_raw_.append(piece, static_cast<size_t>(got));
      count -= static_cast<size_t>(got);
    }
  }
  int fd() const
  {
    return fd_;
  }

private:
  bool receive(Clock::time_point deadline)
  {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ended_)
        return false;
      struct pollfd ready = {fd_, POLLIN, 0};
      const int got = poll(&ready, 1, static_cast<int>(left.count()));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      char piece[65536];
      const ssize_t read = ::read(fd_, piece, sizeof piece);
      if (read < 0 && errno == EINTR)
        continue;
      if (read <= 0) {
        ended_ = true;
        return false;
      }
      if (!records_) {
        buffer_.append(piece, static_cast<size_t>(read));
        return true;
      }
      records_in_.append(piece, static_cast<size_t>(read));
      records_raw_.append(piece, static_cast<size_t>(read));
      take_records();
      return true;
    }
  }
  // Whole records out of records_in_: STDOUT's content into the buffer, the rest dropped.
  void take_records()
  {
    for (;;) {
      if (records_in_.size() < 8)
        return;
      const auto byte = [this](size_t at) { return static_cast<unsigned char>(records_in_[at]); };
      const size_t content = byte(4) << 8 | byte(5);
      const size_t whole = 8 + content + byte(6);
      if (records_in_.size() < whole)
        return;
      if (byte(1) == kFcgiStdout)
        buffer_.append(records_in_, 8, content);
      records_in_.erase(0, whole);
    }
  }

  int fd_ = -1;
  bool records_ = false;
  std::string records_in_;
  std::string records_raw_;
  std::string errors_path_;
  pid_t child_ = -1;
  pid_t pid_ = -1;
  std::string buffer_;
  size_t seen_ = 0;
  bool ended_ = false;
  std::string address_;
};

class StreamProcess : public E2eFronts {
protected:
  void SetUp() override
  {
    E2eFronts::SetUp();
    const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
    if (emulator != nullptr && *emulator != '\0')
      GTEST_SKIP() << "the stream's process is started here directly, not under an emulator";
  }

  // A stream in the test's front, started; in a CGI run with the signals a resident process
  // blocks (SIGHUP, SIGINT, SIGUSR1, SIGTERM) blocked, as a server that does the same would.
  void start(OpenStream &stream, const std::string &query = "")
  {
    if (front_ == Front::kCgi) {
      sigset_t blocked;
      sigemptyset(&blocked);
      for (int signal : {SIGHUP, SIGINT, SIGUSR1, SIGTERM})
        sigaddset(&blocked, signal);
      stream.start_cgi(bus_->address(), blocked, query);
      return;
    }
    // A plain read starts the resident get.cgi as run() keeps it, so that later requests of
    // the test (a write) go to the same process.
    if (!resident_)
      read();
    ASSERT_TRUE(resident_);
    stream.start_resident(*resident_, query);
  }

  // A stream that has sent its first event, its process known.
  void open(OpenStream &stream, const std::string &query = "")
  {
    ASSERT_NO_FATAL_FAILURE(start(stream, query));
    ASSERT_TRUE(stream.wait_for("id: 1\n")) << stream.received();
    if (front_ == Front::kResident)
      stream.find_handed(bus_->address());
  }

  // Whether a new stream gets a slot (with max_streams=1: the one an open stream holds).
  bool slot_free()
  {
    const bool resident = front_ == Front::kResident;
    const std::vector<pid_t> before =
        resident ? handed_processes(bus_->address()) : std::vector<pid_t>();
    std::optional<OpenStream> probe(std::in_place);
    start(*probe);
    const bool served = probe->wait_for("id: 1\n");
    probe.reset();
    // The probe's own stream holds the slot until it sees its client gone (a handed one may
    // see it only at its next write): whatever follows must find the slot as it was before.
    const auto probes_gone = [&] {
      for (pid_t pid : handed_processes(bus_->address()))
        if (std::find(before.begin(), before.end(), pid) == before.end())
          return false;
      return true;
    };
    const auto deadline = Clock::now() + seconds(10);
    while (resident && !probes_gone() && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    return served;
  }
};
GEO_E2E_BOTH_FRONTS(StreamProcess);

TEST_P(StreamProcess, EndsOnSigtermFreeingItsSlot)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=1\n");
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  const std::optional<unsigned long long> blocked = status_mask(stream.pid(), "SigBlk");
  ASSERT_TRUE(blocked);
  if (front_ == Front::kCgi) {
    EXPECT_EQ(*blocked & (1ull << (SIGTERM - 1)), 0u) << std::hex << *blocked;
  } else {
    // A new program's start: nothing blocked, nothing ignored, standard input not the
    // resident process's listening socket.
    EXPECT_EQ(*blocked, 0u) << std::hex << *blocked;
    // (SIGPIPE it ignores itself, to see a client gone as a failed write.)
    const std::optional<unsigned long long> ignored = status_mask(stream.pid(), "SigIgn");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(*ignored & ~(1ull << (SIGPIPE - 1)), 0u) << std::hex << *ignored;
    std::error_code error;
    EXPECT_EQ(
        std::filesystem::read_symlink("/proc/" + std::to_string(stream.pid()) + "/fd/0", error),
        "/dev/null");
  }
  EXPECT_FALSE(slot_free());
  ASSERT_EQ(kill(stream.pid(), SIGTERM), 0);
  EXPECT_TRUE(stream.ends_within(seconds(3)));
  EXPECT_TRUE(slot_free());
}

// systemd stops the resident process with the streams it handed over open: it ends at once.
// The resident front alone: its process ends on SIGTERM however long its handed stream lasts.
class ResidentStream : public StreamProcess {};
INSTANTIATE_TEST_SUITE_P(, ResidentStream, ::testing::Values(Front::kResident), front_name);

TEST_P(ResidentStream, EndsOnSigtermWithAStreamOpen)
{
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  const auto start = Clock::now();
  EXPECT_EQ(resident_->stop(), 0) << resident_->log();
  EXPECT_LT(Clock::now() - start, seconds(3));
  resident_.reset();
}

// The service restarted under an open stream: the stream says it is gone, sends the record
// again once it is back, and follows its changes. The poll is a minute apart: only following
// the service's name brings these within the waits. The service stops only after two comment
// lines, well past the read that follows the stream's start (the name's first owner), so that
// only the handler of the name losing its owner can see it go.
TEST_P(StreamProcess, FollowsTheServiceAcrossItsRestart)
{
  write_file(settings_path(), "[get.cgi]\npoll_interval=60\nkeepalive_interval=1\n");
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  ASSERT_TRUE(stream.wait_for(":\n\n")) << stream.received();
  ASSERT_TRUE(stream.wait_for(":\n\n")) << stream.received();
  ASSERT_EQ(stream.received().find("id: 2\n"), std::string::npos) << stream.received();
  service_.reset();
  EXPECT_TRUE(stream.wait_for("id: 2\n")) << stream.received();
  EXPECT_TRUE(stream.wait_for(kAbsent)) << stream.received();
  start_service(road_record(true));
  EXPECT_TRUE(stream.wait_for("id: 3\n")) << stream.received();
  EXPECT_TRUE(stream.wait_for("<Text>on the road</Text>")) << stream.received();
  EXPECT_EQ(write("text=moved").out, success_response());
  EXPECT_TRUE(stream.wait_for("id: 4\n")) << stream.received();
  EXPECT_TRUE(stream.wait_for("<Text>moved</Text>")) << stream.received();
}

// The comment line that keeps a stream open comes at the interval set, and is a comment line
// and the blank line that ends an event, so that nothing waits to join the next event.
TEST_P(StreamProcess, SendsAWellFormedCommentAtTheIntervalSet)
{
  write_file(settings_path(), "[get.cgi]\nkeepalive_interval=1\n");
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  ASSERT_TRUE(stream.wait_for("</PositionResponse>\n\n"));
  const size_t event_end = stream.received().size();
  const auto start = Clock::now();
  ASSERT_TRUE(stream.wait_for(":\n\n:\n\n", seconds(5))) << stream.received();
  // Two intervals of 1 s, not the 2 s of the default.
  EXPECT_LT(Clock::now() - start, milliseconds(3500));
  EXPECT_EQ(stream.received().substr(event_end, 6), ":\n\n:\n\n");
}

// Peers of a handed stream that hold it up: each read and write has its deadline, after which
// the stream ends and frees its slot.
class HandedStreamPeer : public StreamProcess {};
INSTANTIATE_TEST_SUITE_P(, HandedStreamPeer, ::testing::Values(Front::kResident), front_name);

// The input record in part: a server that starts a STDIN record of 1,000 bytes and sends 10.
TEST_P(HandedStreamPeer, ARecordInPartHoldsItNoLongerThanItsLifetime)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=1\nstream_lifetime=2\n");
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  const std::string record = fcgi_record(kFcgiStdin, std::string(1000, 'x'));
  stream.send_all(record.substr(0, 8 + 10));
  EXPECT_TRUE(stream.ends_within(seconds(6)));
  EXPECT_TRUE(slot_free());
}

// A peer that stops reading while a large event goes out (400 KB of text from a careless
// service): the write gives up after write_timeout.
TEST_P(HandedStreamPeer, APeerThatDoesNotReadHoldsItNoLongerThanTheWriteTimeout)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=1\nwrite_timeout=1\n");
  start_service("[properties]\nlatitude=45.5\nlongitude=12.0\nheading=90.0\ntext='" +
                std::string(400 * 1024, 'x') + "'\nvalid_pos=true\nvalid_heading=true\n");
  OpenStream stalled;
  ASSERT_NO_FATAL_FAILURE(start(stalled));
  ASSERT_NO_FATAL_FAILURE(stalled.find_handed(bus_->address()));
  const std::string proc = "/proc/" + std::to_string(stalled.pid());
  const auto deadline = Clock::now() + seconds(5);
  while (std::filesystem::exists(proc) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_TRUE(slot_free());
}

// dbus-daemon stopped under an open stream: the bus closed the stream's connection, so the
// stream ends (the browser connects again after its retry), and with no warning from GLib on
// its way out: its signal subscription goes with the connection it was made on.
TEST_P(StreamProcess, EndsWithoutAWarningWhenTheBusRestarts)
{
  write_file(settings_path(), "[get.cgi]\npoll_interval=1\n");
  start_service(road_record(true));
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  const pid_t pid = stream.pid();
  // Down while the stream polls: each poll finds the connection closed and no bus to connect to.
  bus_->stop();
  EXPECT_TRUE(stream.ends_within(seconds(20))) << stream.received();
  bus_->start();
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = Clock::now() + seconds(20);
  while (front_ == Front::kResident && std::filesystem::exists(proc) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  const std::string errors = front_ == Front::kCgi ? stream.errors() : resident_->log();
  for (const char *level : {"CRITICAL", "WARNING"})
    EXPECT_EQ(errors.find(level), std::string::npos) << errors;
}

// A resident process that a server started with the variable marking a CGI run in its
// environment still hands each stream to a process of its own, which serves it.
class ResidentMarkedAsCgi : public StreamProcess {};
INSTANTIATE_TEST_SUITE_P(, ResidentMarkedAsCgi, ::testing::Values(Front::kResident), front_name);

TEST_P(ResidentMarkedAsCgi, StillHandsTheStreamOver)
{
  start_service(road_record(true));
  resident_.emplace(bus_->address(), std::nullopt,
                    std::map<std::string, std::string>{{"GATEWAY_INTERFACE", "CGI/1.1"}});
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream));
  EXPECT_TRUE(stream.wait_for("<Text>on the road</Text>")) << stream.received();
  EXPECT_EQ(write("text=moved").out, success_response());
  EXPECT_TRUE(stream.wait_for("<Text>moved</Text>")) << stream.received();
}

// After a write that failed, nothing more goes out on the connection: the write left a record
// in part, which no record can follow (the closing records would be read as its content), and
// waiting to send them would hold the slot another write_timeout. The peer lets the large
// first event fill the socket, then takes a little of it: room for a short record, but not
// enough to wake the write, which gives up at its deadline.
TEST_P(HandedStreamPeer, SendsNothingAfterAFailedWrite)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=1\nwrite_timeout=2\n");
  start_service("[properties]\nlatitude=45.5\nlongitude=12.0\nheading=90.0\ntext='" +
                std::string(400 * 1024, 'x') + "'\nvalid_pos=true\nvalid_heading=true\n");
  OpenStream stalled;
  ASSERT_NO_FATAL_FAILURE(start(stalled));
  ASSERT_NO_FATAL_FAILURE(stalled.find_handed(bus_->address()));
  // The socket full: what waits to be read stops growing.
  int queued = 0;
  for (auto deadline = Clock::now() + seconds(10); Clock::now() < deadline;) {
    int before = queued;
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(ioctl(stalled.fd(), FIONREAD, &queued), 0);
    if (queued > 131072 && queued == before)
      break;
  }
  ASSERT_GT(queued, 131072);
  stalled.take(65536);
  const std::string proc = "/proc/" + std::to_string(stalled.pid());
  const auto deadline = Clock::now() + seconds(20);
  while (std::filesystem::exists(proc) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  ASSERT_FALSE(std::filesystem::exists(proc));
  EXPECT_TRUE(stalled.ends_within(seconds(10)));
  const std::string &bytes = stalled.received_records();
  ASSERT_GE(bytes.size(), 16u);
  // An END_REQUEST record (version 1, type 3) last would be the closing records.
  EXPECT_FALSE(bytes[bytes.size() - 16] == 1 && bytes[bytes.size() - 15] == kFcgiEndRequest);
  EXPECT_TRUE(slot_free());
}

// A stream named by its page ends when a request names it to end (a server that holds the
// stream back never shows its client gone): its slot is free at once. Only its own id ends it;
// a malformed one is refused, a well-formed one that names no stream has the same answer as
// one that does.
TEST_P(StreamProcess, EndsWhenARequestNamesItsId)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=1\nkeepalive_interval=1\n");
  start_service(road_record(true));
  const std::string id = "0123456789abcdef0123456789abcdef";
  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(open(stream, "stream=" + id));
  EXPECT_EQ(read("end_stream=" + std::string(32, 'f')).out, success_response());
  EXPECT_EQ(read("end_stream=../slot-0").out, error_response(2, "Invalid value: end_stream"));
  EXPECT_EQ(read("end_stream=" + id.substr(0, 31) + "F").out,
            error_response(2, "Invalid value: end_stream"));
  // Still open: a comment line after the requests that did not name it.
  ASSERT_TRUE(stream.wait_for(":\n\n")) << stream.received();
  ASSERT_TRUE(stream.wait_for(":\n\n")) << stream.received();
  EXPECT_FALSE(slot_free());

  EXPECT_EQ(read("end_stream=" + id).out, success_response());
  EXPECT_TRUE(stream.ends_within(seconds(10)));
  const std::string proc = "/proc/" + std::to_string(stream.pid());
  const auto deadline = Clock::now() + seconds(10);
  while (front_ == Front::kResident && std::filesystem::exists(proc) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(slot_free());
  // Its name goes with it: the id may name a new stream.
  OpenStream again;
  ASSERT_NO_FATAL_FAILURE(open(again, "stream=" + id));
  EXPECT_EQ(read("end_stream=" + id).out, success_response());
  EXPECT_TRUE(again.ends_within(seconds(10)));
}

// The same page asking again with its id while its first stream runs: that one is given up,
// and the id names the new one.
TEST_P(StreamProcess, ASecondStreamOfAnIdTakesItOver)
{
  write_file(settings_path(), "[get.cgi]\nmax_streams=2\n");
  start_service(road_record(true));
  const std::string id = "fedcba9876543210fedcba9876543210";
  OpenStream first;
  ASSERT_NO_FATAL_FAILURE(open(first, "stream=" + id));
  OpenStream second;
  ASSERT_NO_FATAL_FAILURE(start(second, "stream=" + id));
  ASSERT_TRUE(second.wait_for("id: 1\n")) << second.received();
  EXPECT_TRUE(first.ends_within(seconds(10)));
  EXPECT_EQ(read("end_stream=" + id).out, success_response());
  EXPECT_TRUE(second.ends_within(seconds(10)));
}

// The streams' lock as another user would hold it, as a local user could in a directory that
// others may enter (mode 0755): a child as nobody locks whatever of the directory it can open.
// The lock is a file of get.cgi's user, mode 0600, which nobody cannot open: streams are served
// and a read is answered while the child holds what it could.
class StreamLock : public StreamProcess {};
GEO_E2E_BOTH_FRONTS(StreamLock);

TEST_P(StreamLock, AnotherUserCannotHoldTheLock)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to run a process as nobody";
  start_service(road_record(true));
  OpenStream first;
  ASSERT_NO_FATAL_FAILURE(open(first)); // the lock file is made
  const std::string slots = stage_slot_dir(stage());
  ASSERT_EQ(chmod(slots.c_str(), 0755), 0);

  // The child says, a byte each, whether it holds a lock on the directory and on its "lock".
  int said[2], release[2];
  // Not passed on to the streams' processes, which would keep the child from its end.
  ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(said[0]);
    close(release[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(1);
    for (const std::string &path : {slots, slots + "/lock"}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(said[1], &held, 1);
    }
    char byte;
    (void)!::read(release[0], &byte, 1);
    _exit(0);
  }
  close(said[1]);
  close(release[0]);
  std::string held;
  char byte;
  while (held.size() < 2 && ::read(said[0], &byte, 1) == 1)
    held += byte;
  ASSERT_EQ(held.size(), 2u);
  close(said[0]);
  EXPECT_EQ(held[0], 'y') << "a directory that others may enter is no lock";
  EXPECT_EQ(held[1], 'n') << "nobody holds the lock file";

  OpenStream second;
  ASSERT_NO_FATAL_FAILURE(start(second));
  EXPECT_TRUE(second.wait_for("id: 1\n")) << second.received();
  const CgiResult result = read();
  EXPECT_EQ(result.status, 0) << result.out;
  close(release[1]);
  waitpid(holder, nullptr, 0);
}

// A lock that get.cgi's own user holds (here this process, the same user): the resident
// process does not wait on it but hands the stream over at once, and answers a read while the
// process it handed the stream to waits; that one gives up after its wait and answers.
class ResidentStreamLock : public StreamProcess {};
INSTANTIATE_TEST_SUITE_P(, ResidentStreamLock, ::testing::Values(Front::kResident), front_name);

TEST_P(ResidentStreamLock, AHeldLockIsWaitedOnByTheHandedProcessAlone)
{
  start_service(road_record(true));
  const CgiResult before = read(); // the resident process, started
  const std::string slots = stage_slot_dir(stage());
  const int lock = ::open((slots + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // The directory too, the lock of release 1.2.0: a process that waits on it shows here.
  const int dir_lock = ::open(slots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_lock, 0);
  ASSERT_EQ(flock(dir_lock, LOCK_EX | LOCK_NB), 0);

  OpenStream stream;
  ASSERT_NO_FATAL_FAILURE(start(stream));
  ASSERT_NO_FATAL_FAILURE(stream.find_handed(bus_->address()));
  const CgiResult during = read();
  EXPECT_EQ(during.out, before.out);
  EXPECT_EQ(during.status, 0);

  EXPECT_TRUE(stream.ends_within(seconds(10)));
  EXPECT_EQ(stream.received(),
            error_response(3, "Internal error: " + slots + ": locked by another process"));
  close(lock);
  close(dir_lock);
  OpenStream after;
  ASSERT_NO_FATAL_FAILURE(start(after));
  EXPECT_TRUE(after.wait_for("id: 1\n")) << after.received();
}

// One host spelt several ways holds no more than its share (4 by default) between the
// spellings: the fifth stream is refused as when every slot is taken.
TEST_P(StreamLock, EverySpellingOfAHostSharesItsStreams)
{
  start_service(road_record(true));
  const char *spellings[] = {"127.0.0.1", "::ffff:127.0.0.1", "::FFFF:127.0.0.1", "::ffff:7f00:1"};
  std::vector<std::unique_ptr<OpenStream>> open_streams;
  for (const char *address : spellings) {
    SCOPED_TRACE(address);
    open_streams.push_back(std::make_unique<OpenStream>());
    open_streams.back()->set_address(address);
    ASSERT_NO_FATAL_FAILURE(start(*open_streams.back()));
    ASSERT_TRUE(open_streams.back()->wait_for("id: 1\n")) << open_streams.back()->received();
  }
  OpenStream refused;
  refused.set_address("::ffff:127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(start(refused));
  EXPECT_TRUE(refused.ends_within(seconds(10)));
  EXPECT_EQ(refused.received(), "Status: 503 Service Unavailable\nRetry-After: 10\n" +
                                    error_response(3, "Internal error: too many streams open"));
  // Another host is served still.
  OpenStream other;
  other.set_address("2001:db8::1");
  ASSERT_NO_FATAL_FAILURE(start(other));
  EXPECT_TRUE(other.wait_for("id: 1\n")) << other.received();
}

} // namespace
} // namespace geo_test
