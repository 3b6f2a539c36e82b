// SPDX-License-Identifier: MIT
#include "cgi_shared.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

gboolean
geo_cgi_wait_ready(int fd, short events, gint64 deadline)
{
  for (;;) {
    /* At most 1000 s a wait, in 32 bits: a 64-bit division would need libgcc_s on 32-bit
     * ARM. */
    const gint64 left = deadline - g_get_monotonic_time();
    const gint32 slice = static_cast<gint32>(CLAMP(left, 0, 1000 * G_TIME_SPAN_SECOND));
    if (slice <= 0)
      return FALSE;
    struct pollfd ready = {fd, events, 0};
    /* Rounded up: a poll woken a little before the deadline must not become a spin on 0 ms. */
    int got = poll(&ready, 1, (slice + 999) / 1000);
    if (got < 0 && errno == EINTR)
      continue;
    if (got != 0)
      return got > 0;
  }
}

const char *
geo_cgi_find_pair(const GString *pairs, const char *name)
{
  const char *entry = pairs->str;
  const char *end = pairs->str + pairs->len;
  while (entry < end) {
    const char *value = entry + strlen(entry) + 1;
    if (strcmp(entry, name) == 0)
      return value;
    entry = value + strlen(value) + 1;
  }
  return nullptr;
}
