// SPDX-License-Identifier: MIT
#pragma once

// Checks a response document against the schemas published for web clients:
// docs/PositionResponse.xsd, and for a JSON answer docs/PositionResponse.schema.json.

#include <string>

namespace geo_test {

// Empty when `document` (the body after the header block) is well-formed and valid; else
// what the parser or the validator found. A JSON answer (one that starts with "{") is parsed
// here and kept: the test program validates all it kept against the JSON schema at its end,
// and fails when one is invalid.
std::string schema_violations(const std::string &document);

} // namespace geo_test
