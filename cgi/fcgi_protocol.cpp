// SPDX-License-Identifier: MIT
#include "fcgi_protocol.h"

namespace {

// Turns FastCGI records from bytes into values and back, without any I/O or state of its own. The
// parsing functions read bytes the caller already holds and return FALSE on a form they do not
// accept. The appending ones add to the caller's string, so successive calls lay out a whole
// answer that can be sent in one go, each record's header coming from one shared helper.
constexpr guint8 GEO_FCGI_VERSION = 1;

void
geo_fcgi_append_header(GString *out, guint8 type, guint16 request_id, gsize content_length)
{
  // Numbers go high byte first: a length of 300 becomes 1 and 44. Only 16 bits of `content_length`
  // are written, so callers must split longer content first. The last two bytes are the padding
  // length, none here, and a reserved one.
  const char header[GEO_FCGI_HEADER_SIZE] = {
      static_cast<char>(GEO_FCGI_VERSION),
      static_cast<char>(type),
      static_cast<char>(request_id >> 8),
      static_cast<char>(request_id & 0xff),
      static_cast<char>(content_length >> 8),
      static_cast<char>(content_length & 0xff),
      0,
      0,
  };
  g_string_append_len(out, header, sizeof header);
}

/* A length of a name-value pair: one byte below 128, else four with the top bit set. */
gboolean
geo_fcgi_take_length(std::string_view *stream, gsize *out_length)
{
  if (stream->empty())
    return FALSE;
  // Through guint8 because char may be signed, and a byte from 0x80 up would then widen to a
  // negative number.
  const auto byte = [stream](gsize i) { return static_cast<guint8>((*stream)[i]); };
  if ((byte(0) & 0x80) == 0) {
    *out_length = byte(0);
    stream->remove_prefix(1);
    return TRUE;
  }
  // The bytes 0x80 0 1 0 give 256: the top bit only marks the long form and is masked off.
  if (stream->size() < 4)
    return FALSE;
  *out_length = static_cast<gsize>(byte(0) & 0x7f) << 24 | static_cast<gsize>(byte(1)) << 16 |
                static_cast<gsize>(byte(2)) << 8 | byte(3);
  stream->remove_prefix(4);
  return TRUE;
}

} // namespace

gboolean
geo_fcgi_parse_header(const guint8 *bytes, GeoFcgiHeader *out_header)
{
  // No length is passed: the caller must have a whole header's bytes at hand.
  if (bytes[0] != GEO_FCGI_VERSION)
    return FALSE;
  out_header->type = bytes[1];
  out_header->request_id = static_cast<guint16>(bytes[2] << 8 | bytes[3]);
  out_header->content_length = static_cast<guint16>(bytes[4] << 8 | bytes[5]);
  out_header->padding_length = bytes[6];
  return TRUE;
}

gboolean
geo_fcgi_parse_begin(std::string_view content, guint16 *out_role, gboolean *out_keep)
{
  if (content.size() != 8)
    return FALSE;
  *out_role =
      static_cast<guint16>(static_cast<guint8>(content[0]) << 8 | static_cast<guint8>(content[1]));
  *out_keep = (static_cast<guint8>(content[2]) & GEO_FCGI_KEEP_CONN) != 0;
  return TRUE;
}

void
geo_fcgi_append_content(GString *out, GeoFcgiType type, guint16 request_id,
                        std::string_view content)
{
  // Empty content appends nothing at all, since a record of length 0 would end the stream.
  while (!content.empty()) {
    const gsize length = MIN(content.size(), GEO_FCGI_MAX_CONTENT);
    geo_fcgi_append_header(out, type, request_id, length);
    g_string_append_len(out, content.data(), static_cast<gssize>(length));
    content.remove_prefix(length);
  }
}

void
geo_fcgi_append_stream(GString *out, GeoFcgiType type, guint16 request_id, std::string_view content)
{
  geo_fcgi_append_content(out, type, request_id, content);
  // The empty record tells the peer that the stream is over, so this is called once per stream,
  // with all its content.
  geo_fcgi_append_header(out, type, request_id, 0);
}

void
geo_fcgi_append_end(GString *out, guint16 request_id, guint32 app_status,
                    GeoFcgiProtocolStatus protocol_status)
{
  geo_fcgi_append_header(out, GEO_FCGI_END_REQUEST, request_id, 8);
  const char body[8] = {
      static_cast<char>(app_status >> 24),
      static_cast<char>((app_status >> 16) & 0xff),
      static_cast<char>((app_status >> 8) & 0xff),
      static_cast<char>(app_status & 0xff),
      static_cast<char>(protocol_status),
      0,
      0,
      0,
  };
  g_string_append_len(out, body, sizeof body);
}

gboolean
geo_fcgi_decode_params(std::string_view stream, GString *pairs)
{
  // `pairs` may hold earlier pairs: a malformed stream takes back only what this call added.
  const gsize start = pairs->len;
  while (!stream.empty()) {
    gsize name_length = 0;
    gsize value_length = 0;
    /* Compared with what is left, never added: four-byte lengths overflow 32 bits. */
    if (!geo_fcgi_take_length(&stream, &name_length) ||
        !geo_fcgi_take_length(&stream, &value_length) || name_length > stream.size() ||
        value_length > stream.size() - name_length) {
      g_string_truncate(pairs, start);
      return FALSE;
    }
    // Lengths 3 and 2 before "FOObar" give the name "FOO" and the value "ba", and "r" starts the
    // next pair.
    const std::string_view name = stream.substr(0, name_length);
    const std::string_view value = stream.substr(name_length, value_length);
    stream.remove_prefix(name_length + value_length);
    /* Kept as C strings, which is all a variable can be: a name holding a NUL is no
     * variable's, and a value ends at its first NUL, as it would in an environment. Never
     * cut where the next pair would seem to begin. */
    if (name.find('\0') != std::string_view::npos)
      continue;
    g_string_append_len(pairs, name.data(), static_cast<gssize>(name.size()));
    g_string_append_c(pairs, '\0');
    // Without a NUL, find() gives npos, the largest size, so MIN picks the whole value.
    g_string_append_len(pairs, value.data(),
                        static_cast<gssize>(MIN(value.size(), value.find('\0'))));
    g_string_append_c(pairs, '\0');
  }
  return TRUE;
}
