// SPDX-License-Identifier: MIT
#include "cgi_front.h"
#include "cgi_request.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* What lives as long as the process: the request structure libfcgi fills anew for each
 * request, and whether a SIGTERM (or SIGUSR1) has come. */
FCGX_Request geo_cgi_slot;
volatile sig_atomic_t geo_cgi_stopping = 0;
/* The current request was handed over to a process of its own (geo_cgi_hand_off). */
gboolean geo_cgi_handed_over = FALSE;
sigset_t geo_cgi_term_set;

/* libfcgi's accept gives up when interrupted while a shutdown is pending: installed without
 * SA_RESTART, this makes a waiting accept return. */
void
geo_cgi_on_term(int)
{
  geo_cgi_stopping = 1;
  FCGX_ShutdownPending();
}

} // namespace

gboolean
geo_cgi_is_resident(void)
{
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

gboolean
geo_cgi_resident_init(GError **error)
{
  /* SIGTERM and SIGUSR1 stay blocked except while waiting for a request: the request in
   * progress is never interrupted, and the threads GLib starts later inherit the mask, so the
   * signal always reaches the waiting thread. */
  sigemptyset(&geo_cgi_term_set);
  sigaddset(&geo_cgi_term_set, SIGTERM);
  sigaddset(&geo_cgi_term_set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &geo_cgi_term_set, nullptr);

  /* Bound at the start, the calls would have been bound to nothing (cgi_request.h). */
  const gchar *bind_now = g_getenv("LD_BIND_NOW");
  if (bind_now != nullptr && *bind_now != '\0') {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                        "the resident mode cannot run with LD_BIND_NOW set");
    return FALSE;
  }
  /* RTLD_GLOBAL: the lazily bound calls look their functions up in the global scope. */
  if (dlopen(GEO_FCGI_SONAME, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "cannot load libfcgi: %s", dlerror());
    return FALSE;
  }
  int failed = FCGX_Init();
  if (failed != 0) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "libfcgi cannot start (%d)", failed);
    return FALSE;
  }
  if (FCGX_InitRequest(&geo_cgi_slot, STDIN_FILENO, 0) != 0) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "libfcgi cannot make a request");
    return FALSE;
  }

  /* After FCGX_Init, which installs handlers of its own for these. SIGUSR1, libfcgi's signal
   * for a graceful stop, ends the process as SIGTERM does. A client gone mid-answer is an
   * error of that request's stream, not the end of the process. */
  struct sigaction term = {};
  term.sa_handler = geo_cgi_on_term;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGUSR1, &term, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return TRUE;
}

namespace {

/* Until a connection waits on the listening socket, or a SIGTERM comes. The signal is let in
 * only during the wait itself (ppoll(2) opens the mask and waits in one step): checked before
 * libfcgi's accept, a SIGTERM coming just before it would be handled and leave the accept
 * blocked. */
gboolean
geo_cgi_wait_for_connection(GError **error)
{
  sigset_t waiting;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGUSR1);
  for (;;) {
    if (geo_cgi_stopping)
      return FALSE;
    struct pollfd listening = {STDIN_FILENO, POLLIN, 0};
    int ready = ppoll(&listening, 1, nullptr, &waiting);
    if (ready > 0)
      return TRUE;
    if (ready < 0 && errno != EINTR) {
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                  "waiting for a FastCGI request failed: %s", g_strerror(errno));
      return FALSE;
    }
  }
}

} // namespace

gboolean
geo_cgi_accept(GError **error)
{
  if (!geo_cgi_wait_for_connection(error))
    return FALSE;
  /* Open during the accept too: another process sharing the socket may have taken the
   * connection, and the accept then waits for the next. */
  pthread_sigmask(SIG_UNBLOCK, &geo_cgi_term_set, nullptr);
  int accepted = FCGX_Accept_r(&geo_cgi_slot);
  pthread_sigmask(SIG_BLOCK, &geo_cgi_term_set, nullptr);
  if (accepted < 0) {
    if (!geo_cgi_stopping)
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                  "accepting a FastCGI request failed: %s",
                  accepted > -9000 ? g_strerror(-accepted) : "libfcgi error");
    return FALSE;
  }
  geo_cgi_request = &geo_cgi_slot;
  return TRUE;
}

gboolean
geo_cgi_hand_off(int held_fd, gboolean *handed, GError **error)
{
  *handed = FALSE;
  if (geo_cgi_request == nullptr)
    return TRUE;
  /* Started again rather than forked alone: GLib's bus connection of this process has a
   * thread, which a forked child would not have. */
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", error);
  if (self == nullptr)
    return FALSE;
  g_autofree gchar *id = g_strdup_printf("%d", geo_cgi_slot.requestId);
  const gchar *argv[] = {self, geo_cgi_handed_option(), id, nullptr};
  const gint source_fds[] = {geo_cgi_slot.ipcFd, held_fd};
  const gint target_fds[] = {3, 4};
  /* Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through a child that exits at once:
   * this process has no child to wait for. Every other descriptor is closed in it. */
  if (!g_spawn_async_with_pipes_and_fds(
          nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, -1, -1, -1, source_fds,
          target_fds, G_N_ELEMENTS(source_fds), nullptr, nullptr, nullptr, nullptr, error))
    return FALSE;
  geo_cgi_handed_over = TRUE;
  *handed = TRUE;
  return TRUE;
}

void
geo_cgi_finish(gint status)
{
  /* A request handed over is the new process's: this one only lets go of its copy of the
   * connection, closing it without shutting it down, and sends nothing. */
  if (geo_cgi_handed_over) {
    FCGX_Free(&geo_cgi_slot, FALSE);
    close(geo_cgi_slot.ipcFd);
    geo_cgi_slot.ipcFd = -1;
    geo_cgi_handed_over = FALSE;
    geo_cgi_request = nullptr;
    return;
  }
  FCGX_SetExitStatus(status, geo_cgi_slot.out);
  FCGX_Finish_r(&geo_cgi_slot);
  /* One request per connection, whatever the server asked (FCGI_KEEP_CONN): a body left
   * unread would otherwise be taken for the records of the next request. */
  FCGX_Free(&geo_cgi_slot, TRUE);
  geo_cgi_request = nullptr;
}
