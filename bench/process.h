// SPDX-License-Identifier: MIT
#pragma once

// Starting the programs the benchmark measures and the servers it needs.

#include <string>
#include <sys/types.h>
#include <vector>

namespace geo_bench {

struct Command
{
  std::string path;              // the file executed (looked up in PATH when it has no '/')
  std::vector<std::string> argv; // argv[0] may name it otherwise
  std::vector<std::string> env;  // the whole environment, NAME=value
};

struct Run
{
  double wall_ms = 0;  // from just before the spawn to the return of wait4
  long maxrss_kib = 0; // wait4's ru_maxrss: the largest of the process and its children
  int status = -1;     // exit status; -1 when a signal ended it
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

// Runs the command to its end, with standard input from /dev/null, and gives what it did.
Run run(const Command &command);

// A process left running, for the servers; the caller ends it with stop_server(). An fd of -1
// stands for /dev/null.
pid_t spawn_server(const Command &command, int stdout_fd, int stderr_fd);
// The same with `listen_fd` as its standard input, as a FastCGI program is started.
pid_t spawn_listening(const Command &command, int listen_fd, int stderr_fd);
// SIGTERM, then SIGKILL after 10 s; its exit status, -1 after a signal.
int stop_server(pid_t pid);

// A fresh directory under /tmp, removed with its content when the object goes.
class TempDir {
public:
  explicit TempDir(const std::string &prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const
  {
    return path_;
  }

private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// Replaces the file whole through a temporary file and a rename, each synced to disk first,
// so that no write of it is still pending when the call returns.
void replace_file_durably(const std::string &path, const std::string &content);

// The process's own peak resident set (VmHWM), in KiB: a child started by vfork inherits it as
// the least ru_maxrss it can report.
long own_peak_rss_kib();
// The resident set (VmRSS) of a running process, in KiB.
long process_rss_kib(pid_t pid);

} // namespace geo_bench
