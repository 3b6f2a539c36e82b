// SPDX-License-Identifier: MIT
#pragma once

// Runs the built get.cgi the way a web server does, against a private dbus-daemon and the
// stand-in geolocation service.

#include "cgi_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace geo_test {

// The stand-in's record file of a record at 45°30.5' N, 12°0.25' E, heading east, "on the
// road", its position valid and its heading as given.
std::string road_record(bool valid_heading);

struct CgiResult
{
  std::string out;                      // everything written to standard output
  std::string err;                      // everything written to standard error
  int status = -1;                      // exit status; -1 when ended by a signal
  std::chrono::milliseconds elapsed{0}; // from the start of the program to its end
  // Its peak resident set (wait4's ru_maxrss; under memcheck, valgrind's); for a request to a
  // resident get.cgi, how much the process's peak rose during the request.
  long maxrss_kib = 0;
};

// How a request reaches the tested get.cgi: as a CGI process of its own, or as a FastCGI
// request to a resident get.cgi that the test keeps for all its requests, so that whatever
// one request leaves behind shows in the next.
enum class Front
{
  kCgi,
  kResident,
};
std::string front_name(const ::testing::TestParamInfo<Front> &info);
void PrintTo(Front front, std::ostream *out);

// The header block every XML response starts with, that of every JSON response, and that of
// the record as a GeoJSON Feature.
extern const std::string kHeader;
extern const std::string kJsonHeader;
extern const std::string kGeoJsonHeader;

// A dbus-daemon of our own: our config, its socket in a temporary directory.
class PrivateBus {
public:
  PrivateBus();
  ~PrivateBus();
  const std::string &address() const
  {
    return address_;
  }
  // Ends the dbus-daemon, closing every connection to it, and starts another on the same
  // socket path, as a restart of the system bus does; or each step alone.
  void restart();
  void stop();
  void start();

private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

// The stand-in service on a private bus. `config` is the text of its key file (see
// standin/README.md); empty means its defaults. Returns once the service owns its name.
class Standin {
public:
  Standin(const PrivateBus &bus, const std::string &config = "");
  ~Standin();
  // Every call it received so far, one line each: "Method (args)" as GVariant prints them.
  std::vector<std::string> calls() const;
  bool running(); // false once the process has ended
  // Waits for the process to end by itself (the test fails if it does not within 10 s) and
  // gives its exit status, -1 when a signal ended it; after stop(), the status it ended with.
  int wait_exit();
  void stop();

private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
  std::string log_path_;
};

// The tested get.cgi serving FastCGI requests: started (under memcheck or an emulator as
// run() would be) with a listening unix socket as its standard input, and DBUS_SYSTEM_BUS_ADDRESS
// and `extra_env` in its environment; its standard output and error go to a log. With
// `open_files`, its descriptor limit (RLIMIT_NOFILE, soft and hard) is that from its start.
class ResidentCgi {
public:
  ResidentCgi(const std::string &bus_address, std::optional<uid_t> run_as = std::nullopt,
              const std::map<std::string, std::string> &extra_env = {},
              std::optional<unsigned> open_files = std::nullopt);
  ~ResidentCgi();
  ResidentCgi(const ResidentCgi &) = delete;
  ResidentCgi &operator=(const ResidentCgi &) = delete;

  // The request as one FastCGI request on a connection of its own: its variables as the
  // parameters (SCRIPT_NAME its argument zero, unless it sets one), its body as the input.
  // The status is the request's application status; the peak is how much the process's
  // peak resident set rose during the request.
  CgiResult request(const CgiRequest &request);
  // A new connection to it, for a test that speaks the protocol itself; -1 when it fails.
  int connect_client() const;
  pid_t pid() const
  {
    return pid_;
  }
  bool running();
  // SIGTERM, then its exit status (-1 when a signal ended it); a test failure if it does not
  // end by itself within 10 s. Each later call gives the same status.
  int stop();
  // What it wrote to standard output and error so far.
  std::string log() const;

private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
  std::string socket_path_;
};

// Fixture: a fresh bus and an empty store directory for each test; the service is started
// by the test, with the config it needs.
class E2eTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  void start_service(const std::string &config = "");
  CgiResult run(const CgiRequest &request);
  // Shorthands: a read as get.cgi, a write as set.cgi with the query string.
  CgiResult read(const std::string &query = "");
  CgiResult write(const std::string &query);
  std::vector<std::string> calls() const;

