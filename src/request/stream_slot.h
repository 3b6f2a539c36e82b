// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The cap on streams open at once, across processes: slot N is the lock file "slot-N" in
 * the slot directory, held by an exclusive flock(2) on it for as long as its stream runs, and
 * holding the client host of its stream (request/client_host.h). The lock goes with the last
 * descriptor of it, however the process that held it ended; the host counts only while the
 * slot is held. The slots are counted and one is taken under the lock of the file "lock".
 *
 * flock(2) needs no more than a descriptor open for reading: every file is this user's own,
 * mode 0600, in a directory that no one but its owner (this user, or root) may write, so that
 * no other user can hold a slot or the lock. Others may be let enter it. */

/* How long the counting lock is waited for, at most, by a process that may wait. Only ours
 * hold it, each for as long as it takes to look at every slot; one that holds it longer
 * (stopped, say) must not make streams wait for ever. */
constexpr gint64 GEO_STREAM_SLOT_LOCK_WAIT = 2 * G_USEC_PER_SEC;

/* Locks `fd` (flock, exclusive) within `wait` microseconds (0: one try), or FALSE with errno
 * set: EWOULDBLOCK when another open file of it still holds the lock then. */
gboolean geo_stream_flock(int fd, gint64 wait);

/* A descriptor holding a free slot of the first `count`, recorded as the host of `address`,
 * or -1: with *error set when the directory cannot be used (not this user's alone, or no slot
 * of it can be opened) or its lock is still held after `lock_wait` microseconds
 * (G_FILE_ERROR_AGAIN; 0 tries it once), without it when every slot is taken or the host holds
 * `per_address` of them already. A slot that cannot be opened is passed over. Lines for the
 * error log (with their line ends) go to `log`: slots passed over, a host refused. */
int geo_stream_slot_take(const gchar *dir, guint count, guint per_address, const gchar *address,
                         gint64 lock_wait, GString *log, GError **error);
