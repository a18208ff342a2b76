"""Watching it run, for real: two instances of the built binary, each
appending its log to a file of its own as cardtable@.service does, behind
HAProxy from deploy/haproxy.cfg (as test_haproxy.py runs it), with mtail
running deploy/cardtable.mtail over the logs, the process exporter with
deploy/process-exporter.yml and the command line of its drop-in, and
Prometheus with deploy/prometheus.yml and deploy/alerts.yml, everything
read every half second.

A few hundred sessions of known shape go through HAProxy; then Prometheus's
HTTP API must report the games the clients were answered with, the
messages by type and the connection ends by kind they caused, the refused
upgrades by reason, each instance's descriptors, memory and threads as
/proc has them, each instance up in HAProxy; and once an instance is killed,
that one down for HAProxy and without a process, its alerts pending, the
other untouched.

The binary comes from CARDTABLE_BIN; mtail, HAProxy, the process exporter
and Prometheus from PATH (or /usr/bin, /usr/sbin)."""

import collections
import datetime
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import test_haproxy  # noqa: E402
from test_haproxy import HAProxy, freshSource  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEPLOY = os.path.join(ROOT, "deploy")
PROGRAM = os.path.join(DEPLOY, "cardtable.mtail")
PROCESS_GROUPS = os.path.join(DEPLOY, "process-exporter.yml")
PROCESS_DROP_IN = os.path.join(DEPLOY, "prometheus-process-exporter.service.d", "cardtable.conf")
PROMETHEUS_CONFIG = os.path.join(DEPLOY, "prometheus.yml")
RULES = os.path.join(DEPLOY, "alerts.yml")


def program(name):
    return shutil.which(name) or os.path.join("/usr/bin", name)


MTAIL = program("mtail")
PROMETHEUS = program("prometheus")

# How often Prometheus reads each source and evaluates the rules, and how
# often mtail looks at the logs.
SCRAPE = "500ms"
MTAIL_POLL = "50ms"
# Seconds to wait for the figures to reach Prometheus, and for an instance
# that was killed to be seen down (HAProxy needs `fall` checks `inter`
# apart).
SETTLE = 10.0
DOWN = test_haproxy.checkFall() * test_haproxy.checkInterval() + SETTLE

# The job of each source in deploy/prometheus.yml.
JOBS = {"mtail": "cardtable-log", "haproxy": "cardtable-haproxy",
        "processes": "cardtable-processes", "prometheus": "prometheus"}


def processExporterCommand(listen):
    """The command of the process exporter's drop-in, with the groups from
    the tree and a listen address of the test's."""
    with open(PROCESS_DROP_IN) as f:
        starts = re.findall(r"^ExecStart=(.+)$", f.read(), re.M)
    args = shlex.split(starts[-1])
    for flag, value in (("-config.path", PROCESS_GROUPS), ("-web.listen-address", listen)):
        args[args.index(flag) + 1] = value
    if not os.path.exists(args[0]):
        args[0] = program("prometheus-process-exporter")
    return args


def prometheusConfig(targets):
    """deploy/prometheus.yml read every SCRAPE, with the rules from the tree
    and each job's target replaced by the test's."""
    with open(PROMETHEUS_CONFIG) as f:
        config = yaml.safe_load(f)
    config["global"].update(scrape_interval=SCRAPE, evaluation_interval=SCRAPE,
                            scrape_timeout=SCRAPE)
    config["rule_files"] = [RULES]
    jobs = {job["job_name"]: job for job in config["scrape_configs"]}
    if sorted(jobs) != sorted(JOBS.values()):
        raise AssertionError("jobs of %s: %r" % (PROMETHEUS_CONFIG, sorted(jobs)))
    for source, job in JOBS.items():
        jobs[job]["static_configs"] = [{"targets": ["127.0.0.1:%d" % targets[source]]}]
    return yaml.safe_dump(config)