  // The store file of the tested get.cgi, and its directory: this process's own (stage()).
  static std::string store_path();
  static std::string store_dir();
  // The settings file of the tested get.cgi: none at the start of each test.
  static std::string settings_path();
  // Both fail the test when the file cannot be read or written.
  static std::string read_file(const std::string &path);
  static void write_file(const std::string &path, const std::string &content);

  // Ends the resident get.cgi, if one runs, and fails the test unless it exited with status
  // 0 and no memory error report. The next resident request starts another.
  void stop_resident();
  // Gives the stream slots' directory, and what is in it, to the user get.cgi runs as: it
  // uses only a directory that no other user may write to. run() does so for its requests.
  void give_slots(uid_t uid);

  std::optional<PrivateBus> bus_;
  std::optional<Standin> service_;
  // How run() sends requests; a test of both fronts sets it from its parameter.
  Front front_ = Front::kCgi;
  // The resident get.cgi of kResident, started by the first request, and anew when a request
  // needs another user or bus address (which belong to the process).
  std::optional<ResidentCgi> resident_;

private:
  CgiResult run_resident(const CgiRequest &request);
  std::optional<uid_t> resident_user_;
  std::string resident_bus_;
};

// Fixture of the tests that run with both fronts (TEST_P), instantiated by
// GEO_E2E_BOTH_FRONTS(Fixture): test names end in /Cgi and /Resident.
class E2eFronts : public E2eTest, public ::testing::WithParamInterface<Front> {
protected:
  void SetUp() override
  {
    front_ = GetParam();
    E2eTest::SetUp();
  }
};

#define GEO_E2E_BOTH_FRONTS(fixture)                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      , fixture, ::testing::Values(::geo_test::Front::kCgi, ::geo_test::Front::kResident),         \
      ::geo_test::front_name)

// This test process's stage of the tested get.cgi (stage.h), made at first use and removed at
// exit: ours, or the one GEO_TEST_CGI names (e.g. a cross-built one). A stage that cannot be
// made, or that the web servers' users cannot reach, ends the process with one line saying why.
const std::string &stage();
std::string staged_cgi_dir();
// The request's own CGI variables, as either front passes them (a resident request adds
// SCRIPT_NAME, its argument zero, unless it sets one).
std::map<std::string, std::string> request_variables(const CgiRequest &request);

// A new directory /tmp/PREFIX-XXXXXX, and the removal of a directory with all it holds.
std::string make_temp_dir(const char *prefix);
void remove_dir(const std::string &dir);

// The peak resident set of a process so far (VmHWM), in KiB; 0 when it cannot be read.
long peak_kib(pid_t pid);
// All of a file, or what there is of it: empty when it cannot be read, and no test fails
// (E2eTest::read_file is the one that fails).
std::string file_text(const std::string &path);

// The error document of a code and description, and the general success document, byte
// for byte with the header block in front.
std::string error_response(int code, const std::string &description);
std::string success_response();
std::string read_response(const std::string &lat, const std::string &lng,
                          const std::string &heading, const std::string &text,
                          const std::string &valid_pos, const std::string &valid_heading);

// The same answers in JSON, byte for byte with their header block; the record's values as
// they are written (numbers and flags as JSON text, texts already escaped).
struct JsonRecord
{
  std::string lat, lng, lat_text, lng_text, notation, heading, text, valid_pos, valid_heading;
};
std::string json_error_response(int code, const std::string &description);
std::string json_success_response();
std::string json_read_response(const JsonRecord &record);
// The record as a GeoJSON Feature: no geometry when lat or lng is "null".
std::string geojson_read_response(const JsonRecord &record);

} // namespace geo_test
