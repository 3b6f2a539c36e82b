// SPDX-License-Identifier: MIT
// The stream slots of a directory of our own, without a bus: the slots passed over, the cap
// per client address, and one choice at a time across processes.

#include "request/stream_slot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class StreamSlot : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_autofree gchar *dir = g_dir_make_tmp("geo-slots-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
  }
  void TearDown() override
  {
    for (int fd : held_)
      close(fd);
    g_autofree gchar *quoted = g_shell_quote(dir_.c_str());
    g_autofree gchar *command = g_strdup_printf("rm -rf %s", quoted);
    ASSERT_TRUE(g_spawn_command_line_sync(command, nullptr, nullptr, nullptr, nullptr));
  }
  // Takes a slot of `count` for `address`; the log's lines go to log_, the error's text to
  // error_. Kept until the test ends, unless given back with give_back().
  int take(guint count, guint per_address, const char *address)
  {
    g_autoptr(GString) log = g_string_new(nullptr);
    g_autoptr(GError) error = nullptr;
    int fd =
        geo_stream_slot_take(dir_.c_str(), count, per_address, address, lock_wait_, log, &error);
    log_ = log->str;
    error_ = error != nullptr ? error->message : "";
    if (fd >= 0)
      held_.push_back(fd);
    return fd;
  }
  void give_back(int fd)
  {
    std::erase(held_, fd);
    close(fd);
  }
  // An empty file of user `uid`'s, mode 0600.
  static void write_file_of(const std::string &path, uid_t uid)
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(fchown(fd, uid, uid), 0) << path;
    close(fd);
  }
  std::string slot(int i) const
  {
    return dir_ + "/slot-" + std::to_string(i);
  }

  std::string dir_;
  gint64 lock_wait_ = GEO_STREAM_SLOT_LOCK_WAIT;
  std::vector<int> held_;
  std::string log_;
  std::string error_;
};

// A slot that cannot be used as one is passed over for the next, and named once; when it was
// the only one, the directory cannot be used.
TEST_F(StreamSlot, ASlotThatCannotBeOpenedIsPassedOver)
{
  struct Case
  {
    const char *what;
    void (*make)(const std::string &path, const std::string &dir);
    const char *reason;
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string &path, const std::string &) { mkdir(path.c_str(), 0700); },
       "Is a directory"},
      {"a symbolic link",
       [](const std::string &path, const std::string &dir) {
         ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"a FIFO", [](const std::string &path, const std::string &) { mkfifo(path.c_str(), 0600); },
       "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make(slot(0), dir_);
    const std::string named = "(" + slot(0) + ": " + c.reason + ")";

    int fd = take(2, 2, "10.0.0.1");
    EXPECT_GE(fd, 0) << error_;
    EXPECT_EQ(log_,
              "get.cgi: 1 of 2 stream slots cannot be used and are passed over " + named + "\n");
    // It is slot-1 that is held: locked, it cannot be taken again.
    EXPECT_EQ(take(2, 2, "10.0.0.2"), -1);
    EXPECT_EQ(error_, "");

    EXPECT_EQ(take(1, 1, "10.0.0.1"), -1);
    EXPECT_EQ(error_, slot(0) + ": " + c.reason);
    EXPECT_EQ(access((dir_ + "/elsewhere").c_str(), F_OK), -1) << "no file made through a link";

    give_back(fd);
    remove(slot(0).c_str());
    remove(slot(1).c_str());
  }
}

TEST_F(StreamSlot, OneAddressTakesNoMoreThanItsShareAndAFreedSlotCountsDown)
{
  std::vector<int> first;
  for (int i = 0; i < 3; i++) {
    first.push_back(take(6, 3, "10.0.0.1"));
    ASSERT_GE(first.back(), 0) << i << ": " << error_;
  }
  EXPECT_EQ(log_, "");
  EXPECT_EQ(take(6, 3, "10.0.0.1"), -1);
  EXPECT_EQ(error_, "");
  EXPECT_EQ(log_, "get.cgi: stream refused: 3 streams open for \"10.0.0.1\" already "
                  "(max_streams_per_address)\n");
  // Another address has slots still, up to the cap of all: no more than its own share then.
  EXPECT_GE(take(6, 3, "10.0.0.11"), 0) << "an address the first one begins with";
  EXPECT_GE(take(6, 3, ""), 0) << "no address";
  EXPECT_GE(take(6, 3, "10.0.0.2"), 0);
  EXPECT_EQ(take(6, 3, "10.0.0.3"), -1);
  EXPECT_EQ(error_, "");
  EXPECT_EQ(log_, "") << "every slot taken is the cap of all, not one address's";

  // A slot given back no longer counts for its address, whatever its file still holds.
  give_back(first[1]);
  EXPECT_GE(take(6, 3, "10.0.0.1"), 0);
  EXPECT_EQ(take(6, 3, "10.0.0.1"), -1);
}

