// SPDX-License-Identifier: MIT
#pragma once

/* The front of a request: where its variables and its body come from, and where its answer
 * goes. A CGI run has one request, the process's own: its environment, standard input and
 * standard output. A resident process (built with GEO_FASTCGI, given a listening socket) serves
 * FastCGI requests one after another, and each request's variables, body and answer are that
 * request's alone: nothing of them is taken from the process. */

#include <glib.h>

/* The request's variable `name` (REQUEST_METHOD, HTTP_ORIGIN, ...), NULL when it has none.
 * The text stays valid until the request ends. */
const char *geo_cgi_variable(const char *name);

/* Reads what has come of the request's body, up to `length` bytes, waiting for some until
 * `deadline` (monotonic microseconds): the bytes read, 0 at the body's end, -1 at the deadline
 * or on an error. */
gssize geo_cgi_read_input(char *buffer, gsize length, gint64 deadline);

/* Appends to the request's answer; geo_cgi_flush() sends what is written so far. */
void geo_cgi_write(const char *data, gsize length);
void geo_cgi_flush(void);

/* For a stream: sends what is written so far at once, in a resident process too. FALSE once
 * the client is gone (a write failed). */
gboolean geo_cgi_push(void);

/* For a stream: how long (microseconds) one push may wait for a peer that does not read, in a
 * process a stream was handed to; the push then fails as for a client gone. A CGI run's
 * standard output goes to its server, which reads it. */
void geo_cgi_set_write_time(gint64 write_time);

/* For a stream: a descriptor and the poll(2) events on it that may show the client gone;
 * when they come, geo_cgi_client_gone() tells. */
int geo_cgi_hangup_watch(GIOCondition *condition);
gboolean geo_cgi_client_gone(void);

/* For a stream, which lasts: in a resident process, hands the current request over to a new
 * process of its own (the program started again, `held_fd` unless it is -1 and `stream_id`
 * unless NULL passed on to it) and sets *handed, so that this one goes on accepting; the
 * request then ends here without an answer. A CGI run serves it itself: *handed stays FALSE. */
gboolean geo_cgi_hand_off(int held_fd, const gchar *stream_id, gboolean *handed, GError **error);

/* In the process a request was handed to: TRUE when argv says so. It then owns the request,
 * `*held_fd` is the descriptor its parent passed on (-1 when it passed none) and `*stream_id`
 * the id, or NULL. */
gboolean geo_cgi_take_handed(int argc, char **argv, int *held_fd, const gchar **stream_id);
/* Ends the handed request with `status` as its application status. */
void geo_cgi_finish_handed(gint status);

/* A diagnostic line (with its line end) for the web server's error log: the process's
 * standard error in a CGI run, the request's own error stream in a resident process (and in a
 * process a request was handed to), which the server logs as it logs a CGI program's
 * standard error. */
void geo_cgi_log(const char *line);

#if GEO_FASTCGI
/* TRUE when the process was given a listening socket, and is to serve FastCGI requests on it:
 * the one systemd passes (LISTEN_FDS, LISTEN_PID), or else standard input. */
gboolean geo_cgi_is_resident(void);

/* Sets the process up to serve: SIGTERM, SIGINT, SIGHUP and SIGUSR1 to end it after the
 * request in progress, SIGPIPE ignored. `request_time` (microseconds) bounds each request's
 * arrival, from its connection's accept to the end of its body: a connection that has not
 * sent its request's parameters by then is dropped, and a body not whole by then is one that
 * did not arrive. Call once, before anything starts a thread. */
gboolean geo_cgi_resident_init(gint64 request_time, GError **error);

/* Waits for the next request, on a kept connection or a new one, and makes it the current
 * one. FALSE when the process is to end: with the error set when accepting failed, without
 * it once a signal asked it to stop. */
gboolean geo_cgi_accept(GError **error);

/* Ends the current request: its answer is sent, with `status` as its application status. */
void geo_cgi_finish(gint status);
#endif
