// SPDX-License-Identifier: MIT
#include "http_client.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

namespace geo_test {
namespace {

// A line ends with LF, and with CR LF where the server writes that: busybox passes the CGI
// program's own LF-only header lines on unchanged.
bool
take_line(std::string &text, std::string *ret_line)
{
  size_t end = text.find('\n');
  if (end == std::string::npos)
    return false;
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  text.erase(0, end + 1);
  *ret_line = line;
  return true;
}

// Whether `text` holds a whole header block; if so, what follows it.
bool
skip_headers(std::string &text)
{
  std::string rest = text, line;
  while (take_line(rest, &line))
    if (line.empty()) {
      text = rest;
      return true;
    }
  return false;
}

HttpResponse
parse(std::string text)
{
  HttpResponse response;
  if (!take_line(text, &response.status_line)) {
    ADD_FAILURE() << "no status line in: " << text;
    return response;
  }
  // curl shows the header block of each response of an authentication exchange (the 401
  // before the credentials are sent), without its body; the last response is the answer.
  std::string after = text;
  if (skip_headers(after) && after.compare(0, 5, "HTTP/") == 0)
    return parse(after);
  std::string line;
  while (take_line(text, &line) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a header line: " << line;
      continue;
    }
    size_t value = line.find_first_not_of(" \t", colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  response.body = text;
  return response;
}

HttpResponse
curl(std::vector<std::string> arguments)
{
  // -q: no curlrc; no proxy, whatever the environment says; no globbing of [] and {}.
  std::vector<std::string> argv = {GEO_CURL,    "-q", "--silent",  "--show-error", "--include",
                                   "--noproxy", "*",  "--globoff", "--max-time",   "60"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char *> pointers;
  for (std::string &word : argv)
    pointers.push_back(word.data());
  pointers.push_back(nullptr);
  gchar *env[] = {const_cast<gchar *>("PATH=/usr/bin:/bin"), nullptr};

  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  gboolean spawned = g_spawn_sync(nullptr, pointers.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  &out, &err, &wait_status, &error);
  std::string output = out != nullptr ? out : "";
  std::string messages = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  if (!spawned) {
    ADD_FAILURE() << "cannot run curl: " << error->message;
    g_error_free(error);
    return {};
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    ADD_FAILURE() << "curl failed (wait status " << wait_status << "): " << messages;
    return {};
  }
  return parse(output);
}

} // namespace

std::vector<std::string>
HttpResponse::values(const std::string &name) const
{
  std::vector<std::string> found;
  for (const auto &[key, value] : headers)
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0)
      found.push_back(value);
  return found;
}

HttpResponse
http_get(const std::string &url, const std::vector<std::string> &curl_options)
{
  std::vector<std::string> arguments = curl_options;
  arguments.push_back(url);
  return curl(arguments);
}

HttpResponse
http_post_form(const std::string &url, const std::string &form,
               const std::vector<std::string> &curl_options)
{
  // --data-raw sends the text as it is (no "@file"), with the form's content type.
  std::vector<std::string> arguments = curl_options;
  arguments.insert(arguments.end(), {"--data-raw", form, url});
  return curl(arguments);
}

} // namespace geo_test
