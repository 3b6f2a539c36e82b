# SPDX-License-Identifier: MIT
"""What the browser tests run against: a private bus, the stand-in service, lighttpd with
web/lighttpd.conf (or nginx with web/nginx.conf and get.cgi resident) and busybox httpd with
web/busybox-httpd.conf, each serving the page and the test get.cgi, and two other sites for hostile pages: one on the same host under another port
(the same site to a browser) and one on another loopback address (another site). For the
page's stream, beside lighttpd also the same lighttpd without its stream setting, and Apache
with web/apache2.conf when it is given."""

import ctypes
import functools
import grp
import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# The name of lighttpd without web/lighttpd.conf's stream setting, among the servers.
UNSTREAMED = "lighttpd without its stream setting"

# Bounds that only catch a hang.
START_BOUND_S = 10
STOP_BOUND_S = 10

# The headers that the web server configs send with the page (busybox httpd cannot).
PAGE_HEADERS = {
    "Content-Security-Policy":
        "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
    "X-Frame-Options": "DENY",
}


def free_port(address="127.0.0.1"):
    with socket.socket() as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


def accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


def await_condition(what, condition, log_paths=()):
    deadline = time.monotonic() + START_BOUND_S
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    logs = "".join(f"\n--- {path}\n{read_text(path)}" for path in log_paths if os.path.exists(path))
    raise RuntimeError(f"{what} did not come up{logs}")


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def with_settings(config, settings):
    """web/lighttpd.conf with its "var.NAME = ..." lines given new values; each must be there once."""
    for name, value in settings.items():
        pattern = re.compile(rf"^var\.{re.escape(name)} = .*$", re.MULTILINE)
        config, count = pattern.subn(lambda _: f"var.{name} = {value}", config)
        if count != 1:
            raise RuntimeError(f"web/lighttpd.conf has {count} lines var.{name} = ..., not one")
    return config


# web/lighttpd.conf's block that streams a read asking for text/event-stream.
STREAM_SETTING = re.compile(r'^\$REQUEST_HEADER\["Accept"\] =~ "text/event-stream" \{\n'
                            r'[^}]*\n\}\n', re.MULTILINE)

# The modules that web/apache2.conf uses, which Debian's apache2 enables by default or after
# docs/install/apache.md's a2enmod, with Debian's MPM.
APACHE_MODULES = ("mpm_event", "reqtimeout", "authz_core", "authz_user", "authn_core",
                  "authn_file", "auth_digest", "alias", "cgid", "dir", "mime", "env", "headers",
                  "rewrite")


def with_defines(config, defines):
    """web/apache2.conf with its "Define NAME ..." lines given new values; each must be there
    once."""
    for name, value in defines.items():
        pattern = re.compile(rf"^Define {re.escape(name)} .*$", re.MULTILINE)
        config, count = pattern.subn(lambda _: f"Define {name} {value}", config)
        if count != 1:
            raise RuntimeError(f"web/apache2.conf has {count} lines Define {name} ..., not one")
    return config


def with_directives(config, directives):
    """web/nginx.conf with each directive named given new arguments; each must be there once."""
    for name, arguments in directives.items():
        pattern = re.compile(rf"^( *){re.escape(name)} .*;$", re.MULTILINE)
        config, count = pattern.subn(lambda match: f"{match.group(1)}{name} {arguments};", config)
        if count != 1:
            raise RuntimeError(f"web/nginx.conf has {count} lines {name} ..., not one")
    return config


def server_user():
    """The user and group lighttpd drops to and runs get.cgi as: as root the config's own
    www-data, as on a device; otherwise the current user's (a server cannot change it then)."""
    user = pwd.getpwnam("www-data") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
    return user.pw_name, grp.getgrgid(user.pw_gid).gr_name


PR_SET_PDEATHSIG = 1


