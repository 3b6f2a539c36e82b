// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The bytes of the small file at `path` (followed by a NUL, not counted in *out_length), or
 * NULL with *error set. The open never waits (a FIFO would wait for a writer, a terminal
 * could become ours), and only a regular file of at most `max_size` bytes is read, judged on
 * the descriptor: a device or a FIFO is never read from, a huge file never held. An open that
 * fails gives the open's error (G_FILE_ERROR_NOENT for a missing file); anything else that is
 * not such a file, G_FILE_ERROR_INVAL. */
gchar *geo_file_read_bounded(const gchar *path, gsize max_size, gsize *out_length, GError **error);
