// SPDX-License-Identifier: MIT
#include "response_schema.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <unistd.h>
#include <vector>

namespace geo_test {
namespace {

// libxml2 reports through printf-style callbacks; this keeps what they say.
void
collect(void *context, const char *format, ...)
{
  // A message longer than 1023 bytes is cut, not overrun. Pieces are appended because libxml2 may
  // report one error through several calls. `context` has to be the std::string given at
  // registration.
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *static_cast<std::string *>(context) += line;
}

// Test `schema` for null to learn whether parsing worked: `problem` may hold mere warnings beside
// a usable schema.
struct Schema
{
  xmlSchemaPtr schema = nullptr;
  std::string problem; // why it could not be parsed
};

// Parsed once per test binary: it is the same file for every document.
const Schema &
response_schema()
{
  // A failure is kept as well: the schema is not tried again, and later XML documents get the same
  // problem reported.
  static const Schema parsed = [] {
    Schema result;
    xmlSchemaParserCtxtPtr context = xmlSchemaNewParserCtxt(GEO_RESPONSE_SCHEMA);
    // Set before the parse, or its messages would be lost. The context points into `result` and is
    // freed before `result` is returned.
    xmlSchemaSetParserErrors(context, collect, collect, &result.problem);
    result.schema = xmlSchemaParse(context);
    xmlSchemaFreeParserCtxt(context);
    if (result.schema == nullptr)
      result.problem = std::string(GEO_RESPONSE_SCHEMA) + " cannot be used: " + result.problem;
    return result;
  }();
  return parsed;
}

// The JSON answers this test program saw, each once.
std::set<std::string> &
json_answers()
{
  // Created on first use, so it does not depend on the order in which static objects are
  // initialised.
  static std::set<std::string> answers;
  return answers;
}

// One validator run for all of them: the JSON schema's validator is Python's jsonschema.
class JsonAnswerCheck : public ::testing::Environment {
public:
  // Runs after the last test. It writes each kept answer to a file of its own, passes all the
  // paths to one validator process and removes the files again. When no JSON answer was seen,
  // Python is not started.
  void TearDown() override
  {
    if (json_answers().empty())
      return;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("geo-json-answers-XXXXXX", &error);
    ASSERT_NE(dir, nullptr) << error->message;
    std::vector<std::string> argv = {GEO_PYTHON, GEO_JSON_VALIDATOR, GEO_JSON_SCHEMA};
    for (const std::string &answer : json_answers()) {
      // argv already holds three entries, so the first file is answer-3.json and its path is
      // argv[3]; the clean-up loop below starts at 3 for that reason.
      argv.push_back(std::string(dir) + "/answer-" + std::to_string(argv.size()) + ".json");
      ASSERT_TRUE(g_file_set_contents(argv.back().c_str(), answer.data(),
                                      static_cast<gssize>(answer.size()), &error))
          << error->message;
    }
    // Built after argv is complete: a push_back there may move the strings and leave these
    // pointers dangling. g_spawn_sync needs the null at the end.
    std::vector<gchar *> args;
    for (std::string &arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    g_autofree gchar *out = nullptr;
    gint status = 0;
    // Standard output is captured for the failure message and standard error is discarded. PATH is
    // not searched, so GEO_PYTHON has to be a path.
    const gboolean ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                                      nullptr, nullptr, &out, nullptr, &status, &error);
    // Comes before the assertion on `ran`, because a failed ASSERT returns from TearDown and would
    // leave the files behind. The directory must be empty for rmdir.
    for (size_t i = 3; i < argv.size(); i++)
      unlink(argv[i].c_str());
    rmdir(dir);
    ASSERT_TRUE(ran) << error->message;
    // `status` is a wait status, not an exit code. The check passes for exit code 0 and fails for
    // another code or a death by signal.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr))
        << "JSON answers that do not conform to PositionResponse.schema.json:\n"
        << out;
  }
};
::testing::Environment *const json_answer_check =
    ::testing::AddGlobalTestEnvironment(new JsonAnswerCheck);

// An empty result means no more than well-formed UTF-8 JSON. Whether the answer conforms to the
// schema is decided in JsonAnswerCheck::TearDown(), so such a failure is not tied to the test that
// caused it.
std::string
json_violations(const std::string &document)
{
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  if (!g_utf8_validate(document.data(), static_cast<gssize>(document.size()), nullptr))
    return "JSON answer that is not UTF-8";
  if (!json_parser_load_from_data(parser, document.data(), static_cast<gssize>(document.size()),
                                  &error))
    return std::string("not valid JSON: ") + error->message;
  json_answers().insert(document);
  return "";
}

} // namespace

std::string
schema_violations(const std::string &document)
{
  // The first byte decides, so JSON after leading white space would be taken for XML. An empty
  // document goes the XML way and is reported there.
  if (!document.empty() && document[0] == '{')
    return json_violations(document);
  const Schema &schema = response_schema();
  if (schema.schema == nullptr)
    return schema.problem;

  std::string messages;
  // This handler is global to libxml2 and points to a local string, so it is taken back right
  // after the parse, before any return.
  xmlSetGenericErrorFunc(&messages, collect);
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> parsed(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), "response.xml", "UTF-8",
                    XML_PARSE_NONET),
      xmlFreeDoc);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  if (!parsed)
    return "not well-formed XML: " + messages;

  messages.clear(); // warnings of a parse that succeeded
  std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> validator(
      xmlSchemaNewValidCtxt(schema.schema), xmlSchemaFreeValidCtxt);
  xmlSchemaSetValidErrors(validator.get(), collect, collect, &messages);
  if (xmlSchemaValidateDoc(validator.get(), parsed.get()) == 0)
    return "";
  // Validation returns a positive number for an invalid document and a negative one for an
  // internal error. Either may come without a message, and an empty string would mean valid to the
  // caller.
  return messages.empty() ? "invalid" : messages;
}

} // namespace geo_test
