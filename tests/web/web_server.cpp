// SPDX-License-Identifier: MIT
#include "web_server.h"
#include "harness.h"
#include "stage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace geo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only catch a hang; no test relies on them.
constexpr std::chrono::seconds kStartBound{10};
constexpr std::chrono::seconds kStopBound{10};
// A free port may be taken by someone else before the server binds it: then another one.
constexpr int kPortTries = 5;

[[noreturn]] void
fail(const std::string &what)
{
  throw std::runtime_error(what);
}

std::string
read_text(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    fail("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void
write_text(const std::string &path, const std::string &text)
{
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file)
    fail("cannot write " + path);
}

// A loopback port that nobody listens on at this moment.
int
free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail(std::string("socket: ") + strerror(errno));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  close(fd);
  if (!ok)
    fail(std::string("no free port: ") + strerror(errno));
  return ntohs(address.sin_port);
}

bool
accepts(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Whether the socket listening on 127.0.0.1:`port` (or on every address) is one that process
// `pid` holds. A port found free may be taken by another test's server before ours binds it:
// that one accepts too, and a test would talk to it, on another bus, for as long as that
// other test runs, while ours gives up binding.
bool
listens_here(pid_t pid, int port)
{
  char local[16], any[16];
  snprintf(local, sizeof local, "0100007F:%04X", port);
  snprintf(any, sizeof any, "00000000:%04X", port);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && (address == local || address == any))
      inodes.push_back("socket:[" + inode + "]");
  }
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end())
      return true;
  }
  return false;
}

// How a settings line of a config in web/ begins: lighttpd's "var.NAME = ", Apache's
// "Define NAME ".
std::string
lighttpd_setting(const std::string &name)
{
  return "var." + name + " = ";
}

std::string
apache_setting(const std::string &name)
{
  return "Define " + name + " ";
}

// The config file `name` of web/ with each of its settings lines ("var.NAME = ..." by
// default) given a new value; every setting named must be there exactly once, so that the
// tested file cannot drift from the one the tests mean.
std::string
with_settings(const std::string &config_name, const std::map<std::string, std::string> &settings,
              std::string (*setting_line)(const std::string &) = lighttpd_setting)
{
  const std::string config = read_text(GEO_WEB_DIR "/" + config_name);
  std::map<std::string, int> seen;
  std::istringstream lines(config);
  std::string line, result;
  while (std::getline(lines, line)) {
    for (const auto &[name, value] : settings) {
      const std::string prefix = setting_line(name);
      if (line.compare(0, prefix.size(), prefix) == 0) {
        line = prefix + value;
        seen[name]++;
      }
    }
    result += line + "\n";
  }
  for (const auto &[setting, value] : settings)
    if (seen[setting] != 1)
      fail("web/" + config_name + " has " + std::to_string(seen[setting]) + " lines " +
           setting_line(setting) + "..., not one");
  return result;
}

// Paths of ours hold no quotation mark or backslash.
std::string
config_string(const std::string &text)
{
  return "\"" + text + "\"";
}

// A line of htdigest's file: user, realm and the MD5 of "user:realm:password".
std::string
htdigest_line(const Credentials &user, const std::string &realm)
{
  const std::string secret = user.user + ":" + realm + ":" + user.password;
  gchar *hash = g_compute_checksum_for_string(G_CHECKSUM_MD5, secret.c_str(), -1);
  std::string line = user.user + ":" + realm + ":" + hash + "\n";
  g_free(hash);
  return line;
}

// The password as `openssl passwd -6` makes it from what is typed (SHA-512 crypt).
std::string
crypt_sha512(const std::string &password)
{
  const gchar *argv[] = {
      "/bin/sh",   "-c",   "printf %s \"$1\" | \"$2\" passwd -6 -stdin", "sh", password.c_str(),
      GEO_OPENSSL, nullptr};
  gchar *out = nullptr;
  gint wait_status = 0;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT,
                              nullptr, nullptr, &out, nullptr, &wait_status, nullptr);
  std::string hash = out != nullptr ? out : "";
  g_free(out);
  if (!ran || !g_spawn_check_wait_status(wait_status, nullptr) || hash.empty())
    fail("openssl passwd failed");
  if (hash.back() == '\n')
    hash.pop_back();
  return hash;
}

