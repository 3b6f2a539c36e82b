// SPDX-License-Identifier: MIT
// Write requests: validation before anything changes, the calls made, the notation stored.

#include "calls.h"
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

namespace geo_test {
namespace {

// The typed parameter matters: g_variant_new reads a variadic argument as its format says, and
// "(d)" needs a real double. An integer given by a caller is converted here first.
std::string
heading_call(double heading)
{
  return call_line("SetGeoLocationHeading", g_variant_new("(d)", heading));
}

// A GVariant string must be valid UTF-8, so this can describe only a text that could be sent over
// D-Bus.
std::string
text_call(const char *text)
{
  return call_line("SetGeoLocationText", g_variant_new("(s)", text));
}

// Both flag methods share this helper, as they differ only in name. A bool promotes to int in a
// variadic call, which is what "(b)" reads.
std::string
flag_call(const char *method, bool flag)
{
  return call_line(method, g_variant_new("(b)", flag));
}

// The exact bytes of the store after a write in degrees and minutes, such as lat=4530.5. Two
// integer digits of latitude give format=0, four give 1 and six give 2. Tests compare the whole
// file, so spacing and the final newline count.
const std::string kStore1 = "[ISO_FORMAT]\nformat=1\n";

class Write : public E2eFronts {
protected:
  // Runs the write and checks that the exit status matches the document.
  CgiResult checked_write(const std::string &query, const std::string &expected, int status)
  {
    // The checks below are EXPECT because ASSERT returns without a value and cannot stand in a
    // function that returns a result.
    CgiResult result = write(query);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, status);
    return result;
  }
};

GEO_E2E_BOTH_FRONTS(Write);

TEST_P(Write, WithoutParametersIsRefused)
{
  start_service();
  checked_write("", error_response(1, "Invalid parameter"), 1);
  // Parameter names are case-sensitive: Lat is not lat, so a good value under that name still
  // counts as no parameter at all.
  checked_write("other=1&Lat=45.5", error_response(1, "Invalid parameter"), 1);
  EXPECT_TRUE(calls().empty());
  // F_OK asks only whether the file exists, so a nonzero answer means that the refused requests
  // created no store.
  EXPECT_NE(access(store_path().c_str(), F_OK), 0);
}

TEST_P(Write, ExampleRequestIsSentStoredAndReadBack)
{
  start_service();
  checked_write("lat=4530.5&lng=01200.25&heading=90", success_response(), 0);
  // The call takes the longitude first, whatever the query's order. 01200.25 is 12 + 0.25/60 =
  // 12.0041666 degrees, and 4530.5 is 45 + 30.5/60 = 45.5083333.
  EXPECT_EQ(calls(), (std::vector<std::string>{position_call(12.004166666666666, 45.50833333333333),
                                               heading_call(90.0)}));
  EXPECT_EQ(read_file(store_path()), kStore1);
  // The read writes the position in the stored notation, so the degrees sent come back as degrees
  // and minutes with seven decimals.
  EXPECT_EQ(read().out,
            read_response("4530.5000000", "01200.2500000", "90.000000", "", "false", "false"));
}

TEST_P(Write, AllParametersAreSentInOrder)
{
  start_service();
  // The query names its parameters in exactly the reverse of the expected calls, which shows that
  // the program fixes the order and the request does not. The escaped %26 is part of the text and
  // does not end the pair.
  checked_write("valid_heading=FALSE&valid_pos=True&text=a%3Cb%26c%22+d&heading=-720"
                "&lng=-0123015.5&lat=453015.5",
                success_response(), 0);
  // A minus sign covers every field: -0123015.5 is -(12 + 30/60 + 15.5/3600) = -12.5043055. The
  // heading has no range check here, so -720 is sent unchanged.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         position_call(-12.504305555555556, 45.504305555555554),
                         heading_call(-720.0),
                         text_call("a<b&c\" d"),
                         flag_call("SetGeoLocationValidPos", true),
                         flag_call("SetGeoLocationValidHeading", false),
                     }));
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=2\n");
}

