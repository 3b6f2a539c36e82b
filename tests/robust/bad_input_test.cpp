// SPDX-License-Identifier: MIT
// Bad input at the CGI boundary, end to end: each case is a request as a web server would
// pass it, with the document and code it must get, the calls that must reach the service
// (nothing that did not pass validation) and the store it must leave.

#include "cgi_params.h"
#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <cstdlib>
#include <ostream>
#include <unistd.h>

namespace geo_test {
namespace {

// The kernel refuses to start a program with an environment string longer than 32 pages
// (MAX_ARG_STRLEN, terminator included): no web server can hand a CGI program more.
constexpr size_t kLargestQuery = 32 * 4096 - sizeof("QUERY_STRING=");
constexpr size_t kMegabyte = 1 << 20;
constexpr size_t kLargestBody = 65536;

const char *const kForm = "application/x-www-form-urlencoded";
const std::string kStore0 = "[ISO_FORMAT]\nformat=0\n";
const std::string kStore1 = "[ISO_FORMAT]\nformat=1\n";

struct BadInputCase
{
  const char *name;
  CgiRequest request;
  int code;                // 0: the success (or, for get.cgi, the read) document
  std::string description; // of the error document
  std::vector<std::string> calls;
  std::optional<std::string> store; // nullopt: no store file
};

// gtest would print the raw bytes of a case; its name says it all.
void
PrintTo(const BadInputCase &c, std::ostream *out)
{
  *out << c.name;
}

CgiRequest
write_query(const std::string &query)
{
  return {.arg0 = "set.cgi", .query = query};
}

CgiRequest
post(const std::string &query, const std::string &body, const std::optional<std::string> &length,
     const std::optional<std::string> &type = kForm, const std::string &method = "POST")
{
  CgiRequest request{.arg0 = "set.cgi", .method = method, .query = query, .body = body};
  if (length)
    request.env["CONTENT_LENGTH"] = *length;
  if (type)
    request.env["CONTENT_TYPE"] = *type;
  return request;
}

// A text of exactly `size` bytes: `head`, then filler.
std::string
padded(const std::string &head, size_t size, char filler = 'a')
{
  return head + std::string(size - head.size(), filler);
}

// Pairs of no interest up to `size` bytes, then `tail`.
std::string
pairs_then(const std::string &tail, size_t size)
{
  std::string text;
  while (text.size() + 4 + 1 + tail.size() <= size)
    text += "x=1&";
  return padded(text, size - tail.size(), '&') + tail;
}

std::string
repeated(const std::string &head, const std::string &again, size_t size)
{
  std::string text = head;
  while (text.size() + again.size() <= size)
    text += again;
  return text;
}

const std::string kFormat = "Invalid value: Coordinate format is not according to ISO_6709";
const std::string kNotUtf8 = "Internal error: text is not valid UTF-8";
const std::string kNoXml = "Invalid value: text holds a character that XML cannot carry";
const std::string kIncomplete = "Invalid parameter: request body incomplete";
const std::string kMethod =
    "Invalid parameter: request method other than GET, HEAD or POST refused";

std::vector<BadInputCase>
bad_input_cases()
{
  const std::string heading7 = "heading=7";
  return {
      // Size.
      {"LargestQueryWithAnOverlongText",
       write_query(padded("text=", kLargestQuery)),
       2,
       "Invalid value",
       {},
       std::nullopt},
      {"LargestQueryOfPairsThenAHeading",
       write_query(pairs_then("heading=5", kLargestQuery)),
       0,
       "",
       {heading_call(5.0)},
       std::nullopt},
      {"LargestQueryRepeatingTheLatitude",
       write_query(repeated("lat=45.5", "&lat=91.0", kLargestQuery)),
       0,
       "",
       {position_call(0.0, 45.5)},
       kStore0},
      {"LargestQueryToTheReader",
       {.arg0 = "get.cgi", .query = padded("text=", kLargestQuery)},
       0,
       "",
       {},
       kStore0},
      {"MegabyteBodyAnnouncedWhole",
       post("", padded(heading7 + "&x=", kMegabyte), std::to_string(kMegabyte)),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"MegabyteBodyAnnouncedAsTheLargest",
       post("", padded(heading7 + "&x=", kMegabyte), std::to_string(kLargestBody)),
       0,
       "",
       {heading_call(7.0)},
       std::nullopt},
      {"LargestBodyIsRead",
       post("", padded("valid_pos=true&x=", kLargestBody), std::to_string(kLargestBody)),
       0,
       "",
       {valid_pos_call(true)},
       std::nullopt},
      {"BodyOneByteOverTheLargestIsNotRead",
       post("", padded(heading7 + "&x=", kLargestBody + 1), std::to_string(kLargestBody + 1)),
       1,
       "Invalid parameter",
       {},
       std::nullopt},

      // Escapes.
      {"MalformedEscapesStayLiteral",
       write_query("text=100%25+%zz%4%&heading=%2"),
       0,
       "",
       {heading_call(0.0), text_call("100% %zz%4%")},
       std::nullopt},
      {"MalformedEscapeInALatitude",
       write_query("lat=45%2&heading=1"),
       2,
       kFormat,
       {},
       std::nullopt},
      {"EscapedCoordinatesAreDecodedFirst",
       write_query("lat=%34%35%2E5&lng=%2B012%2e5"),
       0,
       "",
       {position_call(12.5, 45.5)},
       kStore0},
      {"EscapedParameterNames",
       write_query("%6Cat=4530.5&%6c%6E%67=01200.25"),
       0,
       "",
       {position_call(12.004166666666666, 45.50833333333333)},
       kStore1},
      {"PlusIsASpace",
       write_query("text=a+b&heading=+7"),
       0,
       "",
       {heading_call(7.0), text_call("a b")},
       std::nullopt},
      {"PercentZeroZeroInTheTextStaysLiteral",
       write_query("text=a%00b"),
       0,
       "",
       {text_call("a%00b")},
       std::nullopt},
      {"PercentZeroZeroEndsNoCoordinate",
       write_query("lat=45.5%00&lng=012.5"),
       2,
       kFormat,
       {},
       std::nullopt},
      {"PercentZeroZeroInAFlag",
       write_query("heading=1&valid_pos=true%00"),
       2,
       "Invalid value",
       {},
       std::nullopt},
      {"PercentZeroZeroAfterAHeading",
       write_query("heading=5%00"),
       0,
       "",
       {heading_call(5.0)},
       std::nullopt},

      // Bytes that are not UTF-8, in each parameter.
      {"NotUtf8InTheLatitude", write_query("lat=%FF45.5&lng=012.5"), 2, kFormat, {}, std::nullopt},
      {"NotUtf8InTheLongitude", write_query("lat=45.5&lng=012.5%C3"), 2, kFormat, {}, std::nullopt},
      {"NotUtf8InTheTextAlone",
       write_query("text=%C3%28&valid_pos=true"),
       3,
       kNotUtf8,
       {},
       std::nullopt},
      {"NotUtf8InTheTextAfterThePosition",
       write_query("lat=45.5&lng=012.5&heading=1&text=%FF&valid_heading=true"),
       3,
       kNotUtf8,
       {position_call(12.5, 45.5), heading_call(1.0)},
       kStore0},
      {"OverlongUtf8InTheText", write_query("text=%C0%AF"), 3, kNotUtf8, {}, std::nullopt},
      {"NotUtf8AfterTheHeadingsNumber",
       write_query("heading=90%FF"),
       0,
       "",
       {heading_call(90.0)},
       std::nullopt},
      {"NotUtf8BeforeTheHeadingsNumber",
       write_query("heading=%FF90"),
       0,
       "",
       {heading_call(0.0)},
       std::nullopt},
      {"NotUtf8InValidPos",
       write_query("heading=1&valid_pos=true%FF"),
       2,
       "Invalid value",
       {},
       std::nullopt},
      {"NotUtf8InValidHeading",
       write_query("heading=1&valid_heading=%E0true"),
       2,
       "Invalid value",
       {},
       std::nullopt},
      // Valid UTF-8 that XML cannot carry: every later read would be malformed.
      {"NoncharacterFFFFInTheText",
       write_query("lat=45.5&lng=012.5&text=a%EF%BF%BFb"),
       2,
       kNoXml,
       {},
       std::nullopt},
      {"NoncharacterFFFEInTheText",
       write_query("heading=1&text=%EF%BF%BE"),
       2,
       kNoXml,
       {},
       std::nullopt},
      {"NotUtf8InAParameterName",
       write_query("%FFlat=45.5&heading=1"),
       0,
       "",
       {heading_call(1.0)},
       std::nullopt},

      // Names given more than once, or not quite.
      {"RepeatedLatitudeFirstWins",
       write_query("lat=45.5&lat=91.0"),
       0,
       "",
       {position_call(0.0, 45.5)},
       kStore0},
      {"RepeatedLatitudeFirstWinsWhenOutOfRange",
       write_query("lat=91.0&lat=45.5"),
       1,
       "Invalid parameter: latitude is out of range",
       {},
       std::nullopt},
      {"RepeatedFlagFirstWins",
       write_query("valid_pos=maybe&valid_pos=true"),
       2,
       "Invalid value",
       {},
       std::nullopt},
      {"RepeatedInQueryAndBodyQueryWins",
       post("heading=1", "heading=2&valid_pos=true", "24"),
       0,
       "",
       {heading_call(1.0), valid_pos_call(true)},
       std::nullopt},
      {"NamesAreCaseSensitive",
       write_query("LAT=45.5&Heading=3"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"BareNameIsAnEmptyValue", write_query("=45.5&lat&&heading=3"), 2, kFormat, {}, std::nullopt},

      // CONTENT_LENGTH; the body alone holds a parameter.
      {"ContentLengthMissing",
       post("", heading7, std::nullopt),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ContentLengthNegative", post("", heading7, "-9"), 1, "Invalid parameter", {}, std::nullopt},
      {"ContentLengthNotANumber",
       post("", heading7, "nine"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ContentLengthWithAPlusSign",
       post("", heading7, "+9"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ContentLengthWithABlank",
       post("", heading7, " 9"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ContentLengthHuge",
       post("", heading7, "99999999999999999999999"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ContentLengthZero", post("", heading7, "0"), 1, "Invalid parameter", {}, std::nullopt},
      {"ContentLengthLongerThanTheBody",
       post("", heading7, "10"),
       1,
       kIncomplete,
       {},
       std::nullopt},
      {"BodyShorterThanAnnouncedWritesNotEvenTheQuery",
       post("heading=1", "valid_pos=true", "100"),
       1,
       kIncomplete,
       {},
       std::nullopt},
      {"ContentLengthShorterThanTheBody",
       post("", "heading=78&valid_pos=true", "9"),
       0,
       "",
       {heading_call(7.0)},
       std::nullopt},
      {"ContentLengthWithLeadingZeros",
       post("", heading7, "009"),
       0,
       "",
       {heading_call(7.0)},
       std::nullopt},
      {"BodyWithANulByte",
       post("", std::string("text=a\0b", 8), "8"),
       0,
       "",
       {text_call("a%00b")},
       std::nullopt},

      // REQUEST_METHOD and CONTENT_TYPE.
      {"UnknownMethodWritesNotEvenTheQuery",
       post("heading=3", "valid_pos=true", "14", kForm, "PUT"),
       1,
       kMethod,
       {},
       std::nullopt},
      {"UnknownMethodWithABodyOnly",
       post("", heading7, "9", kForm, "DELETE"),
       1,
       kMethod,
       {},
       std::nullopt},
      {"LowerCasePostIsAnotherMethod",
       post("heading=3", heading7, "9", kForm, "post"),
       1,
       kMethod,
       {},
       std::nullopt},
      {"EmptyMethodTakesTheQuery",
       post("heading=3", heading7, "9", kForm, ""),
       0,
       "",
       {heading_call(3.0)},
       std::nullopt},
      {"NoMethodTakesTheQuery",
       {.arg0 = "set.cgi", .method = std::nullopt, .query = "heading=3"},
       0,
       "",
       {heading_call(3.0)},
       std::nullopt},
      {"HeadTakesTheQuery",
       post("heading=3", "", std::nullopt, std::nullopt, "HEAD"),
       0,
       "",
       {heading_call(3.0)},
       std::nullopt},
      {"GetIgnoresTheBody",
       post("", heading7, "9", kForm, "GET"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"PostOfAnotherTypeIgnoresTheBody",
       post("", heading7, "9", "multipart/form-data; b=x"),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"PostWithoutATypeIgnoresTheBody",
       post("", heading7, "9", std::nullopt),
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"FormTypeInAnyCaseWithACharset",
       post("", heading7, "9", "APPLICATION/X-WWW-Form-Urlencoded; charset=UTF-8"),
       0,
       "",
       {heading_call(7.0)},
       std::nullopt},
      {"NoQueryString",
       {.arg0 = "set.cgi", .query = std::nullopt},
       1,
       "Invalid parameter",
       {},
       std::nullopt},
      {"ReaderAnswersABodyThatEndsEarly",
       {.arg0 = "get.cgi",
        .method = "POST",
        .query = "heading=1",
        .env = {{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "100"}},
        .body = "valid_pos=true"},
       0,
       "",
       {},
       kStore0},
      {"ReaderIgnoresABadBody",
       {.arg0 = "get.cgi",
        .method = "POST",
        .query = "lat=%FF",
        .env = {{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "-1"}},
        .body = std::string(kMegabyte, '&')},
       0,
       "",
       {},
       kStore0},
  };
}

// Each case through either front: its request run, then its document, status, calls and
// store as the case says (the service empty: a read answers the defaults); in JSON, when the
// request asks for it, with the same code and description.
class BadInputTest : public E2eTest {
protected:
  void expect_case_answered(const BadInputCase &c, bool json = false)
  {
    CgiRequest request = c.request;
    if (json)
      request.env["HTTP_ACCEPT"] = "application/json";
    CgiResult result = run(request);
    const bool reads = c.request.arg0.rfind("get", 0) == 0;
    const std::string document =
        c.code != 0 ? error_response(c.code, c.description)
        : reads ? read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false")
                : success_response();
    const std::string json_document =
        c.code != 0 ? json_error_response(c.code, c.description)
        : reads ? json_read_response({"0.000000000", "0.000000000", "00.000000000", "000.000000000",
                                      "DD", "0.000000", "", "false", "false"})
                : json_success_response();
    EXPECT_EQ(result.out, json ? json_document : document);
    EXPECT_EQ(result.status, c.code);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(store_content(store_path()), c.store);
  }
};

class BadInput : public BadInputTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, Answers)
{
  const BadInputCase &c = GetParam();
  start_service();
  expect_case_answered(c);
}

INSTANTIATE_TEST_SUITE_P(Request, BadInput, ::testing::ValuesIn(bad_input_cases()),
                         [](const ::testing::TestParamInfo<BadInputCase> &info) {
                           return std::string(info.param.name);
                         });

// The same cases as FastCGI requests to one resident get.cgi, in turn: whatever one case
// leaves behind in the process would show in the answer of another.
class BadInputResident : public BadInputTest {
protected:
  void SetUp() override
  {
    front_ = Front::kResident;
    BadInputTest::SetUp();
  }
};

TEST_F(BadInputResident, EveryCaseInTurnThroughOneProcess)
{
  for (const BadInputCase &c : bad_input_cases()) {
    SCOPED_TRACE(c.name);
    // A service and a store of the case's own, as each process of BadInput has.
    service_.reset();
    start_service();
    unlink(store_path().c_str());
    expect_case_answered(c);
  }
}

// Every case asking for JSON, through either front (the resident one in turn through one
// process, each case in XML, then in JSON): the same codes, calls and store.
class BadInputJson : public BadInputTest, public ::testing::WithParamInterface<Front> {
protected:
  void SetUp() override
  {
    front_ = GetParam();
    BadInputTest::SetUp();
  }
};
GEO_E2E_BOTH_FRONTS(BadInputJson);

TEST_P(BadInputJson, EveryCaseAnswersInJson)
{
  for (const BadInputCase &c : bad_input_cases()) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " in JSON" : " in XML"));
      service_.reset();
      start_service();
      unlink(store_path().c_str());
      expect_case_answered(c, json);
    }
  }
}

// Texts at the edges of what XML carries are sent, and read back in a well-formed document
// (run() checks every document against the schema).
class XmlText : public E2eTest {};

TEST_F(XmlText, EdgeCharactersAreSentAndReadBackWellFormed)
{
  struct Case
  {
    const char *query, *text;
    const char *shown = text; // as the read document writes it
  };
  const Case cases[] = {
      {"%EF%BF%BD", "\xef\xbf\xbd"},        // U+FFFD, the last before the noncharacters
      {"%F4%8F%BF%BF", "\xf4\x8f\xbf\xbf"}, // U+10FFFF
      {"%EF%B7%90", "\xef\xb7\x90"},        // U+FDD0, a noncharacter XML allows
      {"%C2%85%7F", "\xc2\x85\x7f"},        // NEL and DEL
      // A raw carriage return would reach the client as a line feed.
      {"a%09b%0Ac%0Dd", "a\tb\nc\rd", "a\tb\nc&#13;d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    service_.reset();
    start_service();
    CgiResult written = run(write_query(std::string("text=") + c.query));
    EXPECT_EQ(written.out, success_response());
    EXPECT_EQ(calls(), std::vector<std::string>{text_call(c.text)});
    // The stand-in's record now holds the text.
    EXPECT_EQ(run({.arg0 = "get.cgi"}).out, read_response("00.000000000", "000.000000000",
                                                          "0.000000", c.shown, "false", "false"));
  }
}

// A QUERY_STRING of a megabyte cannot reach a CGI program through exec (see kLargestQuery),
// so the library meets it here, in this process.
TEST(CgiLibrary, MegabyteQueryStringIsDecoded)
{
  const std::string query = "x=" + std::string(kMegabyte, 'q') + "&lat=45.5&lat=9";
  ASSERT_EQ(setenv("QUERY_STRING", query.c_str(), 1), 0);
  ASSERT_EQ(setenv("REQUEST_METHOD", "GET", 1), 0);
  CGI_save_env();
  ASSERT_NE(CGI_get_value("x"), nullptr);
  EXPECT_EQ(std::string(CGI_get_value("x")), std::string(kMegabyte, 'q'));
  ASSERT_NE(CGI_get_value("lat"), nullptr);
  EXPECT_STREQ(CGI_get_value("lat"), "45.5");
  EXPECT_EQ(CGI_get_value("lng"), nullptr);
  CGI_cleanup();
}

} // namespace
} // namespace geo_test