// A self-signed certificate for 127.0.0.1 and its key, made as docs/install/lighttpd.md makes one
// on the device.
void
make_certificate(const std::string &certificate, const std::string &key)
{
  const gchar *argv[] = {GEO_OPENSSL,
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-days",
                         "2",
                         "-subj",
                         "/CN=127.0.0.1",
                         "-addext",
                         "subjectAltName=IP:127.0.0.1",
                         "-keyout",
                         key.c_str(),
                         "-out",
                         certificate.c_str(),
                         nullptr};
  gchar *err = nullptr;
  gint wait_status = 0;
  gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                   nullptr, nullptr, nullptr, &err, &wait_status, nullptr);
  std::string messages = err != nullptr ? err : "";
  g_free(err);
  if (!ran || !g_spawn_check_wait_status(wait_status, nullptr))
    fail("openssl req failed: " + messages);
}

pid_t
spawn(std::vector<std::string> argv, std::vector<std::string> env, int log_fd)
{
  std::vector<char *> args, envp;
  for (std::string &word : argv)
    args.push_back(word.data());
  args.push_back(nullptr);
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0)
    fail(std::string("/dev/null: ") + strerror(errno));

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // A test binary that crashes leaves no server behind.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
        dup2(log_fd, STDERR_FILENO) < 0)
      _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  return pid;
}

