# SPDX-License-Identifier: MIT
"""What the browser tests run against: a private bus, the stand-in service, lighttpd with
web/lighttpd.conf (or nginx with web/nginx.conf and get.cgi resident) serving the page and the
test get.cgi, and a second site for hostile pages."""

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

# Bounds that only catch a hang.
START_BOUND_S = 10
STOP_BOUND_S = 10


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

    def __init__(self, argv, log_path, stdout=None):
        self.log_path = log_path
        log = open(log_path, "wb")
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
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


class Services:
    """The bus and lighttpd for a whole run; the stand-in anew for each test."""

    def __init__(self, tools):
        self.tools = tools
        self.dir = tempfile.mkdtemp(prefix="geo-browser-")
        # The server's own user reaches the document root.
        os.chmod(self.dir, 0o755)
        self.standin = None
        self.processes = []
        try:
            self._start_bus()
            self._link_page()
            if tools.server == "nginx":
                self._start_nginx()
            else:
                self._start_lighttpd()
            self._start_second_site()
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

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

    def _link_page(self):
        # The page's own files, linked, so that a test can put a page of its own beside them.
        self.www_dir = self.path("www")
        os.mkdir(self.www_dir)
        page_dir = os.path.join(self.tools.web_dir, "www")
        for name in os.listdir(page_dir):
            os.symlink(os.path.join(page_dir, name), os.path.join(self.www_dir, name))
        # Which requests reached the server, with the site the browser says they came from.
        self.access_log = self.path("access.log")

    def _start_lighttpd(self):
        self.port = free_port()
        user, group = server_user()
        with open(os.path.join(self.tools.web_dir, "lighttpd.conf"), encoding="utf-8") as file:
            config = with_settings(file.read(), {
                "geo_bind": '"127.0.0.1"',
                "geo_port": str(self.port),
                "geo_document_root": f'"{self.www_dir}"',
                "geo_cgi_bin": f'"{self.tools.cgi_dir}/"',
                "geo_system_bus": f'"{self.bus_address}"',
                "geo_user": f'"{user}"',
                "geo_group": f'"{group}"',
            })
        config += ('server.modules += ("mod_accesslog")\n'
                   f'accesslog.filename = "{self.access_log}"\n'
                   'accesslog.format = "%r %{Sec-Fetch-Site}i"\n')
        # Made here for lighttpd, which opens it as its own user.
        open(self.access_log, "w").close()
        os.chown(self.access_log, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
        config_path = self.path("lighttpd.conf")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        server = Process([self.tools.lighttpd, "-D", "-f", config_path], self.path("lighttpd.log"))
        self.processes.append(server)
        await_condition("lighttpd", lambda: accepts("127.0.0.1", self.port), [server.log_path])
        self.origin = f"http://127.0.0.1:{self.port}"

    def _start_nginx(self):
        """get.cgi resident on a socket of spawn-fcgi's, then nginx passing it the requests."""
        user, group = server_user()
        socket_path = self.path("geolocation-cgi.sock")
        argv = [self.tools.spawn_fcgi, "-n", "-s", socket_path, "-M", "0660"]
        if os.getuid() == 0:
            argv += ["-u", user, "-g", group, "-U", user, "-G", group]
        # spawn-fcgi hands its environment on to the program.
        resident = Process(["env", "-i", "PATH=/usr/bin:/bin",
                            f"DBUS_SYSTEM_BUS_ADDRESS={self.bus_address}"] + argv +
                           ["--", os.path.join(self.tools.cgi_dir, "get.cgi")],
                           self.path("resident.log"))
        self.processes.append(resident)
        await_condition("spawn-fcgi", lambda: os.path.exists(socket_path), [resident.log_path])

        self.port = free_port()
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
        # The access log's lines as the tests read them; temporary files here, not in
        # /var/lib/nginx.
        extra = "  log_format geo '$request $http_sec_fetch_site';\n" + "".join(
            f"  {kind}_temp_path {self.path(kind)};\n"
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = config.replace("\nhttp {\n", "\nhttp {\n" + extra, 1)
        config_path = self.path("nginx.conf")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        server = Process([self.tools.nginx, "-e", self.path("nginx-error.log"), "-c", config_path,
                          "-g", "daemon off;"], self.path("nginx.log"))
        self.processes.append(server)
        await_condition("nginx", lambda: accepts("127.0.0.1", self.port),
                        [server.log_path, self.path("nginx-error.log")])
        self.origin = f"http://127.0.0.1:{self.port}"

    def _start_second_site(self):
        """Another loopback address is another site to a browser; another port would not be."""
        self.hostile_dir = self.path("hostile")
        os.mkdir(self.hostile_dir)
        handler = functools.partial(QuietHandler, directory=self.hostile_dir)
        self.hostile_server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
        threading.Thread(target=self.hostile_server.serve_forever, daemon=True).start()
        self.hostile_origin = f"http://127.0.0.2:{self.hostile_server.server_address[1]}"

    def start_standin(self, record):
        """The stand-in with this record and an empty call log; the store back to its start."""
        self.stop_standin()
        if os.path.exists(self.tools.store):
            os.remove(self.tools.store)
        os.makedirs(os.path.dirname(self.tools.store), exist_ok=True)
        # get.cgi, as the server's user, replaces the store file there.
        os.chmod(os.path.dirname(self.tools.store), 0o777)
        config_path, self.calls_path = self.path("record.conf"), self.path("calls.log")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(record)
        open(self.calls_path, "w").close()
        open(self.access_log, "a").close()
        self.access_start = os.path.getsize(self.access_log)
        ready_path = self.path("standin.out")
        with open(ready_path, "wb") as ready:
            self.standin = Process([self.tools.standin, "--address", self.bus_address, "--config",
                                    config_path, "--log", self.calls_path],
                                   self.path("standin.log"), ready)
        await_condition("geo-standin", lambda: read_text(ready_path) == "ready\n",
                        [self.standin.log_path])

    def calls(self):
        return read_text(self.calls_path).splitlines()

    def requests(self):
        """The access log's lines since the stand-in started."""
        with open(self.access_log, encoding="utf-8", errors="replace") as file:
            file.seek(self.access_start)
            return file.read().splitlines()

    def foreign_writes(self, expected):
        """The requests to set.cgi that the browser did not mark as same-origin, sorted, once
        there are `expected` of them or the bound is over: lighttpd writes its access log
        within a few seconds, not at once."""
        def writes():
            return sorted(line for line in self.requests()
                          if "set.cgi" in line and not line.endswith(" same-origin"))
        deadline = time.monotonic() + START_BOUND_S
        while len(writes()) < expected and time.monotonic() < deadline:
            time.sleep(0.1)
        return writes()

    def stop_standin(self):
        if self.standin:
            self.standin.stop()
            self.standin = None

    def stop(self):
        self.stop_standin()
        if getattr(self, "hostile_server", None):
            self.hostile_server.shutdown()
            self.hostile_server.server_close()
        for process in reversed(self.processes):
            process.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