def waitUntil(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def rfc3339(text):
    """Seconds since the epoch of an RFC 3339 time (Go writes nanoseconds,
    and the zone as Z or an offset)."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    if m is None:
        raise AssertionError("not an RFC 3339 time: %r" % text)
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.datetime.fromisoformat(m.group(1) + zone).timestamp()
    return whole + float("0" + (m.group(2) or ""))


class Daemon:
    """A program of the watching side, on a free loopback port that the
    command takes; its output in a file of the test's folder. Ready once
    `ready` (a path) answers 200 on that port."""

    def __init__(self, folder, name, command, ready):
        self.name = name
        self.outPath = os.path.join(folder, name + ".out")
        for _ in range(5):
            self.port = harness.freePort()
            with open(self.outPath, "ab") as out:
                self.proc = subprocess.Popen(command(self.port), stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=out)
            if self._waitReady(ready):
                return
            self.stop()
        raise RuntimeError("%s does not start: %s" % (name, self.output()))

    def _waitReady(self, path):
        deadline = time.monotonic() + 3 * harness.DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                            timeout=1) as reply:
                    if reply.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def output(self):
        with open(self.outPath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=harness.DEADLINE)


class Instance:
    """The binary on a free loopback port, its standard error appended to
    <folder>/<port>.log as cardtable@.service appends it. The file is made
    first and `beforeStart` called with its path (so that mtail follows it
    from its first line)."""

    def __init__(self, folder, beforeStart):
        if not (harness.BIN and os.access(harness.BIN, os.X_OK)):
            raise RuntimeError("CARDTABLE_BIN must name the server binary, not %r" % harness.BIN)
        for _ in range(5):
            self.port = harness.freePort()
            self.logPath = os.path.join(folder, "%d.log" % self.port)
            open(self.logPath, "ab").close()
            beforeStart(self.logPath)
            with open(self.logPath, "ab") as log:
                self.proc = subprocess.Popen([harness.BIN, "-addr=127.0.0.1:%d" % self.port],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=log)
            if self._waitListening():
                return
            self.stop()
        raise RuntimeError("instance does not listen: %r" % self.lines())

    def _waitListening(self):
        deadline = time.monotonic() + harness.DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if self.lines()[:1] == ["listening"] and harness.canConnect(self.port):
                return True
            time.sleep(harness.POLL)
        return False

    def lines(self):
        """The log's entries so far (whole lines only)."""
        with open(self.logPath, "rb") as f:
            data = f.read()
        return harness.parseLog(data[:data.rfind(b"\n") + 1])

    def lineCount(self):
        with open(self.logPath, "rb") as f:
            return f.read().count(b"\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=harness.DEADLINE)


class Prometheus(Daemon):

    def __init__(self, folder, targets):
        self.configPath = os.path.join(folder, "prometheus.yml")
        data = os.path.join(folder, "prometheus-data")

        def command(port):
            with open(self.configPath, "w") as f:
                f.write(prometheusConfig(dict(targets, prometheus=port)))
            return [PROMETHEUS, "--config.file=" + self.configPath, "--storage.tsdb.path=" + data,
                    "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"]

        super().__init__(folder, "prometheus", command, "/-/ready")

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=harness.DEADLINE) as reply:
            body = json.load(reply)
        if body["status"] != "success":
            raise AssertionError("%s: %r" % (url, body))
        return body["data"]

    def query(self, expr):
        """An instant query: {labels (sorted tuple): value}."""
        result = self.api("query", query=expr)["result"]
        return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in result}

    def byLabel(self, label, expr):
        """An instant query summed by one label: {value of label: value}."""
        return {dict(k).get(label, ""): v
                for k, v in self.query("sum by (%s) (%s)" % (label, expr)).items()}

    def value(self, expr):
        """The one value of a query, or None."""
        got = self.query(expr)
        if len(got) > 1:
            raise AssertionError("%s: %r" % (expr, got))
        return next(iter(got.values()), None)

    def targetsUp(self):
        active = self.api("targets", state="active")["activeTargets"]
        return len(active) == len(JOBS) and all(t["health"] == "up" for t in active)

    def scrapedSince(self, when):
        """Whether every target has been read since `when` (time.time())."""
        active = self.api("targets", state="active")["activeTargets"]
        return all(rfc3339(t["lastScrape"]) > when for t in active)

    def alerts(self, ports):
        """The alerts pending or firing, of the instances on `ports` or of
        none: {(name, port): state}. (The process exporter sees the
        instances of other tests too, and their ends.)"""
        alerts = {(a["labels"]["alertname"], a["labels"].get("port")): a["state"]
                  for a in self.api("alerts")["alerts"]}
        return {k: v for k, v in alerts.items() if k[1] is None or k[1] in ports}


