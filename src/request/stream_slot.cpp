// SPDX-License-Identifier: MIT
#include "request/stream_slot.h"

#include "request/client_host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace {

/* A host is recorded up to this many bytes: longer than any of geo_client_host()'s. */
constexpr gsize kHostMax = 64;
constexpr const gchar *kLockName = "lock";

void
geo_slot_set_errno(GError **error, const gchar *path, int saved)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path,
              g_strerror(saved));
}

/* The directory, open, when no one but this user (or root) can make, replace or remove a
 * file in it: another user who could would make the lock or a slot a file of their own. */
int
geo_slot_open_dir(const gchar *dir, GError **error)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    geo_slot_set_errno(error, dir, errno);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    geo_slot_set_errno(error, dir, errno);
    close(fd);
    return -1;
  }
  const char *wrong = nullptr;
  if (info.st_uid != geteuid() && info.st_uid != 0)
    wrong = "owned by another user";
  else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    wrong = "writable by other users";
  if (wrong != nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                "%s: %s (it should be mode 0700, owned by the web server's user)", dir, wrong);
    close(fd);
    return -1;
  }
  return fd;
}

/* The file `name` of the directory opened, made if need be, or -1 with *error set (its path
 * named from `dir`). O_NOFOLLOW: a link there must not make us create or lock a file
 * elsewhere; only a regular file of this user's is one, and it is kept to mode 0600. */
int
geo_slot_open_file(int dir_fd, const gchar *dir, const gchar *name, GError **error)
{
  int fd =
      openat(dir_fd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    int saved = errno;
    g_autofree gchar *path = g_strdup_printf("%s/%s", dir, name);
    geo_slot_set_errno(error, path, saved);
    return -1;
  }
  struct stat info;
  const char *wrong = nullptr;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    wrong = "not a regular file";
  else if (info.st_uid != geteuid())
    wrong = "owned by another user";
  else if ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
    wrong = "open to other users";
  if (wrong != nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s/%s: %s", dir, name, wrong);
    close(fd);
    return -1;
  }
  return fd;
}

/* The counting lock, held, or -1 with *error set: G_FILE_ERROR_AGAIN when it is still held by
 * another process after `wait` microseconds. */
int
geo_slot_lock(int dir_fd, const gchar *dir, gint64 wait, GError **error)
{
  int fd = geo_slot_open_file(dir_fd, dir, kLockName, error);
  if (fd < 0)
    return -1;
  if (!geo_stream_flock(fd, wait)) {
    if (errno == EWOULDBLOCK)
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_AGAIN, "%s: locked by another process", dir);
    else
      geo_slot_set_errno(error, dir, errno);
    close(fd);
    return -1;
  }
  return fd;
}

/* Whether the held slot `fd` records `host`. */
gboolean
geo_slot_holds(int fd, std::string_view host)
{
  gchar recorded[kHostMax + 1];
  ssize_t got = pread(fd, recorded, sizeof recorded, 0);
  return got >= 0 && std::string_view(recorded, got) == host;
}

gboolean
geo_slot_record(int fd, std::string_view host, GError **error)
{
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, host.data(), host.size(), 0) != static_cast<ssize_t>(host.size())) {
    int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "cannot record a stream slot's address: %s", g_strerror(saved));
    return FALSE;
  }
  return TRUE;
}

/* What a look at every slot found, under the counting lock. */
struct GeoSlotCount
{
  int free_fd;         /* the first free slot, locked; -1 when none */
  guint same;          /* slots held for the host */
  guint opened;        /* slots that could be opened */
  guint passed;        /* slots that could not */
  GError *first_error; /* why the first of them could not */
};

void
geo_slot_count(int dir_fd, const gchar *dir, guint count, std::string_view host,
               GeoSlotCount *found)
{
  for (guint i = 0; i < count; i++) {
    g_autofree gchar *name = g_strdup_printf("slot-%u", i);
    int fd = geo_slot_open_file(dir_fd, dir, name,
                                found->first_error == nullptr ? &found->first_error : nullptr);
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
    if (geo_slot_holds(fd, host))
      found->same++;
    close(fd);
  }
}

} // namespace

gboolean
geo_stream_flock(int fd, gint64 wait)
{
  const gint64 deadline = g_get_monotonic_time() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return FALSE;
    if (errno == EWOULDBLOCK && g_get_monotonic_time() >= deadline)
      return FALSE;
    g_usleep(1000);
  }
  return TRUE;
}

int
geo_stream_slot_take(const gchar *dir, guint count, guint per_address, const gchar *address,
                     gint64 lock_wait, GString *log, GError **error)
{
  if (count == 0)
    return -1;
  int dir_fd = geo_slot_open_dir(dir, error);
  if (dir_fd < 0)
    return -1;
  int lock_fd = geo_slot_lock(dir_fd, dir, lock_wait, error);
  if (lock_fd < 0) {
    close(dir_fd);
    return -1;
  }
  g_autofree gchar *host = geo_client_host(address);
  std::string_view mine = std::string_view(host).substr(0, kHostMax);
  GeoSlotCount found = {-1, 0, 0, 0, nullptr};
  geo_slot_count(dir_fd, dir, count, mine, &found);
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
    g_autofree gchar *given = g_strndup(address != nullptr ? address : "", kHostMax);
    g_autofree gchar *escaped = g_strescape(given, nullptr);
    /* The host named too where the address's text is not its form. */
    g_autofree gchar *counted = mine == std::string_view(given) ? g_strdup("")
                                : mine.empty()                  ? g_strdup(" (not an address)")
                                                                : g_strdup_printf(" (%s)", host);
    g_string_append_printf(log,
                           "get.cgi: stream refused: %u streams open for \"%s\"%s already "
                           "(max_streams_per_address)\n",
                           found.same, escaped, counted);
    close(slot);
    slot = -1;
  }
  if (slot >= 0 && !geo_slot_record(slot, mine, error)) {
    close(slot);
    slot = -1;
  }
  /* Unlocked only now: the host is recorded before another process counts. */
  close(lock_fd);
  close(dir_fd);
  return slot;
}
