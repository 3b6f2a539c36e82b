// SPDX-License-Identifier: MIT
// Store files the program never writes: a FIFO, a device behind a symbolic link, a
// directory, files too large to be a store. None blocks a request or is read without end:
// each is taken as a store that does not load, and replaced with notation 0 where the path
// can be replaced. A regular file within the limit, also behind a symbolic link, is read.

#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace geo_test {
namespace {

// The largest store that is read.
constexpr size_t kLimit = 65536;
// How much longer than a request on a missing store one on an odd store may take, and how
// much more memory it may hold at its peak (the benchmarks' bound over their floor).
constexpr std::chrono::seconds kGrace{1};
constexpr long kMemoryMarginKib = 512;

// The read document of the record in decimal degrees, and in degrees, minutes and seconds.
std::string
dd_read()
{
  return read_response("45.508333333", "012.004166667", "90.000000", "on the road", "true",
                       "false");
}
std::string
dms_read()
{
  return read_response("453030.00000", "0120015.00000", "90.000000", "on the road", "true",
                       "false");
}

const std::string kStore0 = "[ISO_FORMAT]\nformat=0\n";
const std::string kStore1 = "[ISO_FORMAT]\nformat=1\n";
// A write in degrees and minutes.
const std::string kDmWrite = "lat=4530.5&lng=01200.25";

// A key file of exactly `size` bytes holding notation 2, padded with a key of no interest.
std::string
store_of_size(size_t size)
{
  const std::string head = "[ISO_FORMAT]\nformat=2\n[padding]\nfiller=";
  return head + std::string(size - head.size() - 1, 'x') + "\n";
}

// What is at `path` itself, a symbolic link not followed.
mode_t
kind_at(const std::string &path)
{
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

class StoreFile : public E2eFronts {
protected:
  void TearDown() override
  {
    if (!temp_dir_.empty())
      remove_dir(temp_dir_);
    E2eTest::TearDown();
  }

  // A directory of this test's own under /tmp, removed after it: large files stay out of
  // the build tree.
  const std::string &temp_dir()
  {
    if (temp_dir_.empty())
      temp_dir_ = make_temp_dir("geo-store-file");
    return temp_dir_;
  }

  // A request on a missing store: the same repair, with an ordinary file.
  CgiResult reference(const CgiRequest &request)
  {
    unlink(store_path().c_str());
    return run(request);
  }

  // Answered about as fast as `reference`, and with about as much memory at the peak.
  static void expect_prompt(const CgiResult &result, const CgiResult &reference)
  {
    EXPECT_LE(result.elapsed, reference.elapsed + kGrace)
        << "answered after " << result.elapsed.count() << " ms, a missing store after "
        << reference.elapsed.count() << " ms";
#ifndef __SANITIZE_ADDRESS__
    // A child's peak is at least this test's own size when it forked. Under AddressSanitizer
    // that size grows from run to run by more than the bound (freed memory is held back), so
    // there the peak says nothing about the program.
    EXPECT_LE(result.maxrss_kib, reference.maxrss_kib + kMemoryMarginKib)
        << "peak " << result.maxrss_kib << " KiB, a missing store's " << reference.maxrss_kib
        << " KiB";
#endif
  }

  // The store is a regular file holding `content` (a FIFO left in place is not opened).
  static void expect_regular_store(const std::string &content)
  {
    ASSERT_EQ(kind_at(store_path()), S_IFREG);
    EXPECT_EQ(read_file(store_path()), content);
  }

private:
  std::string temp_dir_;
};

GEO_E2E_BOTH_FRONTS(StoreFile);

TEST_P(StoreFile, NotARegularFileOrTooLargeIsReplaced)
{
  struct Case
  {
    const char *name;
    std::function<void(const std::string &)> make;
  };
  // 100 MB of keys after the notation, in the temporary directory; the store's path links
  // to it. Written a megabyte at a time, the same keys over again: this test stays small,
  // and so does the least peak its children can show.
  ASSERT_FALSE(temp_dir().empty());
  const std::string huge = temp_dir() + "/huge.conf";
  {
    std::string keys;
    for (size_t i = 0; keys.size() < 1000 * 1000; i++)
      keys += "k" + std::to_string(i) + "=v\n";
    std::ofstream file(huge, std::ios::binary);
    file << "[ISO_FORMAT]\nformat=2\n[padding]\n";
    for (int i = 0; i < 100; i++)
      file << keys;
    file.close();
    ASSERT_TRUE(file) << "cannot write " << huge;
  }
  const Case cases[] = {
      {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"/dev/zero through a symbolic link",
       [](const std::string &path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"100 MB through a symbolic link",
       [&](const std::string &path) { ASSERT_EQ(symlink(huge.c_str(), path.c_str()), 0); }},
      {"one byte over the limit",
       [](const std::string &path) { write_file(path, store_of_size(kLimit + 1)); }},
  };
  start_service(road_record(false));
  const CgiRequest read_request = {.arg0 = "get.cgi"};
  const CgiRequest write_request = {.arg0 = "set.cgi", .query = kDmWrite};
  const CgiResult read_reference = reference(read_request);
  const CgiResult write_reference = reference(write_request);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(store_path().c_str());
    c.make(store_path());
    CgiResult result = run(read_request);
    EXPECT_EQ(result.out, dd_read());
    EXPECT_EQ(result.status, 0);
    expect_prompt(result, read_reference);
    expect_regular_store(kStore0);

    unlink(store_path().c_str());
    c.make(store_path());
    result = run(write_request);
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    expect_prompt(result, write_reference);
    expect_regular_store(kStore1);
  }
  // The repairs replaced the links, not what they led to.
  EXPECT_EQ(kind_at("/dev/zero"), S_IFCHR);
  EXPECT_GE(std::filesystem::file_size(huge), 100u * 1000 * 1000);
}

TEST_P(StoreFile, DirectoryStaysAnError)
{
  start_service(road_record(false));
  const CgiRequest read_request = {.arg0 = "get.cgi"};
  const CgiRequest write_request = {.arg0 = "set.cgi", .query = kDmWrite};
  const CgiResult read_reference = reference(read_request);
  const CgiResult write_reference = reference(write_request);
  unlink(store_path().c_str());
  ASSERT_EQ(mkdir(store_path().c_str(), 0755), 0);

  // The read cannot repair the store, and answers in decimal degrees.
  CgiResult result = run(read_request);
  EXPECT_EQ(result.out, dd_read());
  EXPECT_EQ(result.status, 0);
  expect_prompt(result, read_reference);

  // The write has sent the position when the store fails it.
  result = run(write_request);
  // GLib's temporary file beside the store has a random name: it is masked.
  const std::string temporary = store_path() + ".";
  if (size_t at = result.out.find(temporary); at != std::string::npos)
    result.out.replace(at + temporary.size(), 6, "XXXXXX");
  EXPECT_EQ(result.out, error_response(3, "Internal error: Failed to rename file \u201c" +
                                              temporary + "XXXXXX\u201d to \u201c" + store_path() +
                                              "\u201d: g_rename() failed: Is a directory"));
  EXPECT_EQ(result.status, 3);
  expect_prompt(result, write_reference);
  EXPECT_EQ(kind_at(store_path()), S_IFDIR);
  // No temporary file of the failed save is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_dir()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_P(StoreFile, RegularFileWithinTheLimitIsRead)
{
  struct Case
  {
    const char *name;
    std::string link_target; // empty: the file is at the store's path itself
  };
  const Case cases[] = {
      {"at the limit", ""},
      {"at the limit, through a symbolic link", "elsewhere.conf"},
  };
  start_service(road_record(false));
  const std::string content = store_of_size(kLimit);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(store_path().c_str());
    const std::string file =
        c.link_target.empty() ? store_path() : store_dir() + "/" + c.link_target;
    write_file(file, content);
    if (!c.link_target.empty()) {
      ASSERT_EQ(symlink(c.link_target.c_str(), store_path().c_str()), 0);
    }

    CgiResult result = read();
    EXPECT_EQ(result.out, dms_read());
    EXPECT_EQ(result.status, 0);
    // A write in the notation it holds leaves it as it is, the link too.
    result = write("lat=453030.0&lng=0120015.0");
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(kind_at(store_path()), c.link_target.empty() ? S_IFREG : S_IFLNK);
  }
}

// A store that loads as a key file but holds no notation as an integer is read as decimal
// degrees, and a write in decimal degrees rewrites it with notation 0, keeping its other keys:
// the notation it holds is not taken for 0 and the save skipped.
TEST_P(StoreFile, KeyFileWithoutAnIntegerNotationIsRewrittenByADecimalWrite)
{
  struct Case
  {
    const char *name;
    std::string content;
    std::string after;
  };
  const Case cases[] = {
      {"no format key", "[ISO_FORMAT]\n", kStore0},
      {"format empty", "[ISO_FORMAT]\nformat=\n", kStore0},
      {"format not an integer", "[ISO_FORMAT]\nformat=dms\n", kStore0},
      {"format a fraction", "[ISO_FORMAT]\nformat=0.5\n", kStore0},
      {"no ISO_FORMAT group", "[other]\nkey=1\n", "[other]\nkey=1\n\n" + kStore0},
  };
  start_service(road_record(false));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store_path(), c.content);
    CgiResult result = read();
    EXPECT_EQ(result.out, dd_read());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(store_path()), c.content) << "a read changed the store";

    result = write("lat=45.508333333&lng=012.004166667");
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(store_path()), c.after);
  }
}

} // namespace
} // namespace geo_test