class Tally:
    """What the sessions sent and saw, in the counters' terms."""

    def __init__(self):
        self.replies = 0
        self.messages = collections.Counter()
        self.ends = collections.Counter()
        self.refused = collections.Counter()
        self.connections = 0


class Client(test_haproxy.Client):

    def sendClosing(self, code, reason=b""):
        """A close frame with `code` (None: no payload), and its echo."""
        self.sendClose(code, reason)
        f = self.readFrame()
        want = b"" if code is None else harness.closePayload(code)
        if (f.opcode, f.payload) != (harness.OP_CLOSE, want):
            raise AssertionError("close echo %r for %r" % (f, code))
        if self.recvUntilClosed() != b"":
            raise AssertionError("bytes after the close echo")


def gamesThenClose(games, code, others=(), data=None):
    """`others` messages of other types, then `games` game.init (with `data`
    when given), then a close with `code`."""

    def session(c, tally):
        c.upgradeChecked()
        for other in others:
            c.sendText(other)
            tally.messages["other"] += 1
        for _ in range(games):
            if data is None:
                c.gameInit()
            else:
                c.sendText(json.dumps({"type": "game.init", "data": data}))
                f = c.readFrame()
                if test_haproxy.REPLY.fullmatch(f.payload) is None:
                    raise AssertionError("not a game.init.result: %r" % (f,))
            tally.replies += 1
            tally.messages["game.init"] += 1
        c.sendClosing(code, b"bye")
        label = {None: "1005"}.get(code) or (
            "3000-3999" if 3000 <= code < 4000 else "4000-4999" if code >= 4000 else str(code))
        tally.ends[("close", label)] += 1
    return session


def gameThenCut(c, tally):
    c.upgradeChecked()
    c.gameInit()
    tally.replies += 1
    tally.messages["game.init"] += 1
    c.sock.shutdown(socket.SHUT_WR)
    if c.recvUntilClosed() != b"":
        raise AssertionError("bytes after the stream ended")
    tally.ends[("eof", "")] += 1


def protocolViolation(c, tally):
    c.upgradeChecked()
    c.send(harness.frame(harness.OP_TEXT, b'{"type":"game.init"}', mask=False))
    f = c.readFrame()
    if (f.opcode, f.payload[:2]) != (harness.OP_CLOSE, harness.closePayload(1002)):
        raise AssertionError("no close 1002: %r" % (f,))
    c.recvUntilClosed()
    tally.ends[("protocol", "")] += 1


def tooBig(c, tally):
    c.upgradeChecked()
    c.sendText(b'{"type":"chat","data":"' + b"a" * (1 << 20) + b'"}')
    f = c.readFrame()
    if (f.opcode, f.payload[:2]) != (harness.OP_CLOSE, harness.closePayload(1009)):
        raise AssertionError("no close 1009: %r" % (f,))
    c.recvUntilClosed()
    tally.ends[("too_big", "")] += 1


def notJson(c, tally):
    c.upgradeChecked()
    c.sendText(b'{"type":"game.init"')
    c.sendText(b"")
    if c.recvUntilClosed() != b"":
        raise AssertionError("a reply to a message that is not JSON")
    tally.ends[("json", "")] += 1


def refusedUpgrade(reason, headers, status, method="GET"):
    """A request the instance refuses to upgrade. (One without a key never
    reaches it: HAProxy refuses it itself.)"""

    def session(c, tally):
        c.send(harness.upgradeRequest(method=method, headers=["Host: localhost"] + headers))
        head = c.recvUntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 %d " % status):
            raise AssertionError("%s: %r" % (reason, head))
        tally.refused[reason] += 1
    return session


KEY = "Sec-WebSocket-Key: " + harness.SAMPLE_KEY
UPGRADE = ["Upgrade: websocket", "Connection: Upgrade"]

