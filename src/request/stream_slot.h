// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The cap on streams open at once, across processes: slot N is the lock file "slot-N" in
 * the slot directory, held by an exclusive flock(2) on it for as long as its stream runs, and
 * holding the client address of its stream. The lock goes with the last descriptor of it,
 * however the process that held it ended; the address counts only while the slot is held. */

/* A descriptor holding a free slot of the first `count`, recorded as `address`'s, or -1: with
 * *error set when the directory cannot be used (no slot of it can be opened), without it when
 * every slot is taken or `address` holds `per_address` of them already. A slot that cannot be
 * opened is passed over. Lines for the error log (with their line ends) go to `log`: slots
 * passed over, an address refused. */
int geo_stream_slot_take(const gchar *dir, guint count, guint per_address, const gchar *address,
                         GString *log, GError **error);
