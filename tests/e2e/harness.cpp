// SPDX-License-Identifier: MIT
#include "harness.h"
#include "fastcgi_client.h"
#include "response_schema.h"
#include "stage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace geo_test {

const std::string kHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                            "Pragma: no-cache\n"
                            "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                            "Content-Type: application/xml\n"
                            "\n";
const std::string kJsonHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                                "Pragma: no-cache\n"
                                "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                "Content-Type: application/json\n"
                                "Vary: Accept\n"
                                "\n";
const std::string kGeoJsonHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                                   "Pragma: no-cache\n"
                                   "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                                   "Content-Type: application/geo+json\n"
                                   "Vary: Accept\n"
                                   "\n";

namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only catch a hang; no test relies on them.
constexpr std::chrono::seconds kStartBound{10};
constexpr std::chrono::seconds kStopBound{10};
constexpr std::chrono::seconds kRunBound{60};

// Setting up a bus or a service that fails ends the test: there is nothing left to check.
[[noreturn]] void
fail(const std::string &what)
{
  throw std::runtime_error(what);
}

std::string
errno_text(const std::string &what)
{
  return what + ": " + strerror(errno);
}

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd()
  {
    reset();
  }
  int get() const
  {
    return fd_;
  }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

void
make_pipe(Fd &read_end, Fd &write_end)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    fail(errno_text("pipe2"));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

