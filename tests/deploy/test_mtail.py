"""deploy/cardtable.mtail over log lines of every kind the instances write:
each line must move exactly the counters its row names, every counter of an
instance must be there from its first line on (at zero until something
counts), each file's counters carry its instance's name, and files other
than an instance's log are left alone.

mtail comes from PATH or /usr/bin; it runs in its one-shot mode, which reads
the files from their start and prints the counters."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PROGRAM = os.path.join(ROOT, "deploy", "cardtable.mtail")
MTAIL = shutil.which("mtail") or "/usr/bin/mtail"

STAMP = "2026/12/20 10:00:00 "
PEER = "127.0.0.1:8001->127.0.0.1:41234"


def series(name, **labels):
    return (name, tuple(sorted(labels.items())))


GAMES = series("cardtable_games_created_total")
PANICS = series("cardtable_handler_panics_total")
STARTS = series("cardtable_starts_total")
UNKNOWN = series("cardtable_log_entries_unknown_total")


def message(kind):
    return series("cardtable_messages_total", type=kind)


def end(kind, code=""):
    return series("cardtable_connection_ends_total", kind=kind, code=code)


def refused(reason):
    return series("cardtable_upgrades_refused_total", reason=reason)


def budget(at):
    return series("cardtable_memory_budget_refusals_total", at=at)


def acceptError(error):
    return series("cardtable_accept_errors_total", error=error)


LINES = series("cardtable_log_lines_total")
UNSTAMPED = series("cardtable_log_lines_unstamped_total")


CLOSE_CODES = ["1000", "1001", "1002", "1003", "1005", "1007", "1008", "1009", "1010", "1011",
               "1012", "1013", "3000-3999", "4000-4999", "other"]
END_KINDS = ["eof", "json", "too_big", "protocol", "timeout", "transport", "memory_budget", "other"]
REASONS = ["connection_header", "upgrade_header", "method", "version", "key", "early_data",
           "write_failed", "memory_budget", "other"]

# Every series of one instance, as it stands after its first line: at zero.
ALL_SERIES = ([GAMES, PANICS, STARTS, UNKNOWN, LINES, UNSTAMPED, message("game.init"),
               message("other")]
              + [end("close", code) for code in CLOSE_CODES]
              + [end(kind) for kind in END_KINDS]
              + [refused(reason) for reason in REASONS]
              + [budget(at) for at in ("request", "upgrade", "game_init", "message")]
              + [acceptError(e) for e in ("emfile", "enfile", "nomem", "other")])

FAILED = "Failed to read message "

# One log entry each (the message after the stamp), and the counters it
# moves besides the lines counted.
CASES = [
    ("listening", [STARTS]),
    # Received messages in their printed form.
    ("{game.init <nil>}", [message("game.init")]),
    ("{game.init map[a:s b:1]}", [message("game.init")]),
    ("{game.init.result <nil>}", [message("other")]),
    ("{GAME.INIT <nil>}", [message("other")]),
    ("{ <nil>}", [message("other")]),
    ("{chat hello}", [message("other")]),
    # A client's text dressed up as other entries: still a message.
    ("{x Initializing game}", [message("other")]),
    ("{Failed to read message websocket: close 1000 (normal)}", [message("other")]),
    ("Initializing game", [GAMES]),
    ("closed connection", []),
    # Ends of connections: a close frame the client sent, by code.
    (FAILED + "websocket: close 1000 (normal)", [end("close", "1000")]),
    (FAILED + "websocket: close 1001 (going away)", [end("close", "1001")]),
    (FAILED + "websocket: close 1001 (going away): bye", [end("close", "1001")]),
    (FAILED + "websocket: close 1002 (protocol error)", [end("close", "1002")]),
    (FAILED + "websocket: close 1003 (unsupported data): no", [end("close", "1003")]),
    (FAILED + "websocket: close 1005 (no status)", [end("close", "1005")]),
    (FAILED + "websocket: close 1007 (invalid payload data)", [end("close", "1007")]),
    (FAILED + "websocket: close 1008 (policy violation)", [end("close", "1008")]),
    (FAILED + "websocket: close 1009 (message too big)", [end("close", "1009")]),
    (FAILED + "websocket: close 1010 (mandatory extension missing)", [end("close", "1010")]),
    (FAILED + "websocket: close 1011 (internal server error)", [end("close", "1011")]),
    (FAILED + "websocket: close 1012", [end("close", "1012")]),
    (FAILED + "websocket: close 1013: later", [end("close", "1013")]),
    (FAILED + "websocket: close 3000", [end("close", "3000-3999")]),
    (FAILED + "websocket: close 3999: x", [end("close", "3000-3999")]),
    (FAILED + "websocket: close 4000", [end("close", "4000-4999")]),
    (FAILED + "websocket: close 4999: Failed to read message EOF", [end("close", "4000-4999")]),
    # A close reason that reads like another kind of end.
    (FAILED + "websocket: close 1000 (normal): websocket: close 1006 (abnormal closure)",
     [end("close", "1000")]),
    (FAILED + "websocket: close 10000", [end("close", "other")]),
    (FAILED + "websocket: close 2000", [end("close", "other")]),
    # The stream ended.
    (FAILED + "websocket: close 1006 (abnormal closure): unexpected EOF", [end("eof")]),
    (FAILED + "EOF", [end("eof")]),
    # Not a JSON envelope.
    (FAILED + "unexpected EOF", [end("json")]),
    (FAILED + "invalid character 'x' looking for beginning of value", [end("json")]),
    (FAILED + "invalid character '}' after object key", [end("json")]),
    (FAILED + "json: cannot unmarshal number into DataObject.type of type text", [end("json")]),
    (FAILED + "json: cannot unmarshal array into value of type DataObject", [end("json")]),
    (FAILED + "json: exceeded maximum nesting depth of 10000", [end("json")]),
    (FAILED + "json: message value exceeds 1048576 bytes", [end("too_big")]),
    # Protocol violations, each reason.
    (FAILED + "websocket: unexpected reserved bits 0x40", [end("protocol")]),
    (FAILED + "websocket: continuation after final message frame", [end("protocol")]),
    (FAILED + "websocket: message start before final message frame", [end("protocol")]),
    (FAILED + "websocket: control frame length > 125", [end("protocol")]),
    (FAILED + "websocket: control frame not final", [end("protocol")]),
    (FAILED + "websocket: unknown opcode 3", [end("protocol")]),
    (FAILED + "websocket: incorrect mask flag", [end("protocol")]),
    (FAILED + "websocket: invalid close code", [end("protocol")]),
    (FAILED + "websocket: invalid utf8 payload in close frame", [end("protocol")]),
    (FAILED + "websocket: read limit exceeded", [end("protocol")]),
    # Transport failures.
    (FAILED + "write tcp %s: i/o timeout" % PEER, [end("timeout")]),
    (FAILED + "read tcp %s: i/o timeout" % PEER, [end("timeout")]),
    (FAILED + "read tcp %s: connection reset by peer" % PEER, [end("transport")]),
    (FAILED + "write tcp %s: broken pipe" % PEER, [end("transport")]),
    # The memory budget.
    (FAILED + "memory budget reached: game.init refused",
     [end("memory_budget"), budget("game_init")]),
    (FAILED + "memory budget reached: message refused",
     [end("memory_budget"), budget("message")]),
    (FAILED + "something new", [end("other")]),
    (FAILED + "websocket: something new", [end("other")]),
    # Refused upgrades.
    ("websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
     "'Connection' header", [refused("connection_header")]),
    ("websocket: the client is not using the websocket protocol: 'websocket' token not found in "
     "'Upgrade' header", [refused("upgrade_header")]),
    ("websocket: the client is not using the websocket protocol: request method is not GET",
     [refused("method")]),
    ("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
     [refused("version")]),
    ("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank",
     [refused("key")]),
    ("websocket: client sent data before handshake is complete", [refused("early_data")]),
    ("write tcp %s: broken pipe" % PEER, [refused("write_failed")]),
    ("websocket: memory budget reached: upgrade refused",
     [refused("memory_budget"), budget("upgrade")]),
    ("http: memory budget reached: request refused",
     [refused("memory_budget"), budget("request")]),
    ("websocket: something new", [refused("other")]),
    # Accepting paused.
    ("http: Accept error: accept tcp [::]:8001: too many open files; retrying in 5ms",
     [acceptError("emfile")]),
    ("http: Accept error: accept tcp 127.0.0.1:8001: too many open files in system; retrying in 1s",
     [acceptError("enfile")]),
    ("http: Accept error: accept tcp [::]:8001: cannot allocate memory; retrying in 10ms",
     [acceptError("nomem")]),
    ("http: Accept error: accept tcp [::]:8001: no buffer space available; retrying in 20ms",
     [acceptError("nomem")]),
    ("http: Accept error: accept tcp [::]:8001: software caused connection abort; retrying in 5ms",
     [acceptError("other")]),
    ("http: panic serving 127.0.0.1:41234: getrandom: function not implemented", [PANICS]),
    ("http: panic serving [::1]:41234: unknown failure", [PANICS]),
    ("listen and servelisten tcp :8001: bind: address already in use", []),
    ("a message this program does not know", [UNKNOWN]),
]

# Lines without a stamp: the call trace of an aborted handler.
TRACE = ["#0 0x55d0c0ffee00 in cardtable::uuid::newBytes()", "#1 0x55d0c0ffee10 in main"]

METRIC = re.compile(r'^([a-z_]+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def runMtail(folder, logs):
    """mtail's counters after reading `logs` whole: {port: {series: value}}
    and the series of files outside any instance (port missing)."""
    progs = os.path.join(folder, "progs")
    os.makedirs(progs, exist_ok=True)
    shutil.copy(PROGRAM, progs)
    got = subprocess.run([MTAIL, "--one_shot", "--one_shot_format", "prometheus", "--progs", progs,
                          "--logs", logs, "--logtostderr"],
                         capture_output=True, text=True, timeout=60)
    if got.returncode != 0 or "compile failed" in got.stderr:
        raise AssertionError("mtail failed (%d): %s" % (got.returncode, got.stderr))
    counters = {}
    for line in got.stdout.splitlines():
        m = METRIC.match(line)
        if not m or not m.group(1).startswith("cardtable_"):
            continue
        labels = dict(LABEL.findall(m.group(2)))
        port = labels.pop("port", None)
        labels.pop("prog", None)
        key = (m.group(1), tuple(sorted(labels.items())))
        counters.setdefault(port, {})[key] = float(m.group(3))
    return counters


class Program(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cardtable-mtail-")
        instances = os.path.join(cls.dir, "cardtable")
        os.makedirs(instances)
        os.makedirs(os.path.join(cls.dir, "other"))

        def write(path, messages, trace=()):
            with open(os.path.join(cls.dir, path), "w") as f:
                for m in messages:
                    f.write(STAMP + m + "\n")
                for t in trace:
                    f.write(t + "\n")

        write("cardtable/8001.log", [m for m, _ in CASES], TRACE)
        write("cardtable/8002.log", ["listening", "{game.init <nil>}", "Initializing game"])
        # Not an instance's log: a rotated copy, a file of another folder.
        write("cardtable/8003.log.1", ["Initializing game"])
        write("other/8004.log", ["Initializing game"])
        cls.counters = runMtail(cls.dir, os.path.join(cls.dir, "*", "*"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def testEachLineMovesItsCounters(self):
        want = dict.fromkeys(ALL_SERIES, 0.0)
        for _, moved in CASES:
            for s in moved:
                want[s] += 1
        want[LINES] = float(len(CASES) + len(TRACE))
        want[UNSTAMPED] = float(len(TRACE))
        got = self.counters.get("8001", {})
        # Row by row first, for a message that names the line.
        for text, moved in CASES:
            for s in moved:
                with self.subTest(line=text, series=s):
                    self.assertEqual(got.get(s), want[s])
        self.assertEqual(got, want)

    def testEachInstanceHasItsOwnCounters(self):
        got = self.counters.get("8002", {})
        want = dict.fromkeys(ALL_SERIES, 0.0)
        want.update({STARTS: 1.0, message("game.init"): 1.0, GAMES: 1.0, LINES: 3.0})
        self.assertEqual(got, want)

    def testOtherFilesAreLeftAlone(self):
        self.assertEqual(sorted(p or "" for p in self.counters), ["8001", "8002"])


if __name__ == "__main__":
    unittest.main()