TEST_P(Write, LengthLimitsAndFlagsAreCheckedBeforeAnything)
{
  start_service();
  // The three numeric texts are built to exactly 50 bytes, for example 3 + 47 for the latitude, so
  // one more digit makes 51 and is refused. The limit for text is 100 bytes.
  const std::string lat50 = "45." + std::string(47, '1');
  const std::string lng50 = "012." + std::string(46, '1');
  const std::string heading50 = "1." + std::string(48, '0');
  const std::string text100(100, 't');
  struct Case
  {
    std::string query;
    bool accepted;
  };
  // A flag must be the whole word true or false in any letter case. "true+" fails because the plus
  // decodes to a trailing space, and an empty flag is refused rather than read as false.
  const Case cases[] = {
      {"lat=" + lat50, true},
      {"lat=" + lat50 + "1", false},
      {"lng=" + lng50, true},
      {"lng=" + lng50 + "1", false},
      {"heading=" + heading50, true},
      {"heading=" + heading50 + "0", false},
      {"text=" + text100, true},
      {"text=" + text100 + "t", false},
      // The limit counts decoded bytes: %41 is one byte.
      {"text=" + std::string(99, 't') + "%41", true},
      {"valid_pos=True", true},
      {"valid_heading=FALSE", true},
      {"valid_pos=fAlSe", true},
      {"valid_pos=1", false},
      {"valid_pos=yes", false},
      {"valid_pos=", false},
      {"valid_heading=true+", false},
      {"valid_heading=on", false},
      // A bad flag with good coordinates changes nothing.
      {"lat=4530.5&lng=01200.25&valid_heading=maybe", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query.substr(0, 60));
    // The call log grows over all the cases, so each one compares its length before and after
    // instead of expecting an empty log.
    size_t before = calls().size();
    checked_write(c.query, c.accepted ? success_response() : error_response(2, "Invalid value"),
                  c.accepted ? 0 : 2);
    EXPECT_EQ(calls().size() > before, c.accepted);
  }
  // Only the accepted coordinates stored a notation, all of them decimal degrees.
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=0\n");
}

TEST_P(Write, CoordinateErrorsCarryTheParsersCode)
{
  start_service();
  // The store starts with a known notation, so the comparison at the end would reveal a write by
  // any of the refused requests.
  write_file(store_path(), kStore1);
  struct Case
  {
    std::string query;
    int code;
    std::string description;
  };
  // The notation is checked before the range. 180.5 has the three integer digits of a longitude
  // and fails only on range, while 45.5 is a small enough longitude but has two digits and is a
  // format error. In the mismatch case each coordinate is good alone, but one is in degrees and
  // the other in degrees and minutes.
  const Case cases[] = {
      {"lat=91.0", 1, "Invalid parameter: latitude is out of range"},
      {"lng=180.5", 1, "Invalid parameter: longitude is out of range"},
      {"lat=45", 2, "Invalid value: Coordinate format is not according to ISO_6709"},
      {"lat=", 2, "Invalid value: Coordinate format is not according to ISO_6709"},
      {"lng=45.5", 2, "Invalid value: Coordinate format is not according to ISO_6709"},
      {"lat=45.5&lng=01200.25", 2, "Invalid value: lng and lat format missmatch"},
      // Both bad: the latitude's error is reported.
      {"lat=91.0&lng=x", 1, "Invalid parameter: latitude is out of range"},
      {"lat=x&lng=180.5", 2, "Invalid value: Coordinate format is not according to ISO_6709"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    // The added heading is valid by itself. That it is never sent shows that a bad coordinate
    // stops the whole request, not just the position.
    checked_write(c.query + "&heading=5", error_response(c.code, c.description), c.code);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(read_file(store_path()), kStore1);
}

TEST_P(Write, HeadingIsReadAsANumberPrefix)
{
  start_service();
  struct Case
  {
    std::string text;
    double sent;
  };
  // Text after the number is ignored, and text with no number gives 0.0 instead of an error. In
  // "+1e2" the plus decodes to a space, so the number is read from " 1e2", just as the %20 case
  // has a leading space.
  const Case cases[] = {{"abc", 0.0},    {"90.5deg", 90.5}, {"-720", -720.0},
                        {"+1e2", 100.0}, {"", 0.0},         {"%2012.25", 12.25}};
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    checked_write("heading=" + c.text, success_response(), 0);
    expected.push_back(heading_call(c.sent));
  }
  EXPECT_EQ(calls(), expected);
}

TEST_P(Write, LoneCoordinateGoesWithTheCurrentOther)
{
  start_service("[properties]\nlatitude=10.0\nlongitude=20.0\n");
  checked_write("lat=-4530.5", success_response(), 0);
  // Only the latitude was given, so its notation is the one stored; the longitude taken from the
  // service has none.
  EXPECT_EQ(read_file(store_path()), kStore1);
  // Each request takes its own snapshot: the second sees the first's latitude.
  checked_write("lng=-0123015.5", success_response(), 0);
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=2\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         position_call(20.0, -45.50833333333333),
                         position_call(-12.504305555555556, -45.50833333333333),
                     }));

  // With no position published, the other coordinate goes as 0.0.
  service_.reset();
  start_service("[properties]\n");
  checked_write("lng=012.5", success_response(), 0);
  // Only the last call is compared, so this check does not depend on what the log holds from the
  // earlier service.
  EXPECT_EQ(calls().back(), position_call(12.5, 0.0));
}