// Reaps `pid` when it has ended; true then.
bool
ended(pid_t pid)
{
  int wait_status = 0;
  return waitpid(pid, &wait_status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL once the bound is over.
void
stop_process(pid_t pid)
{
  kill(pid, SIGTERM);
  Clock::time_point deadline = Clock::now() + kStopBound;
  bool gone = false;
  while (!(gone = ended(pid)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The config file `name` of web/ (nginx's syntax) with each directive named given new
// arguments; every directive named must be on exactly one line, as with with_settings.
std::string
with_directives(const std::string &config_name,
                const std::map<std::string, std::string> &directives)
{
  const std::string config = read_text(GEO_WEB_DIR "/" + config_name);
  std::map<std::string, int> seen;
  std::istringstream lines(config);
  std::string line, result;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    for (const auto &[name, arguments] : directives) {
      if (start != std::string::npos && line.compare(start, name.size() + 1, name + " ") == 0) {
        line = line.substr(0, start) + name + " " + arguments + ";";
        seen[name]++;
      }
    }
    result += line + "\n";
  }
  for (const auto &[name, arguments] : directives)
    if (seen[name] != 1)
      fail("web/" + config_name + " has " + std::to_string(seen[name]) + " lines " + name +
           " ..., not one");
  return result;
}

// The children of `parent` that run `program`.
std::vector<pid_t>
children_running(pid_t parent, const std::string &program)
{
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::canonical(program, error);
  std::vector<pid_t> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    // pid (comm) state ppid ...: comm may hold spaces, the last ')' ends it.
    const size_t close = stat_line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat_line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    std::error_code exe_error;
    if (ppid == parent && std::filesystem::read_symlink(entry.path() / "exe", exe_error) == wanted)
      found.push_back(std::stoi(name));
  }
  return found;
}

} // namespace

std::pair<std::string, std::string>
server_user()
{
  const passwd *user = getuid() == 0 ? getpwnam("www-data") : getpwuid(getuid());
  if (user == nullptr)
    fail(getuid() == 0 ? "no user www-data" : "the current user has no name");
  const group *group = getgrgid(user->pw_gid);
  if (group == nullptr)
    fail(std::string("no group for the user ") + user->pw_name);
  return {user->pw_name, group->gr_name};
}

const char *
server_name(ServerKind kind)
{
  switch (kind) {
  case ServerKind::kLighttpd:
    return "lighttpd";
  case ServerKind::kBusybox:
    return "busybox";
  case ServerKind::kLighttpdFastcgi:
    return "lighttpd_fastcgi";
  case ServerKind::kNginx:
    return "nginx";
  case ServerKind::kApache:
    return "apache";
  case ServerKind::kApacheFastcgi:
    return "apache_fastcgi";
  }
  return "unknown";
}

void
PrintTo(ServerKind kind, std::ostream *os)
{
  *os << server_name(kind);
}

WebServer::WebServer(ServerKind kind, const std::string &bus_address,
                     const WebServerOptions &options)
    : kind_(kind), bus_address_(bus_address), options_(options)
{
  std::string pattern = "/tmp/geo-web-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    fail(std::string("mkdtemp: ") + strerror(errno));
  dir_ = pattern;
  // The server's own user reaches the document root.
  chmod(dir_.c_str(), 0755);
  std::error_code error;
  // The stream slots are the user's that the server runs get.cgi as, as installed.
  const std::string slots = stage_slot_dir(stage());
  if (std::filesystem::is_directory(slots, error)) {
    const passwd *user = getpwnam(server_user().first.c_str());
    const std::string failure =
        user != nullptr ? stage_give_slot_dir(slots, user->pw_uid) : "no server user";
    if (!failure.empty())
      fail(slots + ": " + failure);
  }
  // The document root; busybox runs what is in its cgi-bin, here the tested programs.
  std::filesystem::create_directory(dir_ + "/www", error);
  if (!error)
    std::filesystem::create_directory_symlink(staged_cgi_dir(), dir_ + "/www/cgi-bin", error);
  // The device's page, all its files, for the tests of what the server sends with them: a
  // copy, which the server's user reaches wherever the checkout is.
  if (!error)
    std::filesystem::copy(GEO_WEB_DIR "/www", dir_ + "/www", error);
  if (error) {
    std::filesystem::remove_all(dir_, error);
    fail(dir_ + ": " + error.message());
  }
  try {
    for (int i = 0; i < kPortTries; i++)
      if (start(i == 0 && options_.first_port != 0 ? options_.first_port : free_port()))
        return;
  } catch (...) {
    std::filesystem::remove_all(dir_, error);
    throw;
  }
  std::string messages = log();
  std::filesystem::remove_all(dir_, error);
  fail(std::string(server_name(kind_)) + " did not start; its messages:\n" + messages);
}

WebServer::~WebServer()
{
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + kStopBound;
    bool gone = false;
    while (!(gone = ended(pid_)) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (resident_pid_ > 0)
    stop_process(resident_pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string
WebServer::url(const std::string &path) const
{
  return (options_.https ? "https" : "http") + std::string("://127.0.0.1:") +
         std::to_string(port_) + path;
}

std::string
WebServer::certificate() const
{
  return dir_ + "/certificate.pem";
}

void
WebServer::move_clock(std::chrono::seconds offset) const
{
  // libfaketime reads the file at each call for the time (FAKETIME_NO_CACHE).
  write_text(dir_ + "/clock", "+" + std::to_string(offset.count()) + "\n");
}

std::string
WebServer::log() const
{
  std::ostringstream text;
  // nginx writes its error log, where the FastCGI error stream goes, to a file of its own.
  for (const char *name : {"/server.log", "/nginx-error.log"}) {
    std::ifstream file(dir_ + name, std::ios::binary);
    text << std::string(std::istreambuf_iterator<char>(file), {});
  }
  return text.str();
}

std::string
WebServer::resident_log() const
{
  std::ifstream file(dir_ + "/resident.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool
WebServer::start(int port)
{
  std::vector<std::string> argv;
  // Nothing of ours reaches a server but what it is started with here.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const auto [user, group] = server_user();
  if (kind_ == ServerKind::kLighttpd || kind_ == ServerKind::kLighttpdFastcgi) {
    // The bus address reaches the CGI programs through the config alone.
    argv = {GEO_LIGHTTPD, "-D", "-f", lighttpd_config(port)};
    if (options_.movable_clock) {
      // Only the wall clock, which dates a digest nonce; lighttpd's timeouts keep real time.
      // Loaded by the dynamic loader's --preload: lighttpd passes LD_PRELOAD on to its CGI
      // programs, which are to run on the real clock, and unhindered.
      move_clock(std::chrono::seconds(0));
      argv.insert(argv.begin(), {GEO_LIGHTTPD_LOADER, "--preload", GEO_FAKETIME_LIBRARY});
      env.insert(env.end(), {"FAKETIME_TIMESTAMP_FILE=" + dir_ + "/clock", "FAKETIME_NO_CACHE=1",
                             "DONT_FAKE_MONOTONIC=1"});
    }
  } else if (kind_ == ServerKind::kNginx) {
    if (resident_pid_ < 0)
      start_resident();
    // -e: the error log before the config names its own.
    argv = {GEO_NGINX, "-e",         dir_ + "/nginx-error.log", "-c", nginx_config(port),
            "-g",      "daemon off;"};
  } else if (kind_ == ServerKind::kApache || kind_ == ServerKind::kApacheFastcgi) {
    if (kind_ == ServerKind::kApacheFastcgi && resident_pid_ < 0)
      start_resident();
    // In the foreground, its children and mod_cgid's daemon as the config's user; the bus
    // address reaches the CGI programs through the config alone.
    argv = {GEO_APACHE, "-DFOREGROUND", "-f", apache_config(port)};
  } else {
    argv = {GEO_BUSYBOX,
            "httpd",
            "-f",
            "-p",
            "127.0.0.1:" + std::to_string(port),
            "-h",
            dir_ + "/www",
            "-c",
            busybox_config()};
    // Only root may change user (busybox fails on setgroups otherwise): any other user is the
    // server's user already.
    if (getuid() == 0)
      argv.insert(argv.end(), {"-u", user + ":" + group});
    // busybox hands its own environment on to CGI programs.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_);
  }

  const std::string log_path = dir_ + "/server.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0)
    fail(log_path + ": " + strerror(errno));
  pid_t pid = spawn(argv, env, log_fd);
  close(log_fd);

  Clock::time_point deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    // A server that cannot bind its port (or use its config) ends at once.
    if (ended(pid))
      return false;
    if (accepts(port) && listens_here(pid, port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fail(std::string(server_name(kind_)) + " did not accept connections within " +
       std::to_string(kStartBound.count()) + " s; its messages:\n" + log());
}

std::vector<pid_t>
WebServer::resident_pids() const
{
  if (kind_ == ServerKind::kNginx || kind_ == ServerKind::kApacheFastcgi)
    return {resident_pid_};
  if (kind_ == ServerKind::kLighttpdFastcgi)
    return children_running(pid_, staged_cgi_dir() + "/get.cgi");
  return {};
}

std::vector<std::string>
WebServer::resident_sockets() const
{
  if (kind_ == ServerKind::kNginx || kind_ == ServerKind::kApacheFastcgi)
    return {dir_ + "/geolocation-cgi.sock"};
  std::vector<std::string> sockets;
  if (kind_ == ServerKind::kLighttpdFastcgi)
    for (size_t i = 0; i < resident_pids().size(); i++)
      sockets.push_back(dir_ + "/run/geolocation-cgi.socket-" + std::to_string(i));
  return sockets;
}

// get.cgi resident for nginx and Apache, started by spawn-fcgi as docs/install/resident.md shows:
// the socket for the server's user, the program as that user; or, with options.socket_activation,
// by systemd-socket-activate as systemd starts it, when the first connection comes (the socket for
// anyone). Returns once the socket accepts connections.
void
WebServer::start_resident()
{
  const auto [user, group] = server_user();
  const std::string socket_path = dir_ + "/geolocation-cgi.sock";
  std::vector<std::string> argv = {GEO_SPAWN_FCGI, "-n", "-s", socket_path, "-M", "0660"};
  if (getuid() == 0)
    argv.insert(argv.end(), {"-u", user, "-g", group, "-U", user, "-G", group});
  if (options_.socket_activation)
    argv = {GEO_SOCKET_ACTIVATE, "-l", socket_path, "-E",
            "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_};
  argv.insert(argv.end(), {"--", staged_cgi_dir() + "/get.cgi"});
  const std::string log_path = dir_ + "/resident.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0)
    fail(log_path + ": " + strerror(errno));
  // spawn-fcgi hands its environment on to the program.
  pid_t pid =
      spawn(argv, {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_}, log_fd);
  close(log_fd);

  Clock::time_point deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    if (ended(pid))
      fail("spawn-fcgi ended; its messages:\n" + read_text(log_path));
    struct stat info = {};
    if (stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      if (options_.socket_activation && chmod(socket_path.c_str(), 0666) != 0)
        fail(socket_path + ": " + strerror(errno));
      resident_pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop_process(pid);
  fail("spawn-fcgi made no socket within " + std::to_string(kStartBound.count()) + " s");
}

// The config nginx is to run: web/nginx.conf with this server's address, paths and user,
// the page of web/www as its document root, and its temporary files here rather than in
// /var/lib/nginx.
std::string
WebServer::nginx_config(int port) const
{
  if (!options_.hosts.empty() || options_.set_cgi_user)
    fail("nginx has no hosts or authentication options here");
  const auto [user, group] = server_user();
  std::string config = with_directives(
      "nginx.conf", {
                        {"user", user + " " + group},
                        {"pid", dir_ + "/nginx.pid"},
                        {"error_log", dir_ + "/nginx-error.log"},
                        {"access_log", dir_ + "/access.log"},
                        {"listen", "127.0.0.1:" + std::to_string(port) + " default_server"},
                        {"root", dir_ + "/www"},
                    });
  // The upstream's server line, which with_directives cannot tell from the server block.
  const std::string shipped_socket = "unix:/run/geolocation-cgi.sock;";
  const size_t socket = config.find(shipped_socket);
  if (socket == std::string::npos || config.find(shipped_socket, socket + 1) != std::string::npos)
    fail("web/nginx.conf names its socket not once");
  config.replace(socket, shipped_socket.size(), "unix:" + dir_ + "/geolocation-cgi.sock;");
  std::string temporary;
  for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    temporary += std::string("  ") + kind + "_temp_path " + dir_ + "/" + kind + ";\n";
  const size_t http = config.find("\nhttp {\n");
  if (http == std::string::npos)
    fail("web/nginx.conf has no line \"http {\"");
  config.insert(http + 8, temporary);
  const std::string config_path = dir_ + "/nginx.conf";
  write_text(config_path, config);
  return config_path;
}

// Writes the configs that lighttpd is to run; the path of the one to start it with.
std::string
WebServer::lighttpd_config(int port) const
{
  const auto [user, group] = server_user();
  std::map<std::string, std::string> settings = {
      {"geo_bind", config_string("127.0.0.1")},
      {"geo_port", std::to_string(port)},
      {"geo_document_root", config_string(dir_ + "/www")},
      {"geo_cgi_bin", config_string(staged_cgi_dir() + "/")},
      {"geo_system_bus", config_string(bus_address_)},
      {"geo_hosts", config_string(options_.hosts)},
      {"geo_user", config_string(user)},
      {"geo_group", config_string(group)},
  };
  if (options_.read_idle > 0)
    settings["geo_read_idle"] = std::to_string(options_.read_idle);
  if (options_.keep_alive_idle > 0)
    settings["geo_keep_alive_idle"] = std::to_string(options_.keep_alive_idle);
  if (options_.max_connections > 0)
    settings["geo_max_connections"] = std::to_string(options_.max_connections);
  const std::string config_path = dir_ + "/lighttpd.conf";
  write_text(config_path, with_settings("lighttpd.conf", settings));
  if (kind_ == ServerKind::kLighttpdFastcgi) {
    if (options_.set_cgi_user)
      fail("lighttpd's FastCGI config has no authentication option here");
    // lighttpd makes the processes' sockets as its own user.
    const std::string run_dir = dir_ + "/run";
    const passwd *owner = getpwnam(user.c_str());
    if (mkdir(run_dir.c_str(), 0755) != 0 || owner == nullptr ||
        chown(run_dir.c_str(), owner->pw_uid, owner->pw_gid) != 0)
      fail("cannot make " + run_dir + " for " + user);
    std::map<std::string, std::string> fastcgi = {
        {"geo_fastcgi_socket", config_string(run_dir + "/geolocation-cgi.socket")}};
    if (options_.fastcgi_procs > 0)
      fastcgi["geo_fastcgi_procs"] = std::to_string(options_.fastcgi_procs);
    // lighttpd-fastcgi.conf includes lighttpd.conf from its own directory.
    const std::string fastcgi_path = dir_ + "/lighttpd-fastcgi.conf";
    write_text(fastcgi_path, with_settings("lighttpd-fastcgi.conf", fastcgi));
    return fastcgi_path;
  }
  if (!options_.set_cgi_user) {
    if (options_.https)
      fail("web/lighttpd-https.conf includes the authentication: give set_cgi_user");
    return config_path;
  }

  // lighttpd-auth.conf includes lighttpd.conf from its own directory.
  const std::string users_path = dir_ + "/geolocation.htdigest";
  write_text(users_path, htdigest_line(*options_.set_cgi_user, "geolocation"));
  const std::string auth_path = dir_ + "/lighttpd-auth.conf";
  write_text(auth_path,
             with_settings("lighttpd-auth.conf", {{"geo_auth_users", config_string(users_path)}}));
  if (!options_.https)
    return auth_path;

  // lighttpd-https.conf includes lighttpd-auth.conf, and serves HTTPS alone, at `port`.
  const std::string key_path = dir_ + "/key.pem";
  make_certificate(certificate(), key_path);
  const std::string https_path = dir_ + "/lighttpd-https.conf";
  write_text(https_path, with_settings("lighttpd-https.conf",
                                       {{"geo_https_port", std::to_string(port)},
                                        {"geo_certificate", config_string(certificate())},
                                        {"geo_private_key", config_string(key_path)}}));
  return https_path;
}

// The config that busybox is to run, the example's, with the line that docs/install/busybox.md adds
// for authentication.
std::string
WebServer::busybox_config() const
{
  const std::string config_path = dir_ + "/busybox-httpd.conf";
  std::string config = read_text(GEO_WEB_DIR "/busybox-httpd.conf");
  if (options_.set_cgi_user)
    config += "/cgi-bin/set.cgi:" + options_.set_cgi_user->user + ":" +
              crypt_sha512(options_.set_cgi_user->password) + "\n";
  write_text(config_path, config);
  return config_path;
}

// The modules that web/apache2.conf uses, which Debian's apache2 enables by default or after
// docs/install/apache.md's a2enmod, with Debian's MPM and its limit on slow requests.
constexpr const char *kApacheModules[] = {
    "mpm_event",  "reqtimeout",  "authz_core", "authz_user", "authn_core",
    "authn_file", "auth_digest", "alias",      "cgid",       "dir",
    "mime",       "env",         "headers",    "rewrite",
};

// Writes the configs that Apache is to run: web/apache2.conf with its settings, included by a
// server config of the test's own, which gives it what Debian's apache2.conf and ports.conf
// give a site file there (modules, Listen, User and Group, the files of the running server,
// the root directory closed); the path of the latter.
std::string
WebServer::apache_config(int port) const
{
  std::map<std::string, std::string> settings = {
      {"geo_port", std::to_string(port)},
      // The source tree's page, so that its files are served as on a device.
      {"geo_document_root", config_string(dir_ + "/www")},
      {"geo_cgi_bin", config_string(staged_cgi_dir() + "/")},
      {"geo_system_bus", config_string(bus_address_)},
  };
  if (!options_.apache_hosts.empty())
    settings["geo_hosts"] = config_string(options_.apache_hosts);
  const std::string site_path = dir_ + "/apache2.conf";
  write_text(site_path, with_settings("apache2.conf", settings, apache_setting));

  const auto [user, group] = server_user();
  std::ostringstream config;
  config << "ServerRoot " << config_string(dir_) << "\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "User " << user << "\nGroup " << group << "\n"
         << "PidFile " << config_string(dir_ + "/apache2.pid") << "\n"
         << "DefaultRuntimeDir " << config_string(dir_) << "\n"
         << "Mutex file:" << dir_ << " default\n";
  // Beside what the server writes before it opens its log: messages of a failed start.
  config << "ErrorLog " << config_string(dir_ + "/server.log") << "\nLogLevel warn\n";
  for (const char *module : kApacheModules)
    config << "LoadModule " << module << "_module " GEO_APACHE_MODULE_DIR "/mod_" << module
           << ".so\n";
  if (kind_ == ServerKind::kApacheFastcgi)
    for (const char *module : {"proxy", "proxy_fcgi"})
      config << "LoadModule " << module << "_module " GEO_APACHE_MODULE_DIR "/mod_" << module
             << ".so\n";
  config << "TypesConfig /etc/mime.types\n"
         << "ScriptSock " << config_string(dir_ + "/cgisock") << "\n"
         << "<Directory />\n  Options FollowSymLinks\n  AllowOverride None\n"
         << "  Require all denied\n</Directory>\n";
  if (options_.set_cgi_user) {
    // What uncommenting the file's own line does.
    const std::string users_path = dir_ + "/geolocation.htdigest";
    write_text(users_path, htdigest_line(*options_.set_cgi_user, "geolocation"));
    config << "Define geo_auth_users " << config_string(users_path) << "\n";
  }
  if (kind_ == ServerKind::kApacheFastcgi) {
    // Before the site, as Debian's apache2.conf includes conf-enabled before sites-enabled.
    const std::string fastcgi_path = dir_ + "/apache2-fastcgi.conf";
    write_text(fastcgi_path, with_settings("apache2-fastcgi.conf",
                                           {{"geo_fastcgi_socket", dir_ + "/geolocation-cgi.sock"}},
                                           apache_setting));
    config << "Include " << config_string(fastcgi_path) << "\n";
  }
  config << "Include " << config_string(site_path) << "\n";
  const std::string config_path = dir_ + "/httpd.conf";
  write_text(config_path, config.str());
  return config_path;
}

} // namespace geo_test
