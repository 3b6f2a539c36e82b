// SPDX-License-Identifier: MIT
#include "stage.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#ifndef GEO_TEST_STORE_PATH
#error "GEO_TEST_STORE_PATH is the test variant's store path; the build sets it"
#endif
#if !defined(GEO_TEST_SETTINGS_PATH) || !defined(GEO_TEST_SLOT_DIR)
#error "GEO_TEST_SETTINGS_PATH and GEO_TEST_SLOT_DIR are the test variant's; the build sets them"
#endif

namespace geo_test {

namespace {

// Every other path is made by cutting this suffix off the padded store path, so the padded path
// must end in exactly these bytes.
constexpr std::string_view kStoreFile = "/isoformat.conf";
// Beside the store directory, named through it ("STORE/../"), so that each stage has its own.
constexpr std::string_view kSettingsFile = "/../geolocation-cgi.conf";
constexpr std::string_view kSlotDir = "/../slots";

// Reads errno as the failed call left it, so use it before any other call that may set errno.
std::string
errno_text(const std::string &what)
{
  return what + ": " + strerror(errno);
}

} // namespace

std::string
stage_cgi_dir(const std::string &dir)
{
  return dir + "/cgi";
}

std::string
stage_store_dir(const std::string &dir)
{
  return dir + "/store";
}

// The store directory padded with "/" (which a path may repeat): a path of the build's length
// keeps every other byte of the program.
std::string
stage_store_path(const std::string &dir)
{
  const std::string_view compiled = GEO_TEST_STORE_PATH;
  const std::string store_dir = stage_store_dir(dir);
  // The bytes left for the directory. With a compiled path of 40 bytes and the 15 of kStoreFile,
  // room is 25: a store directory of 20 bytes gets 5 slashes, and the result is 40 bytes again.
  // The compiled path must be no shorter than kStoreFile, because the subtraction is unsigned.
  const size_t room = compiled.size() - kStoreFile.size();
  // Padding can lengthen a path but not shorten it; the empty string is the failure that the
  // callers test for.
  if (store_dir.size() > room)
    return "";
  return store_dir + std::string(room - store_dir.size(), '/') + std::string(kStoreFile);
}

// The settings file and the stream slots' directory, beside the store directory: named from
// it, so that they are changed with it.
std::string
stage_settings_path(const std::string &dir)
{
  // Built on the padded path, so its length is fixed too: with a room of 25 bytes it is 25 + 24 =
  // 49. The build's settings path must have that same length, or stage_replace refuses the
  // program. Since the path goes through "STORE/..", it resolves only while the store directory
  // exists.
  const std::string store_path = stage_store_path(dir);
  return store_path.empty() ? ""
                            : store_path.substr(0, store_path.size() - kStoreFile.size()) +
                                  std::string(kSettingsFile);
}

std::string
stage_slot_dir(const std::string &dir)
{
  const std::string store_path = stage_store_path(dir);
  return store_path.empty()
             ? ""
             : store_path.substr(0, store_path.size() - kStoreFile.size()) + std::string(kSlotDir);
}

namespace {

// Replaces the program's one string `compiled` (with its NUL) by `staged`, of its length.
std::string
stage_replace(std::string &program, const std::string &cgi, const char *compiled_path,
              const std::string &staged)
{
  // The NUL keeps a longer string that merely begins with this path from matching.
  const std::string compiled(compiled_path, strlen(compiled_path) + 1);
  const size_t at = program.find(compiled);
  // The second search starts one byte after the first match. With two matches it would be unclear
  // which one the program uses, and a staged path of another length would shift all the bytes
  // behind it.
  if (at == std::string::npos || program.find(compiled, at + 1) != std::string::npos ||
      staged.size() + 1 != compiled.size())
    return cgi + ": holds the path " + compiled_path +
           " not exactly once; is it this build's test variant?";
  // The count leaves out the NUL, which stays in place as the end of the staged path.
  program.replace(at, staged.size(), staged);
  return "";
}

} // namespace

std::string
stage_cgi(const std::string &cgi, const std::string &dir)
{
  // Worked out before anything is read or made, so a directory name that is too long leaves `dir`
  // untouched.
  const std::string store_path = stage_store_path(dir);
  if (store_path.empty())
    return stage_store_dir(dir) + ": longer than the test variant has room for (" +
           std::to_string(sizeof GEO_TEST_STORE_PATH - 1 - kStoreFile.size()) +
           " bytes); stage it under a shorter directory";
  std::ifstream in(cgi, std::ios::binary);
  std::string program(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof())
    return cgi + ": cannot be read";
  // Each path with its terminating NUL: exactly one string of the program, or this is no test
  // variant of this build.
  const std::string compiled(GEO_TEST_STORE_PATH, sizeof GEO_TEST_STORE_PATH);
  // All three paths are replaced in memory before the first mkdir, so a program that does not fit
  // leaves no half-made stage.
  const size_t at = program.find(compiled);
  if (at == std::string::npos || program.find(compiled, at + 1) != std::string::npos)
    return cgi + ": holds the store path " GEO_TEST_STORE_PATH
                 " not exactly once; is it this build's test variant?";
  program.replace(at, store_path.size(), store_path);
  // The first element spells out the pair type because the list's type is deduced from it; the
  // second is converted to it.
  for (const auto &[compiled_path, staged] :
       {std::pair<const char *, std::string>{GEO_TEST_SETTINGS_PATH, stage_settings_path(dir)},
        {GEO_TEST_SLOT_DIR, stage_slot_dir(dir)}}) {
    const std::string failure = stage_replace(program, cgi, compiled_path, staged);
    if (!failure.empty())
      return failure;
  }

  const std::string cgi_dir = stage_cgi_dir(dir);
  const std::string store_dir = stage_store_dir(dir);
  // `dir` exists already and only gets its mode. The other two must be new: mkdir fails on an
  // existing one, so a directory can be staged only once. The chmod is needed because mkdir's 0700
  // shuts other users out, and unlike mkdir's mode it is not cut by the umask.
  for (const std::string &path : {dir, cgi_dir, store_dir}) {
    if (path != dir && mkdir(path.c_str(), 0700) != 0)
      return errno_text("mkdir " + path);
    // The web servers' users enter, and get.cgi replaces its store file as one of them.
    if (chmod(path.c_str(), path == store_dir ? 0777 : 0755) != 0)
      return errno_text("chmod " + path);
  }
  const std::string get_cgi = cgi_dir + "/get.cgi";
  {
    // The flush brings out write errors such as a full disk. The block closes the file before
    // anyone runs it, as Linux refuses to execute a file that is open for writing.
    std::ofstream out(get_cgi, std::ios::binary);
    out << program;
    if (!out.flush())
      return get_cgi + ": cannot be written";
  }
  // A file made by ofstream has no execute permission.
  if (chmod(get_cgi.c_str(), 0755) != 0)
    return errno_text("chmod " + get_cgi);
  // As installed: set.cgi is the same file.
  if (link(get_cgi.c_str(), (cgi_dir + "/set.cgi").c_str()) != 0)
    return errno_text("link " + cgi_dir + "/set.cgi");
  return "";
}

std::string
stage_give_slot_dir(const std::string &slots, uid_t uid)
{
  const passwd *user = getpwuid(uid);
  // A uid without an account gets the group of the same number.
  const gid_t gid = user != nullptr ? user->pw_gid : static_cast<gid_t>(uid);
  std::error_code error;
  // If the directory cannot be opened, `error` is set and the loop runs zero times; the check
  // after it reports that. lchown changes a symbolic link itself, not the file it points to.
  for (const auto &entry : std::filesystem::directory_iterator(slots, error))
    if (lchown(entry.path().c_str(), uid, gid) != 0)
      return errno_text("chown " + entry.path().string());
  if (error)
    return slots + ": " + error.message();
  if (chown(slots.c_str(), uid, gid) != 0)
    return errno_text("chown " + slots);
  if (chmod(slots.c_str(), 0700) != 0)
    return errno_text("chmod " + slots);
  return "";
}

std::string
stage_reachable(const std::string &dir)
{
  // Only root can switch to the other users, so there is nothing to try here.
  if (geteuid() != 0)
    return "";
  const std::string cgi = stage_cgi_dir(dir) + "/get.cgi";
  const std::string store = stage_store_dir(dir);
  for (const char *name : {"nobody", "www-data"}) {
    const passwd *user = getpwnam(name);
    if (user == nullptr)
      return std::string("the tests run programs as the user ") + name +
             ", which this machine lacks: add it (adduser --system " + name + ")";
    // The check runs in a child because giving up root cannot be undone, and the parent needs it
    // for the next user.
    const pid_t pid = fork();
    if (pid < 0)
      return errno_text("fork");
    if (pid == 0) {
      // The order matters: once setuid has dropped root, the process may no longer change its
      // groups. Clearing the supplementary groups keeps root's own from granting access the user
      // lacks. access() judges by the real user, which setuid changes as well when root calls it.
      // Creating files in the store directory takes both write and search permission.
      const bool reached = setgroups(0, nullptr) == 0 && setgid(user->pw_gid) == 0 &&
                           setuid(user->pw_uid) == 0 && access(cgi.c_str(), X_OK) == 0 &&
                           access(store.c_str(), W_OK | X_OK) == 0;
      // _exit skips the parent's exit handlers and does not write out its copied stdio buffers a
      // second time.
      _exit(reached ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
      return errno_text("waitpid");
    // A child killed by a signal counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::string("the user ") + name + " cannot run " + cgi + " or write " + store +
             ": every directory above them must let every user in, and their file system "
             "must not be mounted noexec";
  }
  return "";
}

} // namespace geo_test
