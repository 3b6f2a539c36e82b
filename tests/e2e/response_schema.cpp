// SPDX-License-Identifier: MIT
#include "response_schema.h"

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace geo_test {
namespace {

// libxml2 reports through printf-style callbacks; this keeps what they say.
void
collect(void *context, const char *format, ...)
{
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *static_cast<std::string *>(context) += line;
}

struct Schema
{
  xmlSchemaPtr schema = nullptr;
  std::string problem; // why it could not be parsed
};

// Parsed once per test binary: it is the same file for every document.
const Schema &
response_schema()
{
  static const Schema parsed = [] {
    Schema result;
    xmlSchemaParserCtxtPtr context = xmlSchemaNewParserCtxt(GEO_RESPONSE_SCHEMA);
    xmlSchemaSetParserErrors(context, collect, collect, &result.problem);
    result.schema = xmlSchemaParse(context);
    xmlSchemaFreeParserCtxt(context);
    if (result.schema == nullptr)
      result.problem = std::string(GEO_RESPONSE_SCHEMA) + " cannot be used: " + result.problem;
    return result;
  }();
  return parsed;
}

} // namespace

std::string
schema_violations(const std::string &document)
{
  const Schema &schema = response_schema();
  if (schema.schema == nullptr)
    return schema.problem;

  std::string messages;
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
  return messages.empty() ? "invalid" : messages;
}

} // namespace geo_test
