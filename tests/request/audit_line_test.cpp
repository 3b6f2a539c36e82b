// SPDX-License-Identifier: MIT
// The audit line of a write, without a bus.

#include "request/audit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the whole line for exact equality, so order, spacing and quoting all count. A parameter
// left null is omitted, while an empty text still appears as text=""; an empty address or user is
// dropped as if null. Quotes and backslashes gain a backslash, and a tab becomes \x09.
TEST(AuditLine, NamesEachGivenParameterQuotedAndCut)
{
  struct Case
  {
    const char *what;
    GeoRequest request;
    // Zero gives "applied" in the line, and the nonzero codes used here give "refused".
    gint code;
    const char *addr;
    const char *user;
    std::string line;
  };
  // Six bytes longer than the 64 that are shown of a heading, so the expected line ends in 64
  // ones, the closing quote and then three dots.
  const std::string long_value(70, '1');
  const Case cases[] = {
      {"no parameter", {}, 1, nullptr, nullptr, "audit: write refused code=1"},
      {"all six in order",
       {.lat = "45.5",
        .lng = "012.25",
        .text = "t",
        .heading = "9",
        .valid_pos = "true",
        .valid_heading = "false"},
       0,
       "10.0.0.2",
       "me",
       "audit: write applied code=0 addr=\"10.0.0.2\" user=\"me\" lat=\"45.5\" lng=\"012.25\" "
       "text=\"t\" heading=\"9\" valid_pos=\"true\" valid_heading=\"false\""},
      {"an empty address and user are none",
       {.text = ""},
       0,
       "",
       "",
       "audit: write applied "
       "code=0 text=\"\""},
      {"escapes",
       {.text = "a\"b\\c\td\x7f\xc3\xa9"},
       3,
       nullptr,
       "x\ny",
       "audit: write refused code=3 user=\"x\\x0ay\" text=\"a\\\"b\\\\c\\x09d\\x7f\\xc3\\xa9\""},
      {"a long value is cut after 64 bytes",
       {.heading = long_value.c_str()},
       2,
       nullptr,
       nullptr,
       "audit: write refused code=2 heading=\"" + long_value.substr(0, 64) + "\"..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_autofree gchar *line = geo_audit_line(&c.request, c.code, c.addr, c.user);
    EXPECT_EQ(line, c.line);
  }
}

// Tries one byte below, at and above the cut, where an off-by-one would show.
TEST(AuditLine, ValueIsCutOnlyPastItsLength)
{
  struct Field
  {
    const char *name;
    size_t shown;
    // A pointer to member, so that one loop can fill a different field of the request on each
    // pass.
    const char *GeoRequest::*value;
  };
  const Field fields[] = {{"text", 32, &GeoRequest::text}, {"heading", 64, &GeoRequest::heading}};
  for (const Field &field : fields)
    for (const int over : {-1, 0, 1}) {
      // The sum is unsigned: adding -1 wraps round to one less, so text gets 31, 32 and 33 bytes.
      const std::string value(field.shown + over, '7');
      SCOPED_TRACE(std::string(field.name) + " of " + std::to_string(value.size()) + " bytes");
      GeoRequest request = {};
      request.*field.value = value.c_str();
      g_autofree gchar *line = geo_audit_line(&request, 0, nullptr, nullptr);
      EXPECT_EQ(line, "audit: write applied code=0 " + std::string(field.name) + "=\"" +
                          value.substr(0, field.shown) + "\"" + (over > 0 ? "..." : ""));
    }
}

} // namespace