int
remaining_ms(Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

int
status_of(int wait_status)
{
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Reaps `pid` if it ends before the deadline; kills and reaps it otherwise. True when it
// ended by itself. `ret_usage`, if given, receives what it used.
bool
reap(pid_t pid, Clock::time_point deadline, int *ret_wait_status,
     struct rusage *ret_usage = nullptr)
{
  int wait_status = 0;
  struct rusage usage = {};
  while (Clock::now() < deadline) {
    pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) {
      *ret_wait_status = wait_status;
      if (ret_usage != nullptr)
        *ret_usage = usage;
      return done == pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  *ret_wait_status = wait_status;
  if (ret_usage != nullptr)
    *ret_usage = usage;
  return false;
}

// Ends a process of ours: SIGTERM, then SIGKILL if it does not go. Its exit status.
int
terminate(pid_t pid, const char *what)
{
  kill(pid, SIGTERM);
  int wait_status = 0;
  if (!reap(pid, Clock::now() + kStopBound, &wait_status))
    ADD_FAILURE() << what << " did not end on SIGTERM within " << kStopBound.count() << " s";
  return status_of(wait_status);
}

// Whether the child `*pid` still runs; once it has ended, `*status` gets its exit status and
// `*pid` becomes -1.
bool
child_running(pid_t *pid, int *status)
{
  if (*pid <= 0)
    return false;
  int wait_status = 0;
  if (waitpid(*pid, &wait_status, WNOHANG) != *pid)
    return true;
  *status = status_of(wait_status);
  *pid = -1;
  return false;
}

// Ends the child `*pid`, if it still runs, by terminate(); likewise for `*status` and `*pid`.
void
end_child(pid_t *pid, int *status, const char *what)
{
  if (*pid <= 0)
    return;
  *status = terminate(*pid, what);
  *pid = -1;
}

// What a child needs, prepared before fork: after it only async-signal-safe calls are made.
struct ChildSpec
{
  std::string path;                            // the file executed
  std::vector<std::string> argv;               // argv[0] may name it otherwise
  std::optional<std::vector<std::string>> env; // nullopt: inherit ours
  int stdin_fd = -1;                           // -1: /dev/null
  int stdout_fd = -1;                          // -1: ours
  int stderr_fd = -1;                          // -1: ours
  int keep_fd = -1;                            // stays open across exec
  const struct passwd *user = nullptr;
  rlim_t open_files = 0; // its RLIMIT_NOFILE; 0: ours
};

std::vector<char *>
pointers(std::vector<std::string> &strings)
{
  std::vector<char *> result;
  for (std::string &s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

[[noreturn]] void
child_fail(const char *what)
{
  const char *reason = strerror(errno);
  ssize_t ignored = write(STDERR_FILENO, what, strlen(what));
  ignored = write(STDERR_FILENO, ": ", 2);
  ignored = write(STDERR_FILENO, reason, strlen(reason));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(127);
}

pid_t
spawn(ChildSpec child)
{
  std::vector<char *> argv = pointers(child.argv);
  std::vector<char *> envp = child.env ? pointers(*child.env) : std::vector<char *>();
  Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0)
    fail(errno_text("/dev/null"));
  uid_t uid = child.user != nullptr ? child.user->pw_uid : 0;
  gid_t gid = child.user != nullptr ? child.user->pw_gid : 0;

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    fail(errno_text("fork"));
  if (pid > 0)
    return pid;

  // A test binary that crashes leaves no bus or service behind.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
    _exit(127);
  // The harness ignores SIGPIPE for its own writes; the child gets the usual dispositions.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(child.stdin_fd >= 0 ? child.stdin_fd : null_fd.get(), STDIN_FILENO) < 0)
    child_fail("dup2 stdin");
  if (child.stdout_fd >= 0 && dup2(child.stdout_fd, STDOUT_FILENO) < 0)
    child_fail("dup2 stdout");
  if (child.stderr_fd >= 0 && dup2(child.stderr_fd, STDERR_FILENO) < 0)
    child_fail("dup2 stderr");
  if (child.keep_fd >= 0 && fcntl(child.keep_fd, F_SETFD, 0) < 0)
    child_fail("fcntl");
  const struct rlimit open_files = {child.open_files, child.open_files};
  if (child.open_files != 0 && setrlimit(RLIMIT_NOFILE, &open_files) != 0)
    child_fail("setrlimit");
  if (child.user != nullptr) {
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0)
      child_fail("setgid");
    if (setuid(uid) != 0)
      child_fail("setuid");
  }
  if (child.env)
    execve(child.path.c_str(), argv.data(), envp.data());
  else
    execv(child.path.c_str(), argv.data());
  child_fail(child.path.c_str());
}

// Reads from `fd` until a whole line has come; false on end of file or at the deadline.
bool
read_line(int fd, Clock::time_point deadline, std::string *ret_line)
{
  std::string line;
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (c == '\n') {
      *ret_line = line;
      return true;
    }
    line += c;
  }
}

std::string
shell_words(const std::vector<std::string> &argv)
{
  std::string text;
  for (const std::string &word : argv)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

} // namespace

std::string
road_record(bool valid_heading)
{
  return std::string("[properties]\n"
                     "latitude=45.50833333333333\n"
                     "longitude=12.004166666666666\n"
                     "heading=90.0\n"
                     "text='on the road'\n"
                     "valid_pos=true\n"
                     "valid_heading=") +
         (valid_heading ? "true" : "false") + "\n";
}

const std::string &
stage()
{
  static const struct Stage
  {
    std::string path = make_temp_dir("geo-stage");
    Stage()
    {
      const char *program = g_getenv("GEO_TEST_CGI");
      std::string error =
          stage_cgi(program != nullptr && *program != '\0' ? program : GEO_TEST_CGI, path);
      if (error.empty())
        error = stage_reachable(path);
      if (!error.empty()) {
        // Every request of every test would fail the same way: one line says why, at once.
        remove_dir(path);
        fprintf(stderr, "geo-stage: %s\n", error.c_str());
        _exit(1);
      }
    }
    ~Stage()
    {
      remove_dir(path);
    }
  } stage;
  return stage.path;
}

std::string
staged_cgi_dir()
{
  return stage_cgi_dir(stage());
}

std::string
make_temp_dir(const char *prefix)
{
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    fail(errno_text("mkdtemp " + pattern));
  return pattern;
}

void
remove_dir(const std::string &dir)
{
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

PrivateBus::PrivateBus()
{
  dir_ = make_temp_dir("geo-bus");
  // get.cgi also runs as nobody in the tests, and must reach the socket.
  if (chmod(dir_.c_str(), 0755) != 0) {
    remove_dir(dir_);
    fail(errno_text("chmod " + dir_));
  }
  start();
}

void
PrivateBus::start()
{
  // Its messages go to a file (as root it warns about its fd limit at every start), and come
  // up only when it fails.
  const std::string log_path = dir_ + "/dbus-daemon.log";
  Fd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log.get() < 0) {
    remove_dir(dir_);
    fail(errno_text(log_path));
  }
  Fd read_end, write_end;
  make_pipe(read_end, write_end);
  ChildSpec child;
  child.stderr_fd = log.get();
  child.path = GEO_DBUS_DAEMON;
  child.argv = {GEO_DBUS_DAEMON, std::string("--config-file=") + GEO_TEST_BUS_CONF,
                "--address=unix:path=" + dir_ + "/bus", "--nofork",
                "--print-address=" + std::to_string(write_end.get())};
  child.keep_fd = write_end.get();
  std::string command = shell_words(child.argv);
  pid_ = spawn(child);
  write_end.reset();
  std::string printed;
  if (!read_line(read_end.get(), Clock::now() + kStartBound, &printed) || printed.empty()) {
    terminate(pid_, "dbus-daemon");
    pid_ = -1;
    std::ifstream messages(log_path);
    std::ostringstream text;
    text << messages.rdbuf();
    remove_dir(dir_);
    fail("dbus-daemon gave no address within " + std::to_string(kStartBound.count()) +
         " s: " + command + "\n" + text.str());
  }
  // The printed address names the daemon's GUID; the socket path alone stays the same
  // across a restart.
  address_ = "unix:path=" + dir_ + "/bus";
}

void
PrivateBus::stop()
{
  if (pid_ <= 0)
    return;
  terminate(pid_, "dbus-daemon");
  pid_ = -1;
  unlink((dir_ + "/bus").c_str());
}

void
PrivateBus::restart()
{
  stop();
  start();
}

PrivateBus::~PrivateBus()
{
  if (pid_ > 0)
    terminate(pid_, "dbus-daemon");
  remove_dir(dir_);
}

Standin::Standin(const PrivateBus &bus, const std::string &config)
{
  dir_ = make_temp_dir("geo-standin");
  log_path_ = dir_ + "/calls.log";
  ChildSpec child;
  child.path = GEO_STANDIN;
  child.argv = {GEO_STANDIN, "--address", bus.address(), "--log", log_path_};
  if (!config.empty()) {
    std::string config_path = dir_ + "/standin.conf";
    std::ofstream file(config_path, std::ios::binary);
    file << config;
    file.close();
    if (!file) {
      remove_dir(dir_);
      fail("cannot write " + config_path);
    }
    child.argv.push_back("--config");
    child.argv.push_back(config_path);
  }
  Fd read_end, write_end;
  make_pipe(read_end, write_end);
  child.stdout_fd = write_end.get();
  pid_ = spawn(child);
  write_end.reset();
  std::string line;
  bool ready = read_line(read_end.get(), Clock::now() + kStartBound, &line) && line == "ready";
  if (!ready) {
    int status = terminate(pid_, "geo-standin");
    pid_ = -1;
    remove_dir(dir_);
    fail("geo-standin was not ready within " + std::to_string(kStartBound.count()) +
         " s (exit status " + std::to_string(status) + ", its messages are above; config:\n" +
         config + ")");
  }
}

Standin::~Standin()
{
  stop();
  remove_dir(dir_);
}

std::vector<std::string>
Standin::calls() const
{
  std::vector<std::string> lines;
  std::ifstream log(log_path_);
  std::string line;
  while (std::getline(log, line))
    lines.push_back(line);
  return lines;
}

bool
Standin::running()
{
  return child_running(&pid_, &status_);
}

int
Standin::wait_exit()
{
  if (pid_ > 0) {
    int wait_status = 0;
    if (!reap(pid_, Clock::now() + kStopBound, &wait_status))
      ADD_FAILURE() << "geo-standin did not end by itself within " << kStopBound.count() << " s";
    status_ = status_of(wait_status);
    pid_ = -1;
  }
  return status_;
}

void
Standin::stop()
{
  end_child(&pid_, &status_, "geo-standin");
}

void
E2eTest::SetUp()
{
  if (front_ == Front::kResident && !GEO_TEST_FASTCGI)
    GTEST_SKIP() << "get.cgi is built without the resident mode (GEO_FASTCGI)";
  // A child that stops reading its input must not end the test run.
  signal(SIGPIPE, SIG_IGN);
  stage(); // before any child: a stage that fails ends the process
  bus_.emplace();
  std::error_code error;
  std::filesystem::remove_all(store_dir(), error);
  ASSERT_FALSE(error) << store_dir() << ": " << error.message();
  std::filesystem::create_directories(store_dir(), error);
  ASSERT_FALSE(error) << store_dir() << ": " << error.message();
  // get.cgi runs as nobody in some tests and replaces the store file there.
  std::filesystem::permissions(store_dir(), std::filesystem::perms::all,
                               std::filesystem::perm_options::replace, error);
  ASSERT_FALSE(error) << store_dir() << ": " << error.message();
  // No settings file (the defaults), and free stream slots, this process's user's until a
  // request runs as another (give_slots()).
  std::filesystem::remove(settings_path(), error);
  ASSERT_FALSE(error) << settings_path() << ": " << error.message();
  const std::string slots = stage_slot_dir(stage());
  std::filesystem::remove_all(slots, error);
  if (!error)
    std::filesystem::create_directories(slots, error);
  ASSERT_FALSE(error) << slots << ": " << error.message();
  give_slots(geteuid());
}

void
E2eTest::give_slots(uid_t uid)
{
  // Named through the store directory, which some tests take away.
  const std::string slots = stage_slot_dir(stage());
  std::error_code error;
  if (!std::filesystem::is_directory(slots, error))
    return;
  EXPECT_EQ(stage_give_slot_dir(slots, uid), "");
}

void
E2eTest::TearDown()
{
  stop_resident();
  service_.reset();
  bus_.reset();
}

void
E2eTest::start_service(const std::string &config)
{
  service_.reset();
  service_.emplace(*bus_, config);
}

namespace {

// What the program's process needs, whatever the request: the bus, a PATH, and for a
// sanitizer build the options the test run was given to report with.
std::map<std::string, std::string>
process_variables(const std::string &bus_address)
{
  std::map<std::string, std::string> env = {
      {"DBUS_SYSTEM_BUS_ADDRESS", bus_address},
      {"PATH", "/usr/bin:/bin"},
  };
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *value = getenv(name))
      env[name] = value;
  return env;
}

std::vector<std::string>
entries(const std::map<std::string, std::string> &env)
{
  std::vector<std::string> result;
  for (const auto &[key, value] : env)
    result.push_back(key + "=" + value);
  return result;
}

// The environment of a CGI request, and nothing of ours.
std::vector<std::string>
cgi_environment(const CgiRequest &request, const std::string &bus_address)
{
  std::map<std::string, std::string> env = process_variables(bus_address);
  for (const auto &[key, value] : request_variables(request))
    env[key] = value;
  return entries(env);
}

// GEO_TEST_VALGRIND=1 runs get.cgi under memcheck, unless it runs under an emulator.
bool
memcheck_requested()
{
  const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
  return g_strcmp0(g_getenv("GEO_TEST_VALGRIND"), "1") == 0 &&
         (emulator == nullptr || *emulator == '\0');
}

// valgrind hands its client argument zero exactly as valgrind was given the program, and
// looks a bare name up in PATH. So get.cgi is reached through links named like argument zero
// in a directory of our own: bare names in bin/, which goes first in PATH, and names with a
// path under root/ (their argument zero gains that prefix, but keeps its last component). A
// name ending in "/" (or empty) names no file: it runs as set.cgi, which selects the same
// mode.
std::string
memcheck_link_dir()
{
  static const struct LinkDir
  {
    std::string path = make_temp_dir("geo-memcheck");
    LinkDir()
    {
      chmod(path.c_str(), 0755); // get.cgi also runs as nobody
    }
    ~LinkDir()
    {
      remove_dir(path);
    }
  } dir;
  return dir.path;
}

ChildSpec
memcheck_child(const std::string &cgi, const std::string &arg0)
{
  const bool names_file = !arg0.empty() && arg0.back() != '/';
  const std::string name = names_file ? arg0 : "set.cgi";
  const bool bare = name.find('/') == std::string::npos;
  const char *place = bare ? "/bin/" : name[0] == '/' ? "/root" : "/root/";
  const std::string link = memcheck_link_dir() + place + name;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ignored);
  if (symlink(cgi.c_str(), link.c_str()) != 0 && errno != EEXIST)
    fail(errno_text("symlink " + link));
  g_autofree gchar *valgrind = g_find_program_in_path("valgrind");
  if (valgrind == nullptr)
    fail("GEO_TEST_VALGRIND=1 needs valgrind");
  ChildSpec child;
  child.path = valgrind;
  child.argv = {valgrind,
                "--error-exitcode=97",
                "--leak-check=full",
                "--errors-for-leak-kinds=definite",
                "--show-leak-kinds=definite",
                "--track-origins=yes",
                "-q"};
  child.argv.push_back(bare ? name : link);
  return child;
}

// With GEO_TEST_CGI_EMULATOR (e.g. "qemu-arm -L /usr/arm-linux-gnueabihf") the tested
// get.cgi runs under that emulator, which takes argument zero as qemu-user does: -0 ARG0
// PROGRAM.
ChildSpec
cgi_child(const std::string &arg0)
{
  ChildSpec child;
  const std::string cgi = staged_cgi_dir() + "/get.cgi";
  const char *emulator = g_getenv("GEO_TEST_CGI_EMULATOR");
  if (memcheck_requested())
    return memcheck_child(cgi, arg0);
  if (emulator == nullptr || *emulator == '\0') {
    child.path = cgi;
    child.argv = {arg0};
    return child;
  }
  g_auto(GStrv) words = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_shell_parse_argv(emulator, nullptr, &words, &error))
    fail(std::string("GEO_TEST_CGI_EMULATOR: ") + error->message);
  g_autofree gchar *path = g_find_program_in_path(words[0]);
  if (path == nullptr)
    fail(std::string("GEO_TEST_CGI_EMULATOR: no program ") + words[0]);
  child.path = path;
  child.argv.assign(words, words + g_strv_length(words));
  child.argv.insert(child.argv.end(), {"-0", arg0, cgi});
  return child;
}

