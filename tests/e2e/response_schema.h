// SPDX-License-Identifier: MIT
#pragma once

// Checks a response document against docs/PositionResponse.xsd, the schema published for
// web clients.

#include <string>

namespace geo_test {

// Empty when `document` (the body after the header block) is well-formed and valid; else
// what the parser or the validator found.
std::string schema_violations(const std::string &document);

} // namespace geo_test
