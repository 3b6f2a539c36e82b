// SPDX-License-Identifier: MIT
#include "captured.h"
#include "response/response.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the XML answers byte for byte, and then the text functions for escaping and for
// characters XML cannot carry. Answers are caught from standard output and compared with this
// header block followed by a document. For errors, error_body strips the block and error_document
// builds the text to expect. The block has no Vary line and ends with the blank line that parts it
// from the body.
const std::string kHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                            "Pragma: no-cache\n"
                            "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                            "Content-Type: application/xml\n"
                            "\n";

// Takes over the record, which may be null: the response function clears it through the local
// pointer, so a caller must not use or free it afterwards. The checks are EXPECT because ASSERT
// needs a function returning void.
std::string
error_body(GeoErrorCode code, GError *recorded)
{
  GError *error = recorded;
  std::string out = captured([&] { geo_response_error(GEO_REPRESENTATION_XML, code, &error); });
  EXPECT_EQ(error, nullptr) << "the error record is cleared";
  EXPECT_EQ(out.substr(0, kHeader.size()), kHeader);
  return out.substr(kHeader.size());
}

// Puts both arguments in as they are, so the description must be passed already escaped. The
// document ends without a line feed.
std::string
error_document(const std::string &code, const std::string &description)
{
  return "<PositionResponse SchemaVersion=\"1.0\">\n<Error>\n<SetError>\n<ErrorCode>" + code +
         "</ErrorCode>\n<ErrorDescription>" + description +
         "</ErrorDescription>\n</SetError>\n</Error>\n</PositionResponse>";
}

TEST(Response, HeaderBlockAndGeneralSuccess)
{
  std::string out = captured([] { geo_response_general_success(GEO_REPRESENTATION_XML); });
  // Counted apart from the constant, so that a slip in it shows: 45, 17, 39 and 30 bytes for the
  // four lines and 1 for the blank one.
  EXPECT_EQ(kHeader.size(), 132u);
  EXPECT_EQ(out, kHeader + "<PositionResponse SchemaVersion=\"1.0\">\n<Success>\n"
                           "<GeneralSuccess/>\n</Success>\n</PositionResponse>");
  // 132 bytes of header and 97 of document, with no line feed after the last tag.
  EXPECT_EQ(out.size(), 229u);
}

TEST(Response, ErrorDocumentsWithoutMessage)
{
  struct Case
  {
    GeoErrorCode code;
    const char *text;
    // Length of the body without the header: 161 bytes of markup and code digit plus the text, so
    // the 17 characters of "Invalid parameter" give 178.
    size_t size;
  };
  const Case cases[] = {
      {GEO_ERROR_INVALID_PARAMETER, "Invalid parameter", 178},
      {GEO_ERROR_INVALID_VALUE, "Invalid value", 174},
      {GEO_ERROR_INTERNAL, "Internal error", 175},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string body = error_body(c.code, nullptr);
    EXPECT_EQ(body, error_document(std::to_string(c.code), c.text));
    EXPECT_EQ(body.size(), c.size);
    // An error whose message is empty gives the same first form, with no colon.
    EXPECT_EQ(error_body(c.code, g_error_new_literal(G_IO_ERROR, 0, "")), body);
  }
}

