// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* A stream that its page can end: behind a server that holds the stream back until it ends
 * (lighttpd without its stream setting), the stream's process never sees its client go, and
 * would hold its slot for its whole lifetime. The page names its stream with an id of its own
 * making (random, 32 lowercase hexadecimal digits, in the stream's query as `stream=ID`);
 * while the stream runs, a FIFO "stream-ID" in the slot directory is open for reading in its
 * process, and a request `end_stream=ID` opens it for writing, which ends that stream. Only
 * who knows the id can name it; a process whose FIFO has no reader is gone. */

/* Whether `id` is the form of a stream's id. */
gboolean geo_stream_id_valid(const gchar *id);

/* In the stream's process: the FIFO of `id` in `dir`, made and opened for reading, or -1 when
 * it cannot be (the directory cannot be used): the stream then runs without. A stream that
 * had the id already is ended: it is the same page's, asking again. */
int geo_stream_end_watch(const gchar *dir, const gchar *id);
/* Closes and removes it, at the stream's end. */
void geo_stream_end_unwatch(const gchar *dir, const gchar *id, int fd);

/* Ends the stream of `id`, if one runs: TRUE when one did. */
gboolean geo_stream_end(const gchar *dir, const gchar *id);