TEST_P(Write, ServiceErrorEndsTheRequest)
{
  const std::vector<std::string> all = {
      position_call(12.5, 45.5),
      heading_call(90.0),
      text_call("hi"),
      flag_call("SetGeoLocationValidPos", true),
      flag_call("SetGeoLocationValidHeading", true),
  };
  // Entry i must name the method of call i in the list above, since the loop uses one index for
  // both.
  const char *const methods[] = {"SetGeoLocationPos", "SetGeoLocationHeading", "SetGeoLocationText",
                                 "SetGeoLocationValidPos", "SetGeoLocationValidHeading"};
  for (size_t failing = 0; failing < all.size(); failing++) {
    SCOPED_TRACE(methods[failing]);
    service_.reset();
    // The previous round may have left a store. Without removing it, the existence check at the
    // end of the round would say nothing about this request.
    unlink(store_path().c_str());
    // The message holds markup characters so that the expected response also proves their
    // escaping. The GDBus.Error prefix with the error's name is how GLib words a remote error.
    start_service(std::string("[errors]\n") + methods[failing] +
                  "=com.kelm.GeoLocation1.Error.Refused:no <way> & \"never\"\n");
    checked_write("lat=45.5&lng=012.5&heading=90&text=hi&valid_pos=true&valid_heading=true",
                  error_response(3, "Internal error: GDBus.Error:com.kelm.GeoLocation1.Error."
                                    "Refused: no &lt;way&gt; &amp; &quot;never&quot;"),
                  3);
    // The failing call is logged too, hence the + 1: with failing = 2 the log holds position,
    // heading and text, and neither flag follows.
    EXPECT_EQ(calls(), std::vector<std::string>(all.begin(), all.begin() + failing + 1));
    // The notation is stored right after the position was accepted.
    EXPECT_EQ(access(store_path().c_str(), F_OK) == 0, failing > 0);
  }
}

TEST_P(Write, StoreIsSavedWholeWithoutComments)
{
  start_service();
  struct Case
  {
    const char *name;
    std::string before, query, after;
  };
  // Each request's notation differs from what the file holds, or the file holds none, so a save is
  // needed every time. In the last case the key stands outside any group, which no key file
  // allows, and the content is replaced instead of failing the request.
  const Case cases[] = {
      {"other groups kept, comment dropped",
       "# set by hand\n[ISO_FORMAT]\nformat=1\n[other]\nkey=value\n", "lat=453015.5&lng=0123015.5",
       "[ISO_FORMAT]\nformat=2\n\n[other]\nkey=value\n"},
      {"group without the key", "[ISO_FORMAT]\n", "lat=4530.5", kStore1},
      {"not a key file", "format=2\n", "lng=01230.5", kStore1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store_path(), c.before);
    checked_write(c.query, success_response(), 0);
    EXPECT_EQ(read_file(store_path()), c.after);
  }
}

