// SPDX-License-Identifier: MIT
// The FIFO by which a page ends its stream, without a bus: a stream of the same id taking the
// name over while the stream it ends removes its own FIFO at the same moment.

#include "request/stream_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const kId = "0123456789abcdef0123456789abcdef";

class StreamEnd : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_autofree gchar *dir = g_dir_make_tmp("geo-stream-end-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
  }
  void TearDown() override
  {
    g_autofree gchar *quoted = g_shell_quote(dir_.c_str());
    g_autofree gchar *command = g_strdup_printf("rm -rf %s", quoted);
    ASSERT_TRUE(g_spawn_command_line_sync(command, nullptr, nullptr, nullptr, nullptr));
  }
  std::string dir_;
};

TEST_F(StreamEnd, ARequestEndsOnlyAStreamThatRuns)
{
  EXPECT_FALSE(geo_stream_end(dir_.c_str(), kId));
  const int fd = geo_stream_end_watch(dir_.c_str(), kId);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(geo_stream_end(dir_.c_str(), kId));
  struct pollfd ended = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 1);
  geo_stream_end_unwatch(dir_.c_str(), kId, fd);
  EXPECT_FALSE(geo_stream_end(dir_.c_str(), kId));
  struct stat gone;
  EXPECT_NE(lstat((dir_ + "/stream-" + kId).c_str(), &gone), 0);
}

// The stream that is ended removes its FIFO as soon as it sees the end, which may come before
// the new stream removes the name itself: the new one must still get its own FIFO. Each round
// races the two; a take-over that gives up on the name lost fails some of them.
TEST_F(StreamEnd, ATakeOverGetsTheNameWhateverTheEndedStreamRemoves)
{
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int first = geo_stream_end_watch(dir_.c_str(), kId);
    ASSERT_GE(first, 0);
    std::atomic<bool> ready{false};
    // The first stream: woken by its end, it removes its own name at once.
    std::thread ended([&] {
      ready = true;
      struct pollfd wake = {first, POLLIN, 0};
      poll(&wake, 1, 10000);
      geo_stream_end_unwatch(dir_.c_str(), kId, first);
    });
    while (!ready)
      std::this_thread::yield();
    const int second = geo_stream_end_watch(dir_.c_str(), kId);
    ended.join();
    ASSERT_GE(second, 0);
    // The name is the second's: a request ends it.
    EXPECT_TRUE(geo_stream_end(dir_.c_str(), kId));
    geo_stream_end_unwatch(dir_.c_str(), kId, second);
  }
}

} // namespace
