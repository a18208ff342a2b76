"""deploy/prometheus.yml and deploy/alerts.yml as Prometheus reads them:
promtool's checks of the configuration and the rules, the unit tests of
tests/deploy/alerts_test.yml (each alert has one), and the memory budget
of the rules kept in step with MemoryMax= of the systemd unit.

promtool comes from PATH or /usr/bin."""

import os
import re
import shutil
import subprocess
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CONFIG = os.path.join(ROOT, "deploy", "prometheus.yml")
RULES = os.path.join(ROOT, "deploy", "alerts.yml")
RULE_TESTS = os.path.join(HERE, "alerts_test.yml")
UNIT = os.path.join(ROOT, "deploy", "cardtable@.service")
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def promtool(*args):
    got = subprocess.run([PROMTOOL] + list(args), capture_output=True, text=True, timeout=120,
                         cwd=HERE)
    return got.returncode, got.stdout + got.stderr


def load(path):
    with open(path) as f:
        return yaml.safe_load(f)


def rules():
    return [r for g in load(RULES)["groups"] for r in g["rules"]]


# systemd's units for sizes (powers of 1024).
SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def memoryMax():
    """MemoryMax= of the unit in bytes, or None when it sets none."""
    with open(UNIT) as f:
        found = re.findall(r"^MemoryMax=(\d+)([KMGT]?)\s*$", f.read(), re.M)
    if not found:
        return None
    number, unit = found[-1]
    return int(number) * SIZE_UNITS[unit]


class Checks(unittest.TestCase):

    def testConfigurationAndRulesCheck(self):
        for args in (("check", "config", CONFIG), ("check", "rules", RULES)):
            with self.subTest(args=args):
                status, out = promtool(*args)
                self.assertEqual(status, 0, out)
                self.assertNotIn("WARNING", out)

    def testAlertUnitTestsPass(self):
        status, out = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(status, 0, out)

    def testEveryAlertHasAUnitTest(self):
        tested = {case["alertname"] for test in load(RULE_TESTS)["tests"]
                  for case in test.get("alert_rule_test", [])
                  if case.get("exp_alerts")}
        alerts = {r["alert"] for r in rules() if "alert" in r}
        self.assertEqual(alerts - tested, set())
        self.assertEqual(tested - alerts, set())


class MemoryBudget(unittest.TestCase):

    def testRecordedBudgetIsTheUnitsMemoryMax(self):
        recorded = [r["expr"] for r in rules() if r.get("record") == "cardtable:memory_max_bytes"]
        self.assertEqual(len(recorded), 1)
        m = re.fullmatch(r"\s*vector\((\d+)\)\s*", recorded[0])
        self.assertIsNotNone(m, recorded[0])
        unitMax = memoryMax()
        if unitMax is None:
            self.skipTest("cardtable@.service sets no MemoryMax= yet")
        self.assertEqual(int(m.group(1)), unitMax,
                         "cardtable:memory_max_bytes in alerts.yml differs from MemoryMax= "
                         "of cardtable@.service")


if __name__ == "__main__":
    unittest.main()
