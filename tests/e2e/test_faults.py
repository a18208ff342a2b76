"""The real binary under failures of its surroundings: the descriptor limit
reached while accepting, and the random source failing for one connection.

The binary comes from the environment variable CARDTABLE_BIN; the getrandom
interposer from CARDTABLE_GETRANDOM_SHIM, or else from its place in the same
build tree (tests/fault/getrandom_fail.so).
"""

import os
import resource
import select
import tempfile
import unittest

import harness
from harness import BIN, upgradeRequest

SHIM = os.environ.get("CARDTABLE_GETRANDOM_SHIM") or os.path.normpath(
    os.path.join(os.path.dirname(BIN), "..", "..", "tests", "fault", "getrandom_fail.so"))
DEADLINE = 10.0  # seconds any one wait may take, unless stated otherwise


def usesUbsanVptrCheck():
    # UndefinedBehaviorSanitizer checks a dynamic type by probing memory
    # through a new pipe; with no descriptor free the probe fails, and it
    # reports the accept error's category as an invalid object and ends
    # the process. That check cannot be suppressed at run time.
    with open(BIN, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


class Faults(harness.OwnServersTest):

    # Too few descriptors for the event loops themselves: serving cannot
    # start, which ends the process with the fatal line, not a crash.
    def test_too_few_descriptors_to_start_is_fatal(self):
        if usesUbsanVptrCheck():
            self.skipTest("UBSan's vptr check needs free descriptors")

        def tinyLimit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (8, 8))
        proc = harness.Process(["-addr", "127.0.0.1:%d" % harness.freePort()], preexec=tinyLimit)
        self.addCleanup(proc.stop)
        status, err = proc.finish(limit=DEADLINE)
        self.assertEqual(status, 1)
        messages = harness.logMessages(err)
        self.assertEqual(len(messages), 2, err)
        self.assertEqual(messages[0], "listening")
        self.assertTrue(messages[1].startswith("listen and serve"), err)

    # Accepting with the descriptors used up: the retry waits double from
    # 5ms up to 1s, and accepting resumes once descriptors are free again.
    def test_accept_retries_while_out_of_descriptors(self):
        if usesUbsanVptrCheck():
            self.skipTest("UBSan's vptr check needs free descriptors")

        def lowLimit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
        # No probe connection: one that the server closes after accepting
        # would free a descriptor in the middle of the failures below.
        server = self.startServer(cpus=harness.allowedCpus(1), preexec=lowLimit, probe=False)
        prefix = ("http: Accept error: accept tcp 127.0.0.1:%d: too many open files; retrying in "
                  % server.port)
        waits = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]

        def acceptErrors(start=0):
            return [m[len(prefix):] for m in server.lines()[start:] if m.startswith(prefix)]

        def fillUp():
            # Upgraded clients hold a descriptor each; the rest wait in the
            # listen queue, and the server's accept fails.
            clients = []
            for _ in range(30):
                c = self.newClient(server)
                c.send(upgradeRequest())
                clients.append(c)
            return clients

        clients = fillUp()
        server.waitFor(0, lambda m: m == prefix + "1s", limit=DEADLINE)
        self.assertIn("1s", acceptErrors(), server.logText()[-2000:])
        answered, _, _ = select.select([c.sock for c in clients], [], [], 0.5)
        upgraded = len(answered)
        self.assertGreater(upgraded, 0)
        self.assertLess(upgraded, len(clients))
        seen = acceptErrors()
        self.assertEqual(seen[:len(waits)], waits)
        self.assertTrue(all(w == "1s" for w in seen[len(waits):]), seen)

        for c in clients:
            c.close()
        self.assertServes(server)  # accepted within a retry wait of at most 1s

        # The successful accepts have reset the wait: the next run of
        # failures starts again at 5ms.
        mark = server.mark()
        again = fillUp()
        server.waitFor(mark, lambda m: m.startswith(prefix), limit=DEADLINE)
        self.assertTrue(acceptErrors(mark), server.logText()[-2000:])
        self.assertEqual(acceptErrors(mark)[0], "5ms")
        for c in again:
            c.close()
        self.assertServes(server)
        self.assertTrue(server.alive())

    # getrandom failing for the second worker loop's first draw: that
    # connection is aborted with a call trace in the log, while the first
    # loop, which drew its block before, goes on serving.
    def test_random_source_failure_aborts_one_connection(self):
        flagDir = tempfile.TemporaryDirectory()
        self.addCleanup(flagDir.cleanup)
        flag = os.path.join(flagDir.name, "fail")
        self.assertTrue(os.access(SHIM, os.R_OK), "no getrandom interposer at " + SHIM)
        env = dict(os.environ)
        env["LD_PRELOAD"] = SHIM
        env["CARDTABLE_TEST_GETRANDOM_FAIL"] = flag
        # An instrumented binary's runtime need not come first in the preload list.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        # Two worker loops; the listener hands them connections in turn, and
        # no probe connection is made, so client A goes to loop 0, B to loop 1.
        server = self.startServer(cpus=harness.allowedCpus(2), env=env, probe=False)

        a = self.newClient(server)
        self.upgrade(a)  # loop 0 fills its block of random bytes: the player ID
        self.gameInit(a)

        open(flag, "w").close()
        b = self.newClient(server)
        bPort = b.sock.getsockname()[1]
        self.upgrade(b)  # the 101 goes out before the read loop draws the player ID
        self.assertEqual(b.recvUntilClosed(), b"")  # closed, nothing sent after the 101
        panic = "http: panic serving 127.0.0.1:%d: getrandom: Input/output error" % bPort

        # The entry and its trace go out in one write; wait until it is whole.
        def panicEntry():
            if not server.logText().endswith(b"\n"):
                return []
            return [m for m in server.lines() if m.split("\n")[0] == panic]
        server.waitFor(0, lambda m: m.startswith(panic + "\n"), limit=DEADLINE)
        entries = panicEntry()
        self.assertEqual(len(entries), 1, server.logText()[-2000:])
        trace = entries[0].split("\n")[1:]
        self.assertTrue(trace, "no call trace after the panic line")
        self.assertLessEqual(sum(len(t.encode()) + 1 for t in trace), 64 * 1024)

        self.gameInit(a)  # loop 0 draws from the block it already holds
        os.remove(flag)
        self.assertServes(server)  # loop 0
        self.assertServes(server)  # loop 1, whose first fill now succeeds
        self.closeGoingAway(a)
        self.assertTrue(server.alive())
        self.assertEqual(sum(1 for m in server.lines() if m.startswith("http: panic serving")), 1)


if __name__ == "__main__":
    unittest.main()
