// SPDX-License-Identifier: MIT
// The request decoding of our CGI library against a plain reference decoder. The input
// chooses REQUEST_METHOD, CONTENT_TYPE and CONTENT_LENGTH (mostly from tables, so that the
// interesting combinations are near, or as raw text) and gives QUERY_STRING and the body,
// which reaches fd 0 through a memfd as a web server's pipe would.

#include "cgi_params.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Aborting is what makes libFuzzer report the input as a crash and keep it. The detail names the
// parameter concerned, where there is one.
void
require(bool condition, const char *what, const std::string &detail = "")
{
  if (condition)
    return;
  fprintf(stderr, "fuzz_cgi_params: %s %s\n", what, detail.c_str());
  abort();
}

// The documented decoding, written for clarity rather than speed.
std::string
reference_decode(std::string_view text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    // An escape needs two hex digits after the percent sign, so "%4" at the end and "%zz" stay as
    // they are. "%00" also stays as three characters, since a decoded NUL would end the C string.
    const bool escape = c == '%' && i + 2 < text.size() &&
                        isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                        !(text[i + 1] == '0' && text[i + 2] == '0');
    if (c == '+') {
      out += ' ';
    } else if (c == '\0') {
      out += "%00"; // a raw NUL would cut the value short
    } else if (escape) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own step this passes all three characters of the escape, so "%41"
      // adds one "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void
reference_add_pairs(std::string_view text, Pairs *pairs)
{
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: the last pair sets amp to the size and start to one
  // past it. Empty pairs are skipped, so "a=1&&b=2&" gives two.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos)
      amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    if (!pair.empty()) {
      // The text is split before it is decoded, so %26 and %3D never separate anything. Only the
      // first equals sign counts: "a=b=c" is a with "b=c", and "=x" has an empty name.
      size_t equals = pair.find('=');
      if (equals == std::string_view::npos)
        pairs->emplace_back(reference_decode(pair), "");
      else
        pairs->emplace_back(reference_decode(pair.substr(0, equals)),
                            reference_decode(pair.substr(equals + 1)));
    }
    start = amp + 1;
  }
}

