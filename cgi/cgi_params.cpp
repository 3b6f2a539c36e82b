// SPDX-License-Identifier: MIT
#include "cgi_params.h"
#include "cgi_front.h"
#include "cgi_shared.h"

#include <string.h>

#include <glib.h>

#include <string_view>

#ifndef GEO_CGI_BODY_DEADLINE
#error "GEO_CGI_BODY_DEADLINE is the seconds a request body may take to arrive; the build sets it"
#endif

namespace {

/* The largest form body read; a larger one is left unread and its parameters are absent. */
constexpr guint64 GEO_CGI_MAX_BODY = 65536;

constexpr std::string_view GEO_CGI_FORM_TYPE = "application/x-www-form-urlencoded";

/* The captured parameters, decoded, in request order, as "name\0value\0name\0value\0...".
 * One buffer keeps the capture to a handful of allocations per request, and a lookup that
 * walks it in order makes the first occurrence win without any bookkeeping. Lookups are
 * linear, which for the few names a request asks for is cheaper than building a hash table,
 * and cannot be driven quadratic by colliding names. */
struct GeoCgiState
{
  GString *pairs;           /* NULL until CGI_save_env() and after CGI_cleanup() */
  gboolean body_incomplete; /* the capture's answer, for a second CGI_save_env() */
};
GeoCgiState geo_cgi_state;

/* No decoded text may hold a NUL: it would cut the value short, and split the buffer above
 * in the wrong place. So %00, like a malformed escape, stays as written, and a raw NUL byte
 * (which only a body can carry) is written as "%00" too. */
void
geo_cgi_append_decoded(GString *out, std::string_view text)
{
  static constexpr std::string_view special("+%\0", 3);
  while (!text.empty()) {
    gsize run = text.find_first_of(special);
    if (run == std::string_view::npos)
      run = text.size();
    g_string_append_len(out, text.data(), run);
    text.remove_prefix(run);
    if (text.empty())
      break;

    gchar c = text[0];
    gsize used = 1;
    if (c == '+') {
      g_string_append_c(out, ' ');
    } else if (c == '\0') {
      g_string_append_len(out, "%00", 3);
    } else if (text.size() >= 3 && g_ascii_isxdigit(text[1]) && g_ascii_isxdigit(text[2]) &&
               (text[1] != '0' || text[2] != '0')) {
      g_string_append_c(out, g_ascii_xdigit_value(text[1]) * 16 + g_ascii_xdigit_value(text[2]));
      used = 3;
    } else {
      /* Only the '%' is taken here: what follows it is decoded as ordinary text. */
      g_string_append_c(out, '%');
    }
    text.remove_prefix(used);
  }
}

void
geo_cgi_add_pair(GString *pairs, std::string_view pair)
{
  gsize equals = pair.find('=');
  gsize name_length = equals == std::string_view::npos ? pair.size() : equals;
  geo_cgi_append_decoded(pairs, std::string_view(pair.data(), name_length));
  g_string_append_c(pairs, '\0');
  if (equals != std::string_view::npos)
    geo_cgi_append_decoded(pairs,
                           std::string_view(pair.data() + equals + 1, pair.size() - equals - 1));
  g_string_append_c(pairs, '\0');
}

void
geo_cgi_add_pairs(GString *pairs, std::string_view text)
{
  while (!text.empty()) {
    gsize amp = text.find('&');
    gsize length = amp == std::string_view::npos ? text.size() : amp;
    if (length > 0)
      geo_cgi_add_pair(pairs, std::string_view(text.data(), length));
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
  }
}

/* Parameters after ';' (a charset) do not change how the body is encoded. */
gboolean
geo_cgi_is_form_type(const gchar *content_type)
{
  if (content_type == nullptr)
    return FALSE;
  std::string_view type(content_type);
  gsize semicolon = type.find(';');
  if (semicolon != std::string_view::npos)
    type = std::string_view(type.data(), semicolon);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  return type.size() == GEO_CGI_FORM_TYPE.size() &&
         g_ascii_strncasecmp(type.data(), GEO_CGI_FORM_TYPE.data(), type.size()) == 0;
}

/* The length of the body the request announces, or FALSE when there is none to read. Only
 * plain digits are accepted: a sign, blanks or trailing text mean the length is not to be
 * trusted. */
gboolean
geo_cgi_body_length(gsize *out_length)
{
  const gchar *text = geo_cgi_variable("CONTENT_LENGTH");
  if (text == nullptr || !g_ascii_isdigit(text[0]))
    return FALSE;
  guint64 length = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 1, GEO_CGI_MAX_BODY, &length, nullptr))
    return FALSE;
  *out_length = length;
  return TRUE;
}

/* Only a form posted as such carries parameters. */
gboolean
geo_cgi_body_is_form(void)
{
  return g_strcmp0(geo_cgi_variable("REQUEST_METHOD"), "POST") == 0 &&
         geo_cgi_is_form_type(geo_cgi_variable("CONTENT_TYPE"));
}

/* Exactly `length` bytes, never more: the server may keep stdin open past the body, and a
 * read beyond it would wait for the client. A body cut short is no body, and so is one that
 * has not come in whole by the deadline: a client that stalls, or trickles a byte at a time,
 * holds the request no longer than that. */
gchar *
geo_cgi_read_body(gsize length)
{
  const gint64 deadline = g_get_monotonic_time() + geo_cgi_body_deadline_time();
  g_autofree gchar *body = g_new(gchar, length);
  gsize done = 0;
  while (done < length) {
    gssize got = geo_cgi_read_input(body + done, length - done, deadline);
    if (got <= 0)
      return nullptr;
    done += got;
  }
  return g_steal_pointer(&body);
}

} // namespace

gint64
geo_cgi_body_deadline_time(void)
{
  return GEO_CGI_BODY_DEADLINE * G_TIME_SPAN_SECOND;
}

int
CGI_save_env(void)
{
  /* A second capture keeps the first: the body cannot be read twice, and values already
   * handed out stay valid. */
  if (geo_cgi_state.pairs != nullptr)
    return geo_cgi_state.body_incomplete;

  const gchar *query = geo_cgi_variable("QUERY_STRING");
  std::string_view query_text(query != nullptr ? query : "");
  GString *pairs = g_string_sized_new(query_text.size() + 2);
  geo_cgi_add_pairs(pairs, query_text);

  gsize body_length = 0;
  gboolean body_incomplete = FALSE;
  /* Any other announced body is read too, and dropped: a server that hands the program a
   * socket (Apache's mod_cgid) cuts the answer short when the program leaves unread input. */
  if (geo_cgi_body_length(&body_length)) {
    const gboolean is_form = geo_cgi_body_is_form();
    g_autofree gchar *body = geo_cgi_read_body(body_length);
    if (body != nullptr && is_form)
      geo_cgi_add_pairs(pairs, std::string_view(body, body_length));
    else if (body == nullptr && is_form)
      body_incomplete = TRUE;
  }

  geo_cgi_state.pairs = pairs;
  geo_cgi_state.body_incomplete = body_incomplete;
  return body_incomplete;
}

const char *
CGI_get_value(const char *name)
{
  if (geo_cgi_state.pairs == nullptr || name == nullptr)
    return nullptr;

  return geo_cgi_find_pair(geo_cgi_state.pairs, name);
}

void
CGI_cleanup(void)
{
  if (geo_cgi_state.pairs != nullptr)
    g_string_free(geo_cgi_state.pairs, TRUE);
  geo_cgi_state.pairs = nullptr;
  geo_cgi_state.body_incomplete = FALSE;
}