# (sessions, what each does)
SESSIONS = [
    (60, gamesThenClose(1, 1000)),
    (40, gamesThenClose(3, 1001)),
    (20, gamesThenClose(1, 1000, data={"seat": [1, 2], "name": "x"})),
    (30, gamesThenClose(1, 4000, others=[b'{"type":"chat","data":"hi"}'])),
    (20, gamesThenClose(0, 3001, others=[b'{"type":"game.init.result"}', b"null"])),
    (10, gamesThenClose(2, 1008)),
    (10, gamesThenClose(1, None)),
    (30, gameThenCut),
    (20, protocolViolation),
    (20, notJson),
    (2, tooBig),
    (20, refusedUpgrade("connection_header", [], 400)),
    (10, refusedUpgrade("version", UPGRADE + [KEY, "Sec-WebSocket-Version: 8"], 400)),
    (10, refusedUpgrade("method", UPGRADE + [KEY, "Sec-WebSocket-Version: 13"], 405, "POST")),
]


class Watching(unittest.TestCase):

    def setUp(self):
        self.started = []
        self.addCleanup(self.stopAll)
        self.dir = tempfile.mkdtemp(prefix="cardtable-metrics-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        logs = os.path.join(self.dir, "cardtable")
        progs = os.path.join(self.dir, "progs")
        os.makedirs(logs)
        os.makedirs(progs)
        shutil.copy(PROGRAM, progs)

        self.mtail = self.start(Daemon(self.dir, "mtail", lambda port: [
            MTAIL, "--progs", progs, "--logs", os.path.join(logs, "*.log"), "--logtostderr",
            "--address", "127.0.0.1", "--port", str(port),
            "--poll_interval", MTAIL_POLL, "--poll_log_interval", MTAIL_POLL], "/metrics"))

        def followed(path):
            waitUntil(lambda: "Tailing " + path in self.mtail.output(), harness.DEADLINE,
                      "mtail to follow " + path)

        self.instances = [self.start(Instance(logs, followed)) for _ in range(2)]
        self.ports = [str(i.port) for i in self.instances]
        self.proxy = self.start(HAProxy([i.port for i in self.instances]))
        self.processes = self.start(Daemon(
            self.dir, "process-exporter",
            lambda port: processExporterCommand("127.0.0.1:%d" % port), "/metrics"))
        self.prometheus = self.start(Prometheus(self.dir, {
            "mtail": self.mtail.port, "haproxy": self.proxy.statsPort,
            "processes": self.processes.port}))
        waitUntil(self.prometheus.targetsUp, SETTLE, "every target up")

    def start(self, thing):
        self.started.append(thing)
        return thing

    def stopAll(self):
        for thing in reversed(self.started):
            thing.stop()
        if self.proxy:
            self.proxy.remove()

    proxy = None

    def ofInstances(self, name, **labels):
        """A selector of `name` over the test's instances."""
        matchers = ['port=~"%s"' % "|".join(self.ports)]
        matchers += ['%s="%s"' % kv for kv in labels.items()]
        return "%s{%s}" % (name, ",".join(matchers))

    def figure(self, name, port, **labels):
        """The one value of `name` for the instance on `port`."""
        got = self.prometheus.value(self.ofInstances(name, port=port, **labels))
        self.assertIsNotNone(got, "no %s for %s" % (name, port))
        return got

    def drive(self):
        tally = Tally()
        for count, session in SESSIONS:
            for _ in range(count):
                c = Client(self.proxy.port, freshSource())
                try:
                    session(c, tally)
                finally:
                    c.close()
                tally.connections += 1
        return tally

    def waitLogged(self, tally):
        """Waits until the instances have logged the end of every connection
        and every refusal."""
        ends = sum(tally.ends.values())
        refused = sum(tally.refused.values())

        def logged():
            lines = [line for i in self.instances for line in i.lines()]
            return (sum(1 for line in lines if line.startswith(harness.FAILED)) >= ends
                    and sum(1 for line in lines if line.startswith("websocket: ")) >= refused)

        waitUntil(logged, SETTLE, "the instances to log every end")

    def failure(self):
        return "\n".join("%s:\n%s" % (d.name, d.output()[-3000:])
                         for d in (self.mtail, self.processes, self.prometheus))

    def testFiguresOfTheSessionsAndOfAnInstanceKilled(self):
        tally = self.drive()
        self.waitLogged(tally)
        p = self.prometheus

        # Every source read again since the sessions ended.
        ended = time.time()
        waitUntil(lambda: p.scrapedSince(ended), SETTLE, "every target read again")
        # The log's counters, once every line has reached Prometheus.
        lines = sum(i.lineCount() for i in self.instances)
        waitUntil(lambda: p.value("sum(%s)" % self.ofInstances("cardtable_log_lines_total"))
                  == lines, SETTLE, "%d log lines in Prometheus: %s" % (lines, self.failure()))
        games = self.ofInstances("cardtable_games_created_total")
        self.assertEqual(p.value("sum(%s)" % games), tally.replies)
        self.assertEqual(p.byLabel("type", self.ofInstances("cardtable_messages_total")),
                         {"game.init": tally.messages["game.init"],
                          "other": tally.messages["other"]})
        ends = p.query("sum by (kind, code) (%s) > 0"
                       % self.ofInstances("cardtable_connection_ends_total"))
        self.assertEqual({(dict(k)["kind"], dict(k).get("code", "")): v for k, v in ends.items()},
                         dict(tally.ends))
        refused = self.ofInstances("cardtable_upgrades_refused_total")
        self.assertEqual(p.byLabel("reason", refused + " > 0"), dict(tally.refused))
        for name in ("cardtable_log_entries_unknown_total", "cardtable_log_lines_unstamped_total",
                     "cardtable_handler_panics_total",
                     "cardtable_accept_errors_total", "cardtable_memory_budget_refusals_total"):
            with self.subTest(counter=name):
                self.assertEqual(p.value("sum(%s)" % self.ofInstances(name)), 0)

        for instance in self.instances:
            port = str(instance.port)
            with self.subTest(port=port):
                lines = instance.lines()
                # Each instance's counters are its own log's.
                self.assertEqual(self.figure("cardtable_games_created_total", port),
                                 lines.count("Initializing game"))
                self.assertEqual(self.figure("cardtable_starts_total", port), 1)
                # Its process, as /proc has it now (HAProxy's checks come
                # and go meanwhile, a descriptor each).
                pid = instance.proc.pid
                fds = len(os.listdir("/proc/%d/fd" % pid))
                self.assertLessEqual(abs(self.figure("namedprocess_namegroup_open_filedesc", port)
                                         - fds), 2)
                self.assertEqual(self.figure("namedprocess_namegroup_num_threads", port),
                                 len(os.listdir("/proc/%d/task" % pid)))
                with open("/proc/%d/status" % pid) as f:
                    rss = int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1)) * 1024
                resident = self.figure("namedprocess_namegroup_memory_bytes", port,
                                       memtype="resident")
                self.assertGreater(resident, 0.5 * rss)
                self.assertLess(resident, 2 * rss)
                cpu = self.ofInstances("namedprocess_namegroup_cpu_seconds_total", port=port)
                self.assertEqual(len(p.query(cpu)), 2)
                self.assertEqual(self.figure("haproxy_server_status", port, state="UP"), 1)
        # Every connection reached an instance, as HAProxy counts them.
        self.assertEqual(p.value("sum(%s)" % self.ofInstances("haproxy_server_sessions_total")),
                         tally.connections)
        self.assertEqual(p.alerts(self.ports), {})
        # HAProxy has been read every half second, and logged none of it.
        self.assertNotRegex(self.proxy.logText(), r"(?m)^\S+ \[[^]]*\] stats ")

        # One instance killed: down for HAProxy, without a process, and its
        # alerts pending (they fire after a minute); the other as it was.
        dead, alive = self.instances
        dead.stop()
        deadPort, alivePort = str(dead.port), str(alive.port)
        waitUntil(lambda: p.value(self.ofInstances("haproxy_server_status", port=deadPort,
                                                   state="DOWN")) == 1, DOWN,
                  "HAProxy to see %s down" % deadPort)
        waitUntil(lambda: p.value(self.ofInstances("namedprocess_namegroup_num_procs",
                                                   port=deadPort)) == 0, SETTLE,
                  "the process exporter to see %s gone" % deadPort)
        want = {("CardtableInstanceDown", deadPort): "pending",
                ("CardtableInstanceNotRunning", deadPort): "pending"}
        waitUntil(lambda: p.alerts(self.ports) == want, SETTLE,
                  "the alerts of %s: %r" % (deadPort, want))
        self.assertEqual(self.figure("haproxy_server_status", alivePort, state="UP"), 1)
        self.assertEqual(self.figure("namedprocess_namegroup_num_procs", alivePort), 1)


if __name__ == "__main__":
    unittest.main()
