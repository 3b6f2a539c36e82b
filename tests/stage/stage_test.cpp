// SPDX-License-Identifier: MIT
// The stage's copy of the tested get.cgi: the build's program but for its store path, and a
// refusal of what it cannot stage.

#include "stage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace geo_test {
namespace {

// An unreadable file gives an empty string, not a failure. In the copy test the search for the
// compiled paths then fails, so two empty strings cannot pass as equal.
std::string
contents(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t
mode_of(const std::string &path)
{
  // Zeroed, so that a failed stat() returns mode 0, which matches none of the expected modes.
  struct stat info = {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one fails the
  // comparison too.
  return info.st_mode & 07777;
}

class Stage : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp() writes the name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/geo-stage-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override
  {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(Stage, CopyDiffersFromTheBuildOnlyInItsPaths)
{
  ASSERT_EQ(stage_cgi(GEO_TEST_CGI, dir_), "");
  const std::string built = contents(GEO_TEST_CGI);
  const std::string staged = contents(stage_cgi_dir(dir_) + "/get.cgi");
  ASSERT_EQ(staged.size(), built.size());
  // The store path, the settings file's and the slots' directory, each where the build has it.
  struct Path
  {
    std::string compiled, staged, normal;
  };
  const Path paths[] = {
      {GEO_TEST_STORE_PATH, stage_store_path(dir_), stage_store_dir(dir_) + "/isoformat.conf"},
      {GEO_TEST_SETTINGS_PATH, stage_settings_path(dir_), dir_ + "/geolocation-cgi.conf"},
      {GEO_TEST_SLOT_DIR, stage_slot_dir(dir_), dir_ + "/slots"},
  };
  std::string expected = built;
  for (const Path &path : paths) {
    SCOPED_TRACE(path.compiled);
    // The NUL keeps a longer string that merely starts with this path from matching. The offset
    // found in `built` also holds in `expected`, since each replacement has the length of what it
    // replaces.
    const size_t at = built.find(path.compiled + '\0');
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(path.staged.size(), path.compiled.size());
    expected.replace(at, path.compiled.size(), path.staged);
    // Resolves the padding and the ".." by text alone, as the settings file and slots do not
    // exist: "/tmp/a/store///../slots" becomes "/tmp/a/slots".
    EXPECT_EQ(std::filesystem::path(path.staged).lexically_normal(),
              std::filesystem::path(path.normal));
  }
  // Compared whole, not shown: a program's bytes are no message.
  EXPECT_TRUE(staged == expected) << "the copy differs from the build beyond its paths";

  // True for two names of one file, which a hard link gives; a second copy would fail.
  EXPECT_TRUE(std::filesystem::equivalent(stage_cgi_dir(dir_) + "/get.cgi",
                                          stage_cgi_dir(dir_) + "/set.cgi"));
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(stage_cgi_dir(dir_) + "/get.cgi"), 0755u);
  EXPECT_EQ(mode_of(stage_store_dir(dir_)), 0777u);
  EXPECT_TRUE(std::filesystem::is_empty(stage_store_dir(dir_)));
}

TEST_F(Stage, RefusesWhatItCannotStage)
{
  const struct
  {
    const char *name;
    std::string cgi, dir, error;
  } cases[] = {
      {"another program", GEO_STANDIN, dir_, "not exactly once"},
      {"no program", dir_ + "/none", dir_, "cannot be read"},
      {"a directory too long", GEO_TEST_CGI, dir_ + "/" + std::string(200, 'x'), "longer than"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = stage_cgi(c.cgi, c.dir);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // stage_cgi() makes its directories only after all these checks. The first two cases share
    // dir_, so a leftover would show in the next one too.
    EXPECT_FALSE(std::filesystem::exists(stage_cgi_dir(c.dir)));
  }
}

} // namespace
} // namespace geo_test