def die_with_parent():
    """In the child before exec: a test killed by its timeout leaves no server behind."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Process:
    """A child in a session of its own, with its output in a log file."""

    def __init__(self, argv, log_path, stdout=None, env=None):
        self.log_path = log_path
        log = open(log_path, "wb")
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=env,
                                      stdout=stdout if stdout is not None else log, stderr=log,
                                      start_new_session=True, preexec_fn=die_with_parent)
        log.close()

    def running(self):
        return self.popen.poll() is None

    def stop(self):
        if self.running():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(STOP_BOUND_S)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        # What the server started and left behind in its session: busybox's process for a
        # connection, and the stream's program under it, outlive it.
        try:
            os.killpg(self.popen.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


class Services:
    """The bus and the servers for a whole run; the stand-in anew for each test."""

    def __init__(self, tools):
        self.tools = tools
        self.dir = tempfile.mkdtemp(prefix="geo-browser-")
        # The server's own user reaches the document root.
        os.chmod(self.dir, 0o755)
        self.standin = None
        self.processes = []
        try:
            self._stage()
            self._start_bus()
            # The server beside busybox, by the name the tests know it by.
            self.server = tools.server
            if self.server == "nginx":
                self._start_nginx()
            else:
                self._start_lighttpd()
            self._start_busybox()
            self.stream_servers = {self.server: self.origin, "busybox": self.busybox_origin}
            self.stream_roots = {}
            if self.server == "lighttpd":
                self.stream_roots[UNSTREAMED] = self.page_dir("unstreamed-www")
                self.stream_servers[UNSTREAMED] = self._lighttpd(
                    "lighttpd-unstreamed", self.stream_roots[UNSTREAMED], streams=False)
            if tools.apache:
                self.stream_servers["apache"] = self._start_apache()
            self._start_hostile_sites()
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def _stage(self):
        """A copy of the test get.cgi with a store of its own (geo-stage-cgi), which the
        server's user reaches wherever the checkout is."""
        stage = self.path("stage")
        result = subprocess.run([self.tools.stage_tool, os.path.join(self.tools.cgi_dir, "get.cgi"),
                                 stage], stderr=subprocess.PIPE, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.strip())
        self.cgi_dir = os.path.join(stage, "cgi")
        self.store = os.path.join(stage, "store", "isoformat.conf")
        # The settings file and the stream slots, beside the store (tests/stage/stage.h).
        self.settings = os.path.join(stage, "geolocation-cgi.conf")
        self.slots = os.path.join(stage, "slots")

    def _start_bus(self):
        address_path = self.path("bus-address")
        with open(address_path, "wb") as address_file:
            bus = Process([self.tools.dbus_daemon, f"--config-file={self.tools.bus_config}",
                           f"--address=unix:path={self.path('bus')}", "--nofork",
                           "--print-address=1"], self.path("dbus-daemon.log"), address_file)
        self.processes.append(bus)
        await_condition("dbus-daemon", lambda: read_text(address_path).endswith("\n"),
                        [bus.log_path])
        self.bus_address = read_text(address_path).strip()

    def _start_lighttpd(self):
        self.www_dir = self.page_dir("www")
        # Which requests reached the server, with the site the browser says they came from.
        self.access_log = self.path("access.log")
        self.origin = self._lighttpd("lighttpd", self.www_dir, streams=True,
                                     access_log=self.access_log)

    def _lighttpd(self, name, www_dir, streams, access_log=None):
        """lighttpd with web/lighttpd.conf serving www_dir, or without its stream setting
        (streams=False): lighttpd then holds a stream back as it holds every answer, until the
        program ends, as a server or proxy that buffers does. Its origin."""
        port = free_port()
        user, group = server_user()
        with open(os.path.join(self.tools.web_dir, "lighttpd.conf"), encoding="utf-8") as file:
            config = with_settings(file.read(), {
                "geo_bind": '"127.0.0.1"',
                "geo_port": str(port),
                "geo_document_root": f'"{www_dir}"',
                "geo_cgi_bin": f'"{self.cgi_dir}/"',
                "geo_system_bus": f'"{self.bus_address}"',
                "geo_user": f'"{user}"',
                "geo_group": f'"{group}"',
            })
        if not streams:
            config, count = STREAM_SETTING.subn("", config)
            if count != 1:
                raise RuntimeError(f"web/lighttpd.conf has {count} stream settings, not one")
        if access_log:
            config += ('server.modules += ("mod_accesslog")\n'
                       f'accesslog.filename = "{access_log}"\n'
                       'accesslog.format = "%r %{Sec-Fetch-Site}i"\n')
            # Made here for lighttpd, which opens it as its own user.
            open(access_log, "w").close()
            os.chown(access_log, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
        config_path = self.path(name + ".conf")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        server = Process([self.tools.lighttpd, "-D", "-f", config_path], self.path(name + ".log"))
        self.processes.append(server)
        await_condition(name, lambda: accepts("127.0.0.1", port), [server.log_path])
        return f"http://127.0.0.1:{port}"

    def _start_apache(self):
        """Apache with web/apache2.conf, included by a server config of our own that gives it
        what Debian's apache2.conf and ports.conf give a site there."""
        root = self.page_dir("apache-www")
        port = free_port()
        user, group = server_user()
        with open(os.path.join(self.tools.web_dir, "apache2.conf"), encoding="utf-8") as file:
            site = with_defines(file.read(), {
                "geo_port": str(port),
                "geo_document_root": f'"{root}"',
                "geo_cgi_bin": f'"{self.cgi_dir}/"',
                "geo_system_bus": f'"{self.bus_address}"',
            })
        site_path, apache_dir = self.path("apache-site.conf"), self.path("apache")
        os.mkdir(apache_dir)
        with open(site_path, "w", encoding="utf-8") as file:
            file.write(site)
        modules = self.tools.apache_modules
        config = "".join(f"LoadModule {name}_module {modules}/mod_{name}.so\n"
                         for name in APACHE_MODULES) + f"""ServerRoot "{apache_dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
User {user}
Group {group}
PidFile "{apache_dir}/apache2.pid"
DefaultRuntimeDir "{apache_dir}"
Mutex file:{apache_dir} default
ErrorLog "{self.path('apache-error.log')}"
LogLevel warn
TypesConfig /etc/mime.types
ScriptSock "{apache_dir}/cgisock"
<Directory />
  Options FollowSymLinks
  AllowOverride None
  Require all denied
</Directory>
Include "{site_path}"
"""
        config_path = self.path("apache-httpd.conf")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        server = Process([self.tools.apache, "-DFOREGROUND", "-f", config_path],
                         self.path("apache.log"))
        self.processes.append(server)
        await_condition("apache2", lambda: accepts("127.0.0.1", port),
                        [server.log_path, self.path("apache-error.log")])
        return f"http://127.0.0.1:{port}"

    def _start_nginx(self):
        """get.cgi resident on a socket of spawn-fcgi's, then nginx passing it the requests."""
        self.www_dir = self.page_dir("www")
        user, group = server_user()
        socket_path = self.path("geolocation-cgi.sock")
        argv = [self.tools.spawn_fcgi, "-n", "-s", socket_path, "-M", "0660"]
        if os.getuid() == 0:
            argv += ["-u", user, "-g", group, "-U", user, "-G", group]
        # spawn-fcgi hands its environment on to the program.
        resident = Process(argv + ["--", os.path.join(self.cgi_dir, "get.cgi")],
                           self.path("resident.log"),
                           env={"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": self.bus_address})
        self.processes.append(resident)
        await_condition("spawn-fcgi", lambda: os.path.exists(socket_path), [resident.log_path])

        self.port = free_port()
        # Which requests reached the server, with the site the browser says they came from.
        self.access_log = self.path("access.log")
        with open(os.path.join(self.tools.web_dir, "nginx.conf"), encoding="utf-8") as file:
            config = with_directives(file.read(), {
                "user": f"{user} {group}",
                "pid": self.path("nginx.pid"),
                "error_log": self.path("nginx-error.log"),
                "access_log": f"{self.access_log} geo",
                "listen": f"127.0.0.1:{self.port} default_server",
                "root": self.www_dir,
                "fastcgi_pass": f"unix:{socket_path}",
            })
        # The access log's lines as lighttpd's; temporary files here, not in /var/lib/nginx.
        extra = "  log_format geo '$request $http_sec_fetch_site';\n" + "".join(
            f"  {kind}_temp_path {self.path(kind)};\n"
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = config.replace("\nhttp {\n", "\nhttp {\n" + extra, 1)
        open(self.access_log, "w").close()
        config_path = self.path("nginx.conf")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        server = Process([self.tools.nginx, "-e", self.path("nginx-error.log"), "-c", config_path,
                          "-g", "daemon off;"], self.path("nginx.log"))
        self.processes.append(server)
        await_condition("nginx", lambda: accepts("127.0.0.1", self.port),
                        [server.log_path, self.path("nginx-error.log")])
        self.origin = f"http://127.0.0.1:{self.port}"

    def page_dir(self, name):
        """A document root with a copy of the page's own files, which the server's user reaches
        wherever the checkout is, so that a test can put a page of its own beside them."""
        path = self.path(name)
        shutil.copytree(os.path.join(self.tools.web_dir, "www"), path)
        os.chmod(path, 0o755)
        return path

    def _start_busybox(self):
        """busybox runs what is in the document root's cgi-bin: here the test programs. With
        -vv it logs each request's path (no method, no query) on its standard error."""
        root = self.page_dir("busybox-www")
        os.symlink(self.cgi_dir, os.path.join(root, "cgi-bin"))
        config_path = self.path("busybox-httpd.conf")
        shutil.copyfile(os.path.join(self.tools.web_dir, "busybox-httpd.conf"), config_path)
        port = free_port()
        user, group = server_user()
        self.busybox_log = self.path("busybox.log")
        argv = [self.tools.busybox, "httpd", "-f", "-vv", "-p", f"127.0.0.1:{port}", "-h", root,
                "-c", config_path]
        # Only root may change user (busybox fails on setgroups otherwise).
        if os.getuid() == 0:
            argv += ["-u", f"{user}:{group}"]
        server = Process(argv,
                         self.busybox_log, env={"PATH": "/usr/bin:/bin",
                                                "DBUS_SYSTEM_BUS_ADDRESS": self.bus_address})
        self.processes.append(server)
        await_condition("busybox httpd", lambda: accepts("127.0.0.1", port), [server.log_path])
        self.busybox_origin = f"http://127.0.0.1:{port}"

    def _start_hostile_sites(self):
        """The same host under another port is the same site to a browser, though another
        origin; another loopback address is another site. Both serve the same files."""
        self.hostile_dir = self.path("hostile")
        os.mkdir(self.hostile_dir)
        handler = functools.partial(QuietHandler, directory=self.hostile_dir)
        self.hostile_servers, self.hostile_origins = [], {}
        for site, address in (("same-site", "127.0.0.1"), ("cross-site", "127.0.0.2")):
            server = http.server.ThreadingHTTPServer((address, 0), handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.hostile_servers.append(server)
            self.hostile_origins[site] = f"http://{address}:{server.server_address[1]}"

    def origins(self):
        """Each web server by name, with the address of the page it serves."""
        return {self.server: self.origin, "busybox": self.busybox_origin}

    def start_standin(self, record):
        """The stand-in with this record and an empty call log; the store back to its start."""
        self.stop_standin()
        if os.path.exists(self.store):
            os.remove(self.store)
        # Free stream slots, and room for a stream per page load: busybox finds a client gone
        # only when the stream's next comment line cannot be sent.
        # They are the server's user's alone: get.cgi uses no directory others may write to.
        shutil.rmtree(self.slots, ignore_errors=True)
        os.makedirs(self.slots, mode=0o700)
        user, group = server_user()
        os.chown(self.slots, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
        os.chmod(self.slots, 0o700)
        self.set_settings("max_streams=64\nmax_streams_per_address=64\n")
        config_path, self.calls_path = self.path("record.conf"), self.path("calls.log")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(record)
        open(self.calls_path, "w").close()
        self.mark_requests()
        ready_path = self.path("standin.out")
        with open(ready_path, "wb") as ready:
            self.standin = Process([self.tools.standin, "--address", self.bus_address, "--config",
                                    config_path, "--log", self.calls_path],
                                   self.path("standin.log"), ready)
        await_condition("geo-standin", lambda: read_text(ready_path) == "ready\n",
                        [self.standin.log_path])

    def set_settings(self, lines):
        """get.cgi's settings file with these lines of its group."""
        with open(self.settings, "w", encoding="utf-8") as file:
            file.write("[get.cgi]\n" + lines)

    def calls(self):
        return read_text(self.calls_path).splitlines()

    def mark_requests(self):
        """From here on, requests() reports what the servers log."""
        self.log_start = {path: os.path.getsize(path) for path in (self.access_log,
                                                                  self.busybox_log)}

    def requests(self, server):
        """The requests to set.cgi logged since the mark: from lighttpd and nginx the request
        line and the Sec-Fetch-Site header, from busybox only "url:/cgi-bin/set.cgi"."""
        path = self.busybox_log if server == "busybox" else self.access_log
        with open(path, encoding="utf-8", errors="replace") as file:
            file.seek(self.log_start[path])
            lines = file.read().splitlines()
        if server != "busybox":
            return [line for line in lines if "/set.cgi" in line]
        return [line.split(": ", 1)[1] for line in lines if line.endswith(": url:/cgi-bin/set.cgi")]

    def await_requests(self, server, expected):
        """requests(server), once there are `expected` of them or the bound is over: lighttpd
        writes its access log within a few seconds, not at once."""
        deadline = time.monotonic() + START_BOUND_S
        while len(self.requests(server)) < expected and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.requests(server)

    def stop_standin(self):
        if self.standin:
            self.standin.stop()
            self.standin = None

    def stop(self):
        self.stop_standin()
        for server in getattr(self, "hostile_servers", []):
            server.shutdown()
            server.server_close()
        for process in reversed(self.processes):
            process.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