// Feeds the request's body to `in` (in its pieces, if it has them) while draining `out`
// and `err`, all at once, so that neither side can block the other. `in` is closed after the
// body unless the request holds it. False when the deadline came first.
bool
exchange(Fd &in, const CgiRequest &request, Fd &out, Fd &err, CgiResult *result,
         Clock::time_point deadline)
{
  const std::string &body = request.body;
  size_t written = 0;
  bool feeding = !body.empty();
  Clock::time_point next_piece = Clock::now();
  if (!feeding && !request.hold_input)
    in.reset();
  else if (feeding)
    fcntl(in.get(), F_SETFL, O_NONBLOCK);
  while (feeding || out.get() >= 0 || err.get() >= 0) {
    int timeout = remaining_ms(deadline);
    if (timeout == 0)
      return false;
    const bool due = feeding && Clock::now() >= next_piece;
    if (feeding && !due)
      timeout = std::min(timeout, std::max(remaining_ms(next_piece), 1));
    struct pollfd fds[3] = {
        {due ? in.get() : -1, POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      fail(errno_text("poll"));
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      in.reset();
      feeding = false;
    } else if (fds[0].revents & POLLOUT) {
      const size_t left = body.size() - written;
      const size_t size = request.piece > 0 ? std::min(request.piece, left) : left;
      ssize_t n = ::write(in.get(), body.data() + written, size);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset(); // the child closed its input early (EPIPE): its business
        feeding = false;
      }
      if (n > 0) {
        written += static_cast<size_t>(n);
        next_piece = Clock::now() + request.pause;
      }
      if (written == body.size()) {
        feeding = false;
        if (!request.hold_input)
          in.reset();
      }
    }
    Fd *sources[2] = {&out, &err};
    std::string *sinks[2] = {&result->out, &result->err};
    for (int i = 0; i < 2; i++) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[65536];
      ssize_t n = ::read(sources[i]->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        sources[i]->reset();
      else
        sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  return true;
}

// Whatever a test expects, a document must also conform to the published schema.
void
check_document(const CgiResult &result)
{
  for (const std::string *header : {&kHeader, &kJsonHeader, &kGeoJsonHeader}) {
    if (result.out.compare(0, header->size(), *header) != 0)
      continue;
    std::string violations = schema_violations(result.out.substr(header->size()));
    if (!violations.empty())
      ADD_FAILURE() << "the document does not conform to its schema: " << violations;
  }
}

} // namespace

long
peak_kib(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return 0;
}

std::string
file_text(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::map<std::string, std::string>
request_variables(const CgiRequest &request)
{
  std::map<std::string, std::string> env = {{"GATEWAY_INTERFACE", "CGI/1.1"}};
  if (request.method)
    env["REQUEST_METHOD"] = *request.method;
  if (request.query)
    env["QUERY_STRING"] = *request.query;
  for (const auto &[key, value] : request.env)
    env[key] = value;
  return env;
}

std::string
front_name(const ::testing::TestParamInfo<Front> &info)
{
  return info.param == Front::kCgi ? "Cgi" : "Resident";
}

void
PrintTo(Front front, std::ostream *out)
{
  *out << (front == Front::kCgi ? "CGI" : "resident");
}

ResidentCgi::ResidentCgi(const std::string &bus_address, std::optional<uid_t> run_as,
                         const std::map<std::string, std::string> &extra_env,
                         std::optional<unsigned> open_files)
{
  struct passwd *user = nullptr;
  if (run_as) {
    user = getpwuid(*run_as);
    if (user == nullptr)
      fail("no user with uid " + std::to_string(*run_as));
  }
  dir_ = make_temp_dir("geo-resident");
  chmod(dir_.c_str(), 0755); // it may run as nobody
  socket_path_ = dir_ + "/fcgi.sock";
  Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path)
    fail("socket path too long: " + socket_path_);
  strcpy(address.sun_path, socket_path_.c_str());
  if (listening.get() < 0 ||
      bind(listening.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      listen(listening.get(), 64) != 0)
    fail(errno_text("listening socket " + socket_path_));
  Fd log(open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log.get() < 0)
    fail(errno_text(dir_ + "/log"));

  // Argument zero does not choose the mode of a request here: SCRIPT_NAME does.
  ChildSpec child = cgi_child("get.cgi");
  std::map<std::string, std::string> env = process_variables(bus_address);
  if (memcheck_requested())
    env["PATH"] = memcheck_link_dir() + "/bin:/usr/bin:/bin";
  env.insert(extra_env.begin(), extra_env.end());
  child.env = entries(env);
  child.stdin_fd = listening.get();
  child.stdout_fd = log.get();
  child.stderr_fd = log.get();
  child.user = user;
  child.open_files = open_files.value_or(0);
  pid_ = spawn(child);
}

ResidentCgi::~ResidentCgi()
{
  stop();
  remove_dir(dir_);
}

int
ResidentCgi::connect_client() const
{
  return fcgi_connect(socket_path_);
}

CgiResult
ResidentCgi::request(const CgiRequest &request)
{
  CgiResult result;
  std::map<std::string, std::string> params = request_variables(request);
  params.emplace("SCRIPT_NAME", request.arg0);
  const long peak_before = peak_kib(pid_);
  const Clock::time_point start = Clock::now();
  Fd connection(connect_client());
  if (connection.get() < 0) {
    ADD_FAILURE() << errno_text("connecting to the resident get.cgi") << "\n" << log();
    return result;
  }
  FcgiAnswer answer =
      fcgi_exchange(connection.get(), fcgi_request_head(params), request, start + kRunBound);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.out = answer.out;
  result.err = answer.err;
  result.maxrss_kib = peak_kib(pid_) - peak_before;
  if (answer.app_status)
    result.status = static_cast<int>(*answer.app_status);
  else
    ADD_FAILURE() << "the resident get.cgi gave no end of the request ("
                  << (answer.closed ? "it closed the connection" : "none within the bound")
                  << "); its log:\n"
                  << log();
  return result;
}

bool
ResidentCgi::running()
{
  return child_running(&pid_, &status_);
}

int
ResidentCgi::stop()
{
  end_child(&pid_, &status_, "the resident get.cgi");
  return status_;
}

std::string
ResidentCgi::log() const
{
  std::ifstream file(dir_ + "/log", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void
E2eTest::stop_resident()
{
  if (!resident_)
    return;
  // Memcheck (97) and a sanitizer (96) report at the end of the process.
  const int status = resident_->stop();
  EXPECT_EQ(status, 0) << "the resident get.cgi ended with status " << status
                       << " on SIGTERM; its log:\n"
                       << resident_->log();
  resident_.reset();
}

CgiResult
E2eTest::run_resident(const CgiRequest &request)
{
  // The user and the bus belong to the process: a request that needs others gets a
  // resident get.cgi of its own.
  auto bus = request.env.find("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string bus_address = bus != request.env.end() ? bus->second : bus_->address();
  if (resident_ && (resident_user_ != request.run_as || resident_bus_ != bus_address))
    stop_resident();
  if (!resident_) {
    give_slots(request.run_as.value_or(geteuid()));
    resident_.emplace(bus_address, request.run_as);
    resident_user_ = request.run_as;
    resident_bus_ = bus_address;
  }
  CgiRequest sent = request;
  sent.env.erase("DBUS_SYSTEM_BUS_ADDRESS");
  CgiResult result = resident_->request(sent);
  check_document(result);
  return result;
}

CgiResult
E2eTest::run(const CgiRequest &request)
{
  CgiResult result;
  if (!bus_) {
    ADD_FAILURE() << "run() needs the bus of SetUp()";
    return result;
  }
  if (front_ == Front::kResident)
    return run_resident(request);
  struct passwd *user = nullptr;
  if (request.run_as) {
    user = getpwuid(*request.run_as);
    if (user == nullptr) {
      ADD_FAILURE() << "no user with uid " << *request.run_as;
      return result;
    }
  }
  give_slots(request.run_as.value_or(geteuid()));
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  // Argument zero is the request's; the file executed is always the tested get.cgi.
  ChildSpec child = cgi_child(request.arg0);
  child.env = cgi_environment(request, bus_->address());
  if (memcheck_requested())
    std::replace(child.env->begin(), child.env->end(), std::string("PATH=/usr/bin:/bin"),
                 "PATH=" + memcheck_link_dir() + "/bin:/usr/bin:/bin");
  child.stdin_fd = in_read.get();
  child.stdout_fd = out_write.get();
  child.stderr_fd = err_write.get();
  child.user = user;
  const Clock::time_point start = Clock::now();
  pid_t pid = spawn(child);
  in_read.reset();
  out_write.reset();
  err_write.reset();

  Clock::time_point deadline = start + kRunBound;
  bool finished = exchange(in_write, request, out_read, err_read, &result, deadline);
  int wait_status = 0;
  struct rusage usage = {};
  finished = reap(pid, finished ? deadline : Clock::now(), &wait_status, &usage) && finished;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.maxrss_kib = usage.ru_maxrss;
  if (!finished)
    ADD_FAILURE() << child.path << " (argv: " << shell_words(child.argv) << ") did not end within "
                  << kRunBound.count() << " s and was killed";
  result.status = status_of(wait_status);
  // The status that memcheck (97) or a sanitizer (96, as the asan test preset sets it) ends
  // get.cgi with after a report, whatever the test itself looks at.
  if (result.status == 96 || result.status == 97)
    ADD_FAILURE() << "get.cgi (argv: " << shell_words(child.argv) << ") ended with status "
                  << result.status << ", a memory error report:\n"
                  << result.err;
  check_document(result);
  return result;
}

CgiResult
E2eTest::read(const std::string &query)
{
  CgiRequest request;
  request.arg0 = "get.cgi";
  request.method = "GET";
  request.query = query;
  return run(request);
}

CgiResult
E2eTest::write(const std::string &query)
{
  CgiRequest request;
  request.arg0 = "set.cgi";
  request.method = "GET";
  request.query = query;
  return run(request);
}

std::vector<std::string>
E2eTest::calls() const
{
  return service_ ? service_->calls() : std::vector<std::string>();
}

std::string
E2eTest::store_dir()
{
  return stage_store_dir(stage());
}

std::string
E2eTest::settings_path()
{
  return stage_settings_path(stage());
}

std::string
E2eTest::store_path()
{
  return stage_store_path(stage());
}

std::string
E2eTest::read_file(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void
E2eTest::write_file(const std::string &path, const std::string &content)
{
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  if (!file)
    ADD_FAILURE() << "cannot write " << path;
}

std::string
error_response(int code, const std::string &description)
{
  return kHeader + "<PositionResponse SchemaVersion=\"1.0\">\n<Error>\n<SetError>\n<ErrorCode>" +
         std::to_string(code) + "</ErrorCode>\n<ErrorDescription>" + description +
         "</ErrorDescription>\n</SetError>\n</Error>\n</PositionResponse>";
}

std::string
success_response()
{
  return kHeader + "<PositionResponse SchemaVersion=\"1.0\">\n<Success>\n<GeneralSuccess/>\n"
                   "</Success>\n</PositionResponse>";
}

std::string
json_error_response(int code, const std::string &description)
{
  return kJsonHeader + "{\"error\":{\"code\":" + std::to_string(code) + ",\"description\":\"" +
         description + "\"}}\n";
}

std::string
json_success_response()
{
  return kJsonHeader + "{\"success\":{}}\n";
}

std::string
json_read_response(const JsonRecord &record)
{
  return kJsonHeader + "{\"success\":{\"location\":{\"lat\":" + record.lat +
         ",\"lng\":" + record.lng + ",\"latText\":\"" + record.lat_text + "\",\"lngText\":\"" +
         record.lng_text + "\",\"notation\":\"" + record.notation +
         "\",\"heading\":" + record.heading + "},\"text\":\"" + record.text +
         "\",\"validPosition\":" + record.valid_pos + ",\"validHeading\":" + record.valid_heading +
         "}}\n";
}

std::string
geojson_read_response(const JsonRecord &record)
{
  const bool located = record.lat != "null" && record.lng != "null";
  return kGeoJsonHeader + "{\"type\":\"Feature\",\"geometry\":" +
         (located ? "{\"type\":\"Point\",\"coordinates\":[" + record.lng + "," + record.lat + "]}"
                  : "null") +
         ",\"properties\":{\"heading\":" + record.heading + ",\"text\":\"" + record.text +
         "\",\"validPosition\":" + record.valid_pos + ",\"validHeading\":" + record.valid_heading +
         ",\"notation\":\"" + record.notation + "\",\"latText\":\"" + record.lat_text +
         "\",\"lngText\":\"" + record.lng_text + "\"}}\n";
}

std::string
read_response(const std::string &lat, const std::string &lng, const std::string &heading,
              const std::string &text, const std::string &valid_pos,
              const std::string &valid_heading)
{
  return kHeader +
         "<PositionResponse SchemaVersion=\"1.0\">\n<Success>\n<GetSuccess>\n"
         "<Location>\n<Lat>" +
         lat + "</Lat>\n<Lng>" + lng + "</Lng>\n<Heading>" + heading +
         "</Heading>\n</Location>\n<Text>" + text + "</Text>\n<ValidPosition>" + valid_pos +
         "</ValidPosition>\n<ValidHeading>" + valid_heading +
         "</ValidHeading>\n</GetSuccess>\n</Success>\n</PositionResponse>";
}

} // namespace geo_test
