// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The cap on streams open at once, across processes: slot N is the lock file "slot-N" in
 * the slot directory, held by an exclusive flock(2) on it for as long as its stream runs. The
 * lock goes with the last descriptor of it, however the process that held it ended. */

/* A descriptor holding a free slot of the first `count`, or -1: with *error set when the
 * directory cannot be used, without it when every slot is taken. */
int geo_stream_slot_take(const gchar *dir, guint count, GError **error);
