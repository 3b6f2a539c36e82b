// SPDX-License-Identifier: MIT
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace geo_bench {

namespace {

// Runs programs through posix_spawn and measures them, and supplies the temporary directories,
// file helpers and /proc readings that go with that. run() collects a child's two output streams
// to their ends, then reaps it for its status and resource usage. The server starters return a pid
// at once, and the caller must later hand it to stop_server(), which signals and reaps it. The
// pipes and /dev/null are opened close-on-exec, so a child keeps only the copies that spawn() puts
// on descriptors 0, 1 and 2.
[[noreturn]] void
fail_errno(const std::string &what)
{
  throw std::runtime_error(what + ": " + strerror(errno));
}

// The result borrows the strings' storage, so they must stay alive and unchanged until the spawn
// call is over.
std::vector<char *>
pointers(const std::vector<std::string> &strings)
{
  std::vector<char *> result;
  for (const std::string &s : strings)
    result.push_back(const_cast<char *>(s.c_str()));
  // The exec family finds the end of argv and envp by this null pointer; an empty list gives an
  // array of it alone.
  result.push_back(nullptr);
  return result;
}

// Owns one descriptor, -1 meaning none. Copying is deleted because two owners would close the same
// number twice.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd()
  {
    reset();
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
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
  int fd_;
};

void
make_pipe(Fd &read_end, Fd &write_end)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    fail_errno("pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// vfork and exec (posix_spawn): the cheapest start there is, the same for every program.
pid_t
spawn(const Command &command, int stdin_fd, int stdout_fd, int stderr_fd)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these in order, so stdout_fd must not be 0 and stderr_fd neither 0 nor 1
  // unless the overwritten stream is meant.
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // The servers get the usual signal dispositions whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals both survive an exec. A server that inherited a blocked SIGTERM
  // would sit out stop_server()'s whole wait.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> argv = pointers(command.argv);
  std::vector<char *> envp = pointers(command.env);
  pid_t pid = -1;
  int rc = command.path.find('/') == std::string::npos
               ? posix_spawnp(&pid, command.path.c_str(), &actions, &attributes, argv.data(),
                              envp.data())
               : posix_spawn(&pid, command.path.c_str(), &actions, &attributes, argv.data(),
                             envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, where fail_errno() looks for
    // it.
    errno = rc;
    fail_errno("spawn " + command.path);
  }
  return pid;
}

int
open_null()
{
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    fail_errno("/dev/null");
  return fd;
}

// Reads both pipes to their ends, so that no output can stall the child.
void
drain(int out_fd, int err_fd, std::string *out, std::string *err)
{
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      fail_errno("poll");
    }
    for (int i = 0; i < 2; i++) {
      // A hangup is reported in revents though only POLLIN was asked for, hence the test against
      // 0; the read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // poll() skips entries with a negative descriptor, so the other stream goes on alone. The
        // caller still owns the real descriptor and closes it.
        fds[i].fd = -1;
        open_count--;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
}

int
status_of(int wait_status)
{
  // An exit with 3 gives 3; a death by SIGTERM gives -1.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

} // namespace

Run
run(const Command &command)
{
  Fd null_fd(open_null());
  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  Run result;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(command, null_fd.get(), out_write.get(), err_write.get());
  // Our copies of the write ends must go before drain(): while one is open, the pipes never report
  // their end and the loop would not finish.
  out_write.reset();
  err_write.reset();
  drain(out_read.get(), err_read.get(), &result.out, &result.err);
  int wait_status = 0;
  struct rusage usage = {};
  // Reaping comes after draining, since a child blocked on a full pipe would not exit. wait4 gives
  // the usage for this child rather than a sum over all children so far.
  while (wait4(pid, &wait_status, 0, &usage) < 0)
    if (errno != EINTR)
      fail_errno("wait4");
  auto end = std::chrono::steady_clock::now();

  result.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  result.maxrss_kib = usage.ru_maxrss;
  result.status = status_of(wait_status);
  return result;
}

pid_t
spawn_server(const Command &command, int stdout_fd, int stderr_fd)
{
  // Closed again on return; the child has its own duplicates by then.
  Fd null_fd(open_null());
  return spawn(command, null_fd.get(), stdout_fd >= 0 ? stdout_fd : null_fd.get(),
               stderr_fd >= 0 ? stderr_fd : null_fd.get());
}

pid_t
spawn_listening(const Command &command, int listen_fd, int stderr_fd)
{
  Fd null_fd(open_null());
  return spawn(command, listen_fd, null_fd.get(), stderr_fd >= 0 ? stderr_fd : null_fd.get());
}

int
stop_server(pid_t pid)
{
  kill(pid, SIGTERM);
  int wait_status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid)
      return status_of(wait_status);
    // An error such as ECHILD means there is nothing to wait for, so no SIGKILL is sent.
    if (done < 0 && errno != EINTR)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

TempDir::TempDir(const std::string &prefix)
{
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    fail_errno("mkdtemp " + pattern);
  // mkdtemp has replaced the X's in place, so the pattern now holds the real name.
  path_ = pattern;
}

TempDir::~TempDir()
{
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string
read_file(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void
write_file(const std::string &path, const std::string &content)
{
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Closing flushes the buffer, so that a late failure such as a full disk shows in the check
  // below.
  file.close();
  if (!file)
    throw std::runtime_error("cannot write " + path);
}

namespace {

void
sync_path(const std::string &path, int flags)
{
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    fail_errno("cannot open " + path);
  int synced = fsync(fd);
  close(fd);
  if (synced != 0)
    fail_errno("cannot sync " + path);
}

} // namespace

void
replace_file_durably(const std::string &path, const std::string &content)
{
  std::string temporary = path + ".reset";
  write_file(temporary, content);
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  sync_path(temporary, O_RDONLY);
  if (rename(temporary.c_str(), path.c_str()) != 0)
    fail_errno("cannot rename " + temporary);
  // Syncing the directory makes the rename itself durable. The path needs a directory part, as an
  // empty parent cannot be opened.
  sync_path(std::filesystem::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
}

long
own_peak_rss_kib()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  // A line such as "VmHWM: 5120 kB" gives 5120, since stol skips the blanks and stops at the unit;
  // with no such line the result is 0.
  return 0;
}

long
process_rss_kib(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  // Unlike the peak above, a missing value is an error here: the process may be gone or already a
  // zombie, which has no VmRSS line.
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

} // namespace geo_bench