// Processes that choose at once never take more than an address's share between them: the
// counting and the taking are one step. Each child takes a slot, says whether it got one and
// holds it until the parent has heard from all.
TEST_F(StreamSlot, ProcessesChoosingAtOnceKeepToTheShare)
{
  constexpr int kChildren = 16;
  constexpr guint kShare = 3;
  int start[2], results[2], release[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      close(results[0]);
      close(release[1]);
      char byte;
      (void)!read(start[0], &byte, 1);
      g_autoptr(GString) log = g_string_new(nullptr);
      GError *error = nullptr;
      int fd = geo_stream_slot_take(dir_.c_str(), kChildren, kShare, "10.0.0.1",
                                    GEO_STREAM_SLOT_LOCK_WAIT, log, &error);
      const char got = error != nullptr ? 'e' : fd >= 0 ? 'y' : 'n';
      (void)!write(results[1], &got, 1);
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(results[1]);
  close(release[0]);
  // All of them at once, as the pipe closes.
  close(start[1]);
  std::string got;
  char byte;
  while (got.size() < kChildren && read(results[0], &byte, 1) == 1)
    got += byte;
  close(release[1]);
  for (pid_t pid : children)
    waitpid(pid, nullptr, 0);
  close(results[0]);
  EXPECT_EQ(got.size(), static_cast<size_t>(kChildren));
  EXPECT_EQ(std::count(got.begin(), got.end(), 'y'), static_cast<long>(kShare)) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), 'e'), 0) << got;
}

// The spellings of one host share its slots: the address as parsed, IPv6 by its /64.
TEST_F(StreamSlot, EverySpellingOfAHostCountsTowardOneShare)
{
  const char *one_host[] = {"127.0.0.1", "::ffff:127.0.0.1", "::FFFF:7f00:1"};
  for (const char *address : one_host)
    EXPECT_GE(take(8, 3, address), 0) << address;
  EXPECT_EQ(take(8, 3, "::ffff:127.0.0.1"), -1);
  EXPECT_EQ(log_, "get.cgi: stream refused: 3 streams open for \"::ffff:127.0.0.1\" "
                  "(127.0.0.1) already (max_streams_per_address)\n");
  EXPECT_GE(take(8, 3, "2001:db8::1"), 0);
  EXPECT_GE(take(8, 3, "2001:DB8:0:0::2%eth0"), 0);
  EXPECT_GE(take(8, 3, "2001:db8::ffff:1"), 0);
  EXPECT_EQ(take(8, 3, "2001:db8::8"), -1);
  EXPECT_EQ(log_, "get.cgi: stream refused: 3 streams open for \"2001:db8::8\" "
                  "(2001:db8::/64) already (max_streams_per_address)\n");
  EXPECT_GE(take(8, 3, "2001:db8:0:1::1"), 0) << "the next /64 is another host";
}

// A process that serves others tries the counting lock once; one that may wait gives up
// after the wait. The lock is held by this process on a descriptor of its own.
TEST_F(StreamSlot, TheLockHeldElsewhereIsTriedOnceOrWaitedFor)
{
  ASSERT_GE(take(2, 2, "10.0.0.1"), 0) << "makes the lock file";
  const int lock = open((dir_ + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  for (gint64 wait : {gint64{0}, gint64{G_USEC_PER_SEC / 10}}) {
    SCOPED_TRACE(wait);
    lock_wait_ = wait;
    EXPECT_EQ(take(2, 2, "10.0.0.1"), -1);
    EXPECT_EQ(error_, dir_ + ": locked by another process");
  }
  close(lock);
  EXPECT_GE(take(2, 2, "10.0.0.1"), 0) << error_;
}

// No other user can open the lock or a slot, whatever lets them enter the directory, and a
// directory that others may write to is not used: they could put a file of their own there
// as the lock.
TEST_F(StreamSlot, OnlyThisUserCanOpenTheLockAndTheSlots)
{
  struct Case
  {
    mode_t mode;
    const char *refused; // the error, after the directory's name; "" when it is used
  };
  const Case cases[] = {
      {0700, ""},
      {0755, ""},
      {0711, ""},
      {0775, ": writable by other users (it should be mode 0700, owned by the web server's user)"},
      {01777, ": writable by other users (it should be mode 0700, owned by the web server's user)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    int fd = take(2, 2, "10.0.0.1");
    if (*c.refused != '\0') {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error_, dir_ + c.refused);
      continue;
    }
    EXPECT_GE(fd, 0) << error_;
    for (const std::string &name : {std::string("lock"), std::string("slot-0")}) {
      struct stat info;
      ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    give_back(fd);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

  // A file of ours that others could open is closed to them before it is used.
  ASSERT_EQ(chmod((dir_ + "/lock").c_str(), 0644), 0);
  ASSERT_EQ(chmod(slot(0).c_str(), 0666), 0);
  EXPECT_GE(take(2, 2, "10.0.0.1"), 0) << error_;
  for (const std::string &path : {dir_ + "/lock", slot(0)}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  }
}

// As root, the files another user could make where root may write: another user's directory,
// and their file as the lock or a slot, are not used.
TEST_F(StreamSlot, AnotherUsersDirectoryOrFileIsNotUsed)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a file to another user";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(take(2, 2, "10.0.0.1"), -1);
  EXPECT_EQ(error_, dir_ + ": owned by another user (it should be mode 0700, owned by the web "
                           "server's user)");
  ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);

  write_file_of(dir_ + "/lock", 65534);
  EXPECT_EQ(take(2, 2, "10.0.0.1"), -1);
  EXPECT_EQ(error_, dir_ + "/lock: owned by another user");
  ASSERT_EQ(unlink((dir_ + "/lock").c_str()), 0);

  write_file_of(slot(0), 65534);
  EXPECT_GE(take(2, 2, "10.0.0.1"), 0) << error_;
  EXPECT_EQ(log_, "get.cgi: 1 of 2 stream slots cannot be used and are passed over (" + slot(0) +
                      ": owned by another user)\n");
}

} // namespace
