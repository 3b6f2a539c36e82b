// SPDX-License-Identifier: MIT
#include "request/stream_slot.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace {

/* An address is recorded up to this many bytes: longer than any IPv6 text form. */
constexpr gsize kAddressMax = 64;
/* The directory's lock is held only while the slots are counted; a process that holds it
 * longer (stopped, say) must not make streams wait for ever. */
constexpr gint64 kDirLockWait = 2 * G_USEC_PER_SEC;

void
geo_slot_set_errno(GError **error, const gchar *path, int saved)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path,
              g_strerror(saved));
}

/* The directory itself is the lock that makes counting and taking one step against every
 * other process: it is there already, and opening it to read needs no right to write. */
int
geo_slot_lock_dir(const gchar *dir, GError **error)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    geo_slot_set_errno(error, dir, errno);
    return -1;
  }
  const gint64 deadline = g_get_monotonic_time() + kDirLockWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    if (saved != EWOULDBLOCK && saved != EINTR) {
      geo_slot_set_errno(error, dir, saved);
      close(fd);
      return -1;
    }
    if (g_get_monotonic_time() >= deadline) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_AGAIN, "%s: locked by another process", dir);
      close(fd);
      return -1;
    }
    g_usleep(1000);
  }
  return fd;
}

/* Slot `i` opened, or -1 with *error set. O_NOFOLLOW: the directory is the web user's, and a
 * link there must not make us create or lock a file elsewhere; only a regular file is one. */
int
geo_slot_open(const gchar *dir, guint i, GError **error)
{
  g_autofree gchar *path = g_strdup_printf("%s/slot-%u", dir, i);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    geo_slot_set_errno(error, path, errno);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s: not a regular file", path);
    close(fd);
    return -1;
  }
  return fd;
}

/* Whether the held slot `fd` records `address`. */
gboolean
geo_slot_holds(int fd, std::string_view address)
{
  gchar recorded[kAddressMax + 1];
  ssize_t got = pread(fd, recorded, sizeof recorded, 0);
  return got >= 0 && std::string_view(recorded, got) == address;
}

gboolean
geo_slot_record(int fd, std::string_view address, GError **error)
{
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, address.data(), address.size(), 0) != static_cast<ssize_t>(address.size())) {
    int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "cannot record a stream slot's address: %s", g_strerror(saved));
    return FALSE;
  }
  return TRUE;
}

/* What a look at every slot found, under the directory's lock. */
struct GeoSlotCount
{
  int free_fd;         /* the first free slot, locked; -1 when none */
  guint same;          /* slots held for the address */
  guint opened;        /* slots that could be opened */
  guint passed;        /* slots that could not */
  GError *first_error; /* why the first of them could not */
};

void
geo_slot_count(const gchar *dir, guint count, std::string_view address, GeoSlotCount *found)
{
  for (guint i = 0; i < count; i++) {
    int fd = geo_slot_open(dir, i, found->first_error == nullptr ? &found->first_error : nullptr);
    if (fd < 0) {
      found->passed++;
      continue;
    }
    found->opened++;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      /* A free slot after the first is let go again at once. */
      if (found->free_fd < 0)
        found->free_fd = fd;
      else
        close(fd);
      continue;
    }
    if (geo_slot_holds(fd, address))
      found->same++;
    close(fd);
  }
}

} // namespace

int
geo_stream_slot_take(const gchar *dir, guint count, guint per_address, const gchar *address,
                     GString *log, GError **error)
{
  if (count == 0)
    return -1;
  int dir_fd = geo_slot_lock_dir(dir, error);
  if (dir_fd < 0)
    return -1;
  std::string_view mine = address != nullptr ? address : "";
  mine = mine.substr(0, kAddressMax);
  GeoSlotCount found = {-1, 0, 0, 0, nullptr};
  geo_slot_count(dir, count, mine, &found);
  g_autoptr(GError) first_error = found.first_error;

  int slot = found.free_fd;
  if (found.opened == 0) {
    g_propagate_error(error, g_steal_pointer(&first_error));
  } else if (found.passed > 0) {
    g_string_append_printf(
        log, "get.cgi: %u of %u stream slots cannot be used and are passed over (%s)\n",
        found.passed, count, first_error->message);
  }
  if (slot >= 0 && found.same >= per_address) {
    g_autofree gchar *shown = g_strndup(mine.data(), mine.size());
    g_autofree gchar *escaped = g_strescape(shown, nullptr);
    g_string_append_printf(log,
                           "get.cgi: stream refused: %u streams open for \"%s\" already "
                           "(max_streams_per_address)\n",
                           found.same, escaped);
    close(slot);
    slot = -1;
  }
  if (slot >= 0 && !geo_slot_record(slot, mine, error)) {
    close(slot);
    slot = -1;
  }
  /* Unlocked only now: the address is recorded before another process counts. */
  close(dir_fd);
  return slot;
}
