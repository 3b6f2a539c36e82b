// SPDX-License-Identifier: MIT
// Which reads ask for the record's stream, and the audit line of a write, without a bus.

#include "request/accept.h"
#include "request/audit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks two functions by table. A read's Accept header goes in as a C string and comes back as
// the stream when it lists that media type, in any letter case, with a quality above zero, and as
// XML otherwise. A write's request, code, address and user come back as one audit line, compared
// whole. The checks sit in loops, so a trace names the failing case.
TEST(Representation, OnlyAHeaderNamingTheStreamGetsIt)
{
  struct Case
  {
    const char *accept; // nullptr: no header
    GeoRepresentation wanted;
  };
  const Case cases[] = {
      {nullptr, GEO_REPRESENTATION_XML},
      {"", GEO_REPRESENTATION_XML},
      {"*/*", GEO_REPRESENTATION_XML},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", GEO_REPRESENTATION_XML},
      // As EventSource sends it, and in other spellings HTTP allows.
      {"text/event-stream", GEO_REPRESENTATION_EVENT_STREAM},
      {"Text/Event-Stream", GEO_REPRESENTATION_EVENT_STREAM},
      {" text/event-stream ; charset=utf-8", GEO_REPRESENTATION_EVENT_STREAM},
      {"application/xml, text/event-stream;q=0.5", GEO_REPRESENTATION_EVENT_STREAM},
      // Refused by its quality, or only alike.
      {"text/event-stream;q=0", GEO_REPRESENTATION_XML},
      {"text/event-stream; Q=0.000", GEO_REPRESENTATION_XML},
      {"text/event-streams", GEO_REPRESENTATION_XML},
      {"text/*", GEO_REPRESENTATION_XML},
      {",,;;q=,", GEO_REPRESENTATION_XML},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
    EXPECT_EQ(geo_request_representation(c.accept), c.wanted);
  }
  // A long header costs a walk over it, nothing more.
  const std::string long_header = std::string(8192, ',') + "text/event-stream";
  // The 8192 commas are empty list members, and neither they nor the length may end the search
  // before the name behind them.
  EXPECT_EQ(geo_request_representation(long_header.c_str()), GEO_REPRESENTATION_EVENT_STREAM);
}

// Code 0 is written as applied, and 1, 2 and 3 as refused. A null parameter is left out, while an
// empty text is still written, as a pair of quotes.
TEST(AuditLine, NamesEachGivenParameterQuotedAndCut)
{
  struct Case
  {
    const char *what;
    GeoRequest request;
    gint code;
    const char *addr;
    const char *user;
    std::string line;
  };
  // Six bytes over the limit of 64, so the last case shows the cut and the dots after the closing
  // quote. It must outlive the table, whose request points into it.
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

} // namespace