TEST(Response, ErrorMessageIsAppendedWholeAndEscaped)
{
  // The code shown is the one passed in, whatever the record's domain and code.
  EXPECT_EQ(error_body(GEO_ERROR_INTERNAL, g_error_new_literal(G_DBUS_ERROR, 17, "bus gone")),
            error_document("3", "Internal error: bus gone"));
  EXPECT_EQ(
      error_body(GEO_ERROR_INVALID_VALUE, g_error_new_literal(GEO_ERROR, 3, "a <b> & \"c\" 'd'")),
      error_document("2", "Invalid value: a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;"));
  // A long message is never cut: the document stays complete.
  std::string message(1000, 'm');
  EXPECT_EQ(error_body(GEO_ERROR_INTERNAL, g_error_new_literal(GEO_ERROR, 3, message.c_str())),
            error_document("3", "Internal error: " + message));
  // What XML cannot carry becomes U+FFFD, before the escape; a carriage return a reference.
  EXPECT_EQ(
      error_body(GEO_ERROR_INTERNAL,
                 g_error_new_literal(GEO_ERROR, 3, "a\x01<\x1b\xef\xbf\xbf\xef\xbf\xbe\r\n\t")),
      error_document("3", "Internal error: a\xef\xbf\xbd&lt;\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                          "&#13;\n\t"));
}

// The six strings are latitude, longitude, heading, text and the valid flags of position and
// heading. No representation is passed, as this function writes the XML form.
TEST(Response, ReadDocument)
{
  std::string defaults = captured([] {
    geo_response_read_success("00.000000000", "000.000000000", "0.000000", "", "false", "false");
  });
  const std::string expected = "<PositionResponse SchemaVersion=\"1.0\">\n<Success>\n<GetSuccess>\n"
                               "<Location>\n<Lat>00.000000000</Lat>\n<Lng>000.000000000</Lng>\n"
                               "<Heading>0.000000</Heading>\n</Location>\n<Text></Text>\n"
                               "<ValidPosition>false</ValidPosition>\n"
                               "<ValidHeading>false</ValidHeading>\n</GetSuccess>\n</Success>\n"
                               "</PositionResponse>";
  EXPECT_EQ(defaults, kHeader + expected);
  EXPECT_EQ(expected.size(), 292u);

  // Values are put in unchanged and in their own lines; a long text is written whole.
  std::string text(600, 'x');
  std::string out = captured([&] {
    geo_response_read_success("4530.5000000", "01200.2500000", "90.000000", text.c_str(), "true",
                              "false");
  });
  EXPECT_EQ(out, kHeader +
                     "<PositionResponse SchemaVersion=\"1.0\">\n<Success>\n<GetSuccess>\n"
                     "<Location>\n<Lat>4530.5000000</Lat>\n<Lng>01200.2500000</Lng>\n"
                     "<Heading>90.000000</Heading>\n</Location>\n<Text>" +
                     text +
                     "</Text>\n<ValidPosition>true</ValidPosition>\n"
                     "<ValidHeading>false</ValidHeading>\n</GetSuccess>\n</Success>\n"
                     "</PositionResponse>");
}

// The escape is not to be applied twice: the ampersand of an already escaped one is escaped again.
// The control byte 01 passes through, since replacing it is the job of the function tested below.
TEST(Escape, Table)
{
  struct Case
  {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"a<b", "a&lt;b"},
      {"&amp;", "&amp;amp;"},
      {"=;# 09azAZ\n\t\x01", "=;# 09azAZ\n\t\x01"},
      // Raw, XML parsers would hand clients a line feed in its place.
      {"a\rb\r\n", "a&#13;b&#13;\n"},
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
      {std::string(50, '"'),
       [] {
         std::string s;
         for (int i = 0; i < 50; i++)
           s += "&quot;";
         return s;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    g_autofree gchar *escaped = geo_xml_escape(c.in.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::string(escaped), c.out);
    // Starting from "x" shows that the append variant keeps what the string already holds.
    g_autoptr(GString) appended = g_string_new("x");
    geo_xml_escape_append(appended, c.in.c_str());
    EXPECT_EQ(std::string(appended->str), "x" + c.out);
  }
  g_autofree gchar *five = geo_xml_escape("\"&'<>");
  // 6 + 5 + 6 + 4 + 4 bytes, in the order of the input.
  EXPECT_EQ(strlen(five), 25u);
}

TEST(Escape, CharactersXmlCannotCarry)
{
  struct Case
  {
    std::string in;
    // Bytes taken by the misfit the string begins with, or 0 if it has none: 1 for a control byte,
    // 3 for U+FFFE or U+FFFF in UTF-8.
    size_t first_misfit_length;
    std::string replaced;
  };
  // U+FFFD itself, DEL and U+0085 are kept. So is the cut-off sequence ef bf, which lacks the
  // third byte that would make it a misfit.
  const Case cases[] = {
      {"plain \t\n\r", 0, "plain \t\n\r"},
      {"\x01x", 1, "\xef\xbf\xbdx"},
      {"\x1f", 1, "\xef\xbf\xbd"},
      {"\xef\xbf\xbe!", 3, "\xef\xbf\xbd!"},
      {"\xef\xbf\xbf", 3, "\xef\xbf\xbd"},
      {"\xef\xbf\xbd\x7f\xc2\x85", 0, "\xef\xbf\xbd\x7f\xc2\x85"},
      {"\xef\xbf", 0, "\xef\xbf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(geo_xml_misfit_length(c.in.c_str()), c.first_misfit_length);
    g_autofree gchar *replaced = geo_xml_replace_misfits(c.in.c_str());
    // One U+FFFD stands for a whole character, not for a byte: the three bytes of U+FFFE become
    // three, while the two bytes of the second case become four.
    EXPECT_EQ(std::string(replaced), c.replaced);
  }
}

} // namespace
