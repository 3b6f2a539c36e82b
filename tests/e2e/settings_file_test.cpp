// SPDX-License-Identifier: MIT
// A settings file that cannot be used, or that names what is none of the settings: one line in
// the error log, the defaults, and the write answered; as CGI the program ends, resident it
// goes on serving and ends on SIGTERM.

#include "harness.h"

#include <filesystem>
#include <sys/stat.h>

namespace geo_test {
namespace {

class SettingsFile : public E2eFronts {};
GEO_E2E_BOTH_FRONTS(SettingsFile);

enum class Kind
{
  kText,
  kFifo,
  kDirectory,
};

// `text`, padded with a comment line to `size` bytes.
std::string
padded(const std::string &text, size_t size)
{
  return text + "#" + std::string(size - text.size() - 2, 'x') + "\n";
}

TEST_P(SettingsFile, OneThatCannotBeUsedIsLoggedOnceAndTheWriteIsAnswered)
{
  struct Case
  {
    const char *what;
    Kind kind;
    std::string text;
    std::string line; // after "get.cgi: PATH: "
  };
  const std::string unusable = "not a regular file within the size limit; the defaults are used";
  // audit=syslog would take the audit line out of the error log: it shows when it is read.
  const Case cases[] = {
      {"a FIFO, which would hold the open for ever", Kind::kFifo, "", unusable},
      {"a directory", Kind::kDirectory, "", unusable},
      {"a file over 64 KiB", Kind::kText, padded("[get.cgi]\naudit=syslog\n", 65537), unusable},
      {"a file of 64 KiB is read", Kind::kText, padded("[get.cgi]\nmax_stream=2\n", 65536),
       "max_stream: not a setting; it is ignored"},
      {"a misspelt key", Kind::kText, "[get.cgi]\nmax_streams=2\naudti=syslog\n",
       "audti: not a setting; it is ignored"},
      {"a group of another name", Kind::kText, "[getcgi]\naudit=syslog\n",
       "[getcgi]: not a group of the settings; it is ignored"},
  };
  start_service();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(settings_path());
    if (c.kind == Kind::kFifo)
      ASSERT_EQ(mkfifo(settings_path().c_str(), 0644), 0);
    else if (c.kind == Kind::kDirectory)
      ASSERT_EQ(mkdir(settings_path().c_str(), 0755), 0);
    else
      write_file(settings_path(), c.text);

    CgiResult result = write("heading=5");
    EXPECT_EQ(result.out, success_response());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "get.cgi: " + settings_path() + ": " + c.line + "\n" +
                              "get.cgi: audit: write applied code=0 heading=\"5\"\n");
  }
  std::filesystem::remove_all(settings_path());
  // The resident process serves on, and a SIGTERM ends it with 0 (TearDown checks that).
  EXPECT_EQ(read().status, 0);
}

} // namespace
} // namespace geo_test