TEST_P(Write, StoreHoldingTheNotationIsLeftAlone)
{
  start_service();
  const std::string by_hand = "# set by hand\n[ISO_FORMAT]\nformat=1\n";
  write_file(store_path(), by_hand);
  struct stat before, after;
  ASSERT_EQ(stat(store_path().c_str(), &before), 0);
  checked_write("lat=4530.5&lng=01200.25", success_response(), 0);
  ASSERT_EQ(stat(store_path().c_str(), &after), 0);
  // A new file put in place of the old one has another inode, so an equal number shows that no
  // replacement took place. Comparing content alone would miss a rewrite with the same bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(store_path()), by_hand);

  // Another notation replaces the file.
  checked_write("lat=45.5", success_response(), 0);
  ASSERT_EQ(stat(store_path().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(store_path()), "[ISO_FORMAT]\nformat=0\n");
}

TEST_P(Write, UnwritableStoreEndsTheRequestAfterThePosition)
{
  start_service();
  // rmdir works only on an empty directory, so this must come before any store is written. A
  // missing directory makes the save fail even for root, whom permission bits would not stop.
  ASSERT_EQ(rmdir(store_dir().c_str()), 0);
  CgiResult result = write("lat=45.5&lng=012.5&heading=90&valid_pos=true");
  EXPECT_EQ(result.status, 3);
  const std::string prefix = "<ErrorCode>3</ErrorCode>\n<ErrorDescription>Internal error: ";
  // Only the stable start of the message and the path are checked, as the rest of the wording is
  // left open.
  EXPECT_NE(result.out.find(prefix + "Failed to create file"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(store_path()), std::string::npos) << result.out;
  EXPECT_EQ(calls(), std::vector<std::string>{position_call(12.5, 45.5)});
}

TEST_P(Write, TextWithAControlCharacterChangesNothing)
{
  start_service();
  // Tab, line feed and carriage return are text; other control characters cannot be written
  // into a read document.
  checked_write("text=a%09b%0Ac%0Dd", success_response(), 0);
  for (const char *bad : {"%01", "%1F", "a%1Bb", "%7F%08"}) {
    SCOPED_TRACE(bad);
    // Position and heading would be sent before the text, yet neither goes out: control characters
    // are found during validation, before the first call.
    checked_write(std::string("lat=45.5&lng=012.5&heading=1&text=") + bad,
                  error_response(2, "Invalid value: text holds a control character"), 2);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{text_call("a\tb\nc\rd")});
  EXPECT_NE(access(store_path().c_str(), F_OK), 0);
}

TEST_P(Write, TextThatIsNotUtf8IsRefusedBeforeItsCall)
{
  start_service();
  // %E9 starts a three-byte UTF-8 sequence that nothing completes. Unlike a control character,
  // this is found only when the text's turn comes, so the heading has already been sent and the
  // flag after it is not.
  CgiResult result = write("heading=5&text=caf%E9&valid_pos=true");
  EXPECT_EQ(result.out, error_response(3, "Internal error: text is not valid UTF-8"));
  EXPECT_EQ(result.status, 3);
  // Nothing but the write's audit line, its bytes that are no ASCII escaped.
  EXPECT_EQ(result.err, "get.cgi: audit: write refused code=3 text=\"caf\\xe9\" heading=\"5\" "
                        "valid_pos=\"true\"\n");
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(5.0)});
}

// Values of the settings file that cannot be used are named in the error log, and their
// defaults hold: the audit line still goes to the log.
TEST_P(Write, SettingsThatCannotBeUsedAreLoggedAndTheirDefaultsHold)
{
  // Each key fails in its own way: a word for a number, a number below the minimum of 1, and an
  // unknown choice. Zero would be valid for max_streams, whose range starts at 0.
  write_file(settings_path(), "[get.cgi]\nmax_streams=many\npoll_interval=0\naudit=everywhere\n");
  start_service();
  CgiResult result = write("heading=5");
  EXPECT_EQ(result.out, success_response());
  const std::string prefix = "get.cgi: " + settings_path() + ": ";
  EXPECT_EQ(result.err, prefix +
                            "max_streams: not a whole number from 0 to 1024; the default is "
                            "used\n" +
                            prefix +
                            "poll_interval: not a whole number from 1 to 86400; the "
                            "default is used\n" +
                            prefix + "audit: neither stderr nor syslog; the default is used\n" +
                            "get.cgi: audit: write applied code=0 heading=\"5\"\n");
}

} // namespace
} // namespace geo_test
