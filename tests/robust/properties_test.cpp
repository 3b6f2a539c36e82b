// SPDX-License-Identifier: MIT
// The service's properties, read once per request: a read that fails ends every request
// with code 3 before a parameter is looked at, and what the service publishes, however
// little, is answered as its record. Every document is also read back by an XML parser, as
// a client reads it.

#include "bus_monitor.h"
#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <future>
#include <vector>

namespace geo_test {
namespace {

const std::string kFullWrite =
    "lat=45.5&lng=012.5&heading=90&text=hi&valid_pos=true&valid_heading=true";

// A read, a write of the latitude alone (which would send the snapshot's longitude with it)
// and a write of everything.
std::vector<CgiRequest>
every_kind_of_request()
{
  return {{.arg0 = "get.cgi"},
          {.arg0 = "set.cgi", .query = "lat=45.5"},
          {.arg0 = "set.cgi", .query = kFullWrite}};
}

// The text of the first element called `name` in the response's document, as an XML parser
// hands it to a client; nullopt when there is none or the document does not parse.
std::optional<std::string>
parsed_element(const std::string &response, const char *name)
{
  const std::string body = response.substr(std::min(response.size(), kHeader.size()));
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "response.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr)
    return std::nullopt;
  std::optional<std::string> text;
  std::vector<xmlNodePtr> todo = {xmlDocGetRootElement(doc)};
  while (!todo.empty() && !text) {
    xmlNodePtr node = todo.back();
    todo.pop_back();
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
      if (child->type == XML_ELEMENT_NODE)
        todo.push_back(child);
    if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) != 0)
      continue;
    xmlChar *content = xmlNodeGetContent(node);
    text = reinterpret_cast<const char *>(content);
    xmlFree(content);
  }
  xmlFreeDoc(doc);
  return text;
}

class Properties : public E2eFronts {
protected:
  void TearDown() override
  {
    monitor_.reset();
    E2eTest::TearDown();
  }

  std::optional<BusMonitor> monitor_;
};

GEO_E2E_BOTH_FRONTS(Properties);

TEST_P(Properties, ThatCannotBeReadEndEveryRequestBeforeAnythingIsSent)
{
  struct Case
  {
    const char *name;
    std::string config;
    std::string written; // the message, as the error document writes it
    std::string parsed;  // the message, as an XML parser gives it back
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"refused by the bus",
       "[errors]\nGetAll=org.freedesktop.DBus.Error.AccessDenied:Rejected send message\n",
       "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Rejected send message",
       "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Rejected send message"},
      {"no such interface",
       "[errors]\nGetAll=org.freedesktop.DBus.Error.UnknownInterface:No interface here\n",
       "GDBus.Error:org.freedesktop.DBus.Error.UnknownInterface: No interface here",
       "GDBus.Error:org.freedesktop.DBus.Error.UnknownInterface: No interface here"},
      {"no such object",
       "[errors]\nGetAll=org.freedesktop.DBus.Error.UnknownObject:No object <here> & 'there'\n",
       "GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: No object &lt;here&gt; &amp; "
       "&apos;there&apos;",
       "GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: No object <here> & 'there'"},
      // Characters XML cannot carry become U+FFFD, so that the document stays well-formed.
      {"characters XML cannot carry",
       "[errors]\nGetAll=com.kelm.GeoLocation1.Error.Odd:a\x01"
       "b\x1b"
       "c\xef\xbf\xbf"
       "d\n",
       "GDBus.Error:com.kelm.GeoLocation1.Error.Odd: a" + fffd + "b" + fffd + "c" + fffd + "d",
       "GDBus.Error:com.kelm.GeoLocation1.Error.Odd: a" + fffd + "b" + fffd + "c" + fffd + "d"},
      {"a carriage return", "[errors]\nGetAll=com.kelm.GeoLocation1.Error.Odd:a\\rb\\r\\nc\n",
       "GDBus.Error:com.kelm.GeoLocation1.Error.Odd: a&#13;b&#13;\nc",
       "GDBus.Error:com.kelm.GeoLocation1.Error.Odd: a\rb\r\nc"},
      // Longer than GDBus's 25 s call timeout; the three requests wait side by side.
      {"no answer in time", "[behaviour]\nget_all_delay_ms=40000\n", "Timeout was reached",
       "Timeout was reached"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    unlink(store_path().c_str());
    start_service("[properties]\nlongitude=12.5\nlatitude=45.5\n" + c.config);
    monitor_.emplace(bus_->address());
    // A resident get.cgi serves one request at a time: there the requests go in turn, and
    // only the read waits out the timeout.
    const bool resident = front_ == Front::kResident;
    const bool waits = c.config.find("delay") != std::string::npos;
    std::vector<std::future<CgiResult>> answers;
    for (const CgiRequest &request : every_kind_of_request()) {
      if (resident && waits && !answers.empty())
        break;
      answers.push_back(std::async(resident ? std::launch::deferred : std::launch::async,
                                   [this, request] { return run(request); }));
    }
    for (std::future<CgiResult> &answer : answers) {
      CgiResult result = answer.get();
      EXPECT_EQ(result.out, error_response(3, "Internal error: " + c.written));
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(parsed_element(result.out, "ErrorDescription"), "Internal error: " + c.parsed);
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(monitor_->calls(), std::vector<std::string>{});
    EXPECT_FALSE(store_content(store_path()));
  }
}

// What a service that publishes nothing, or only part of the record, looks like; clients
// may rely on it.
TEST_P(Properties, PublishedInPartOrNotAtAllGiveTheirRecord)
{
  struct Case
  {
    const char *name;
    std::string properties;
    std::string read;      // the read document
    std::string lone_call; // what a write of lat=45.5 alone sends
  };
  const Case cases[] = {
      {"nothing", "",
       read_response("00.000000000", "000.000000000", "0.000000", "", "false", "false"),
       position_call(0.0, 45.5)},
      {"a longitude and a heading", "longitude=12.5\nheading=90.0\n",
       read_response("00.000000000", "012.500000000", "90.000000", "", "false", "false"),
       position_call(12.5, 45.5)},
      {"a longitude of another type, and a text", "longitude=int32 12\ntext='a\\rb'\n",
       read_response("00.000000000", "000.000000000", "0.000000", "a&#13;b", "false", "false"),
       position_call(0.0, 45.5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    unlink(store_path().c_str());
    start_service("[properties]\n" + c.properties);
    CgiResult read = run({.arg0 = "get.cgi"});
    EXPECT_EQ(read.out, c.read);
    EXPECT_EQ(read.status, 0);
    CgiResult written = run({.arg0 = "set.cgi", .query = "lat=45.5"});
    EXPECT_EQ(written.out, success_response());
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(calls(), std::vector<std::string>{c.lone_call});
  }
}

TEST_P(Properties, CarriageReturnInTheTextReachesTheClient)
{
  start_service("[properties]\ntext='line\\r\\nnext\\rlast'\n");
  CgiResult result = run({.arg0 = "get.cgi"});
  EXPECT_NE(result.out.find("<Text>line&#13;\nnext&#13;last</Text>"), std::string::npos);
  EXPECT_EQ(parsed_element(result.out, "Text"), "line\r\nnext\rlast");
}

} // namespace
} // namespace geo_test