bool
reference_is_form(const std::optional<std::string> &type)
{
  if (!type)
    return false;
  // Without a semicolon, find gives npos and substr keeps the whole text, so a type with and
  // without parameters takes the same path.
  std::string t = type->substr(0, type->find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.erase(0, 1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
    t.pop_back();
  for (char &c : t)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return t == "application/x-www-form-urlencoded";
}

// Digits only, 1 to 65536; leading zeros are still digits.
std::optional<size_t>
reference_length(const std::optional<std::string> &text)
{
  if (!text || text->empty())
    return std::nullopt;
  for (char c : *text)
    if (c < '0' || c > '9')
      return std::nullopt;
  // For a text of zeros only, the search gives npos and min turns it into the size, leaving no
  // digits, which is refused. "00012" becomes "12".
  std::string digits = text->substr(std::min(text->find_first_not_of('0'), text->size()));
  // Checking the digit count first keeps std::stoul from throwing on a huge number.
  // 18446744073709551617 is 2^64 + 1, which would look like 1 to a 64-bit parser that wraps.
  if (digits.empty() || digits.size() > 5)
    return std::nullopt;
  size_t length = std::stoul(digits);
  if (length < 1 || length > 65536)
    return std::nullopt;
  return length;
}

// The first match wins. The query's pairs are added before the body's, so a query value hides a
// body value of the same name. An absent name gives nullopt, which differs from an empty value.
std::optional<std::string>
reference_lookup(const Pairs &pairs, const std::string &name)
{
  for (const auto &[key, value] : pairs)
    if (key == name)
      return value;
  return std::nullopt;
}

// An environment value cannot hold a NUL: what the server could pass ends there.
std::string
until_nul(std::string text)
{
  return text.substr(0, text.find('\0'));
}

// Inputs run one after another in the same process, so an absent variable must be removed, or the
// value from an earlier input would remain.
void
set_or_unset(const char *name, const std::optional<std::string> &value)
{
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

void
put_body_on_stdin(const std::string &body)
{
  int fd = memfd_create("body", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create");
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    require(n > 0, "write to memfd");
    done += static_cast<size_t>(n);
  }
  // The duplicate on fd 0 shares its offset with this descriptor, so without the rewind the reader
  // would start at the end and find no body.
  require(lseek(fd, 0, SEEK_SET) == 0, "lseek");
  require(dup2(fd, STDIN_FILENO) == STDIN_FILENO, "dup2");
  // Descriptor 0 keeps the memfd alive. Closing this one stops each input from using up another
  // descriptor, and the next dup2 releases the old body.
  close(fd);
}

// Method names are compared exactly, so "post" and the empty text do not cause the body to be
// read.
const std::array<std::optional<std::string>, 7> kMethods = {std::nullopt, "GET", "POST", "HEAD",
                                                            "post",       "PUT", ""};
const std::array<std::optional<std::string>, 6> kTypes = {
    std::nullopt,
    "application/x-www-form-urlencoded",
    "application/x-www-form-urlencoded; charset=UTF-8",
    " Application/X-WWW-Form-Urlencoded\t;",
    "multipart/form-data",
    "text/plain"};

// CONTENT_LENGTH: absent, or relative to the body's real size, or one of the edge texts.
std::optional<std::string>
choose_length(uint8_t choice, size_t body_size)
{
  // Relative lengths reach both sides of the real size: for a 10-byte body, 11 is incomplete and 9
  // cuts the last byte. A leading zero is accepted, while a sign or a space makes the length
  // invalid.
  switch (choice) {
  case 0:
    return std::nullopt;
  case 1:
    return std::to_string(body_size);
  case 2:
    return std::to_string(body_size + 1);
  case 3:
    return std::to_string(body_size > 0 ? body_size - 1 : 0);
  case 4:
    return "0" + std::to_string(body_size);
  case 5:
    return "+" + std::to_string(body_size);
  case 6:
    return " " + std::to_string(body_size);
  case 7:
    return std::to_string(body_size) + " ";
  case 8:
    return "-" + std::to_string(body_size);
  case 9:
    return "65536";
  case 10:
    return "65537";
  case 11:
    return "18446744073709551617";
  default:
    return "";
  }
}
// One past the choices of choose_length, where 12 reaches the default. A new case there must raise
// this number too.
constexpr uint8_t kRawChoice = 13;

const char *const kNames[] = {"lat", "lng", "text", "heading", "valid_pos", "valid_heading"};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzedDataProvider input(data, size);
  // The range includes its upper end, so a choice equal to the table's size is possible and stands
  // for raw text. The type is chosen the same way.
  const uint8_t method_choice = input.ConsumeIntegralInRange<uint8_t>(0, kMethods.size());
  const uint8_t type_choice = input.ConsumeIntegralInRange<uint8_t>(0, kTypes.size());
  const uint8_t length_choice = input.ConsumeIntegralInRange<uint8_t>(0, kRawChoice);
  const std::string query = until_nul(input.ConsumeRandomLengthString());
  std::optional<std::string> method = method_choice < kMethods.size()
                                          ? kMethods[method_choice]
                                          : until_nul(input.ConsumeRandomLengthString());
  std::optional<std::string> type = type_choice < kTypes.size()
                                        ? kTypes[type_choice]
                                        : until_nul(input.ConsumeRandomLengthString());
  std::optional<std::string> raw_length;
  if (length_choice == kRawChoice)
    raw_length = until_nul(input.ConsumeRandomLengthString());
  // This takes all that is left of the input, so every other value must be drawn before it.
  const std::string body = input.ConsumeRemainingBytesAsString();
  const std::optional<std::string> length =
      length_choice == kRawChoice ? raw_length : choose_length(length_choice, body.size());

  setenv("QUERY_STRING", query.c_str(), 1);
  set_or_unset("REQUEST_METHOD", method);
  set_or_unset("CONTENT_TYPE", type);
  set_or_unset("CONTENT_LENGTH", length);
  put_body_on_stdin(body);

  Pairs pairs;
  reference_add_pairs(query, &pairs);
  const std::optional<size_t> body_length = reference_length(length);
  // An absent method compares unequal to "POST", so no separate check for it is needed.
  const bool body_read = method == "POST" && reference_is_form(type) && body_length;
  // Standard input ends after the body: a longer announced one never arrives whole.
  const bool incomplete = body_read && *body_length > body.size();
  // An incomplete body adds no pairs at all, not even those that did arrive; only the query's are
  // expected. A body longer than announced is cut to the announced length.
  if (body_read && !incomplete)
    reference_add_pairs(std::string_view(body).substr(0, *body_length), &pairs);

  // The six names the program asks for, and a few the request itself names.
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  for (size_t i = 0; i < pairs.size() && i < 4; i++)
    names.push_back(pairs[i].first);
  // The empty name is a real key when a pair such as "=x" is present, and otherwise must be
  // reported as absent.
  names.push_back("");

  require((CGI_save_env() != 0) == incomplete, "incomplete body reported wrongly");
  std::vector<const char *> values;
  for (const std::string &name : names)
    values.push_back(CGI_get_value(name.c_str()));
  // A second capture keeps the first, its answer, and values handed out where they are.
  require((CGI_save_env() != 0) == incomplete, "second capture answers differently");
  for (size_t i = 0; i < names.size(); i++) {
    // This compares pointers, not text: a value handed out before the second capture must still be
    // at the same address.
    require(CGI_get_value(names[i].c_str()) == values[i], "value moved for", names[i]);
    const std::optional<std::string> expected = reference_lookup(pairs, names[i]);
    // A name without an equals sign is present with an empty value, so it must give an empty
    // string and not a null pointer.
    require(expected.has_value() == (values[i] != nullptr), "presence differs for", names[i]);
    if (expected)
      require(*expected == values[i], "value differs for", names[i]);
  }
  // The captured request is process-wide and the second capture keeps the first, so without this
  // the next input would be checked against old values.
  CGI_cleanup();
  for (const char *name : kNames)
    require(CGI_get_value(name) == nullptr, "value after cleanup for", name);
  return 0;
}
