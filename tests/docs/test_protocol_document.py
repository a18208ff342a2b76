"""The protocol document, docs/asyncapi.yaml, as the end-to-end tests and the
developer console use it: the schemas that tests/e2e/harness.py draws from
it take the server's reply and refuse what differs from it, and the
console's link to the document reaches it."""

import html.parser
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

ID = "123e4567-e89b-42d3-a456-426614174000"

# (what, payload, whether the server may send it)
REPLIES = [
    ("the reply", b'{"type":"game.init.result","data":{"gameID":"%s"}}\n' % ID.encode(), True),
    ("the reply with blanks", b'{ "type" : "game.init.result", "data" : { "gameID" : "%s" } }'
     % ID.encode(), True),
    ("another type", b'{"type":"game.init","data":{"gameID":"%s"}}' % ID.encode(), False),
    ("no data", b'{"type":"game.init.result"}', False),
    ("data null", b'{"type":"game.init.result","data":null}', False),
    ("no game ID", b'{"type":"game.init.result","data":{}}', False),
    ("another member in data", b'{"type":"game.init.result","data":{"gameID":"%s","seats":4}}'
     % ID.encode(), False),
    ("another member", b'{"type":"game.init.result","data":{"gameID":"%s"},"x":1}'
     % ID.encode(), False),
    ("an ID in capitals", b'{"type":"game.init.result","data":{"gameID":"%s"}}'
     % ID.upper().encode(), False),
    ("an ID of version 1", b'{"type":"game.init.result","data":{"gameID":"%s"}}'
     % ID.replace("-42d3-", "-12d3-").encode(), False),
    ("an ID of another variant", b'{"type":"game.init.result","data":{"gameID":"%s"}}'
     % ID.replace("-a456-", "-c456-").encode(), False),
    ("an ID as a number", b'{"type":"game.init.result","data":{"gameID":5}}', False),
    ("not an object", b'["game.init.result"]', False),
    ("not JSON", b'{"type":', False),
]


class Links(html.parser.HTMLParser):

    def __init__(self):
        super().__init__()
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.append(dict(attrs).get("href"))


class ServerMessages(unittest.TestCase):

    def testTheSchemasTakeTheReplyAndRefuseTheRest(self):
        for what, payload, valid in REPLIES:
            with self.subTest(what):
                if valid:
                    harness.checkServerMessage(payload)
                else:
                    with self.assertRaises(AssertionError):
                        harness.checkServerMessage(payload)


class Console(unittest.TestCase):

    def testTheConsoleLinksTheDocument(self):
        console = os.path.join(ROOT, "client", "index.html")
        links = Links()
        with open(console) as f:
            links.feed(f.read())
        targets = [h for h in links.hrefs if h and h.endswith("asyncapi.yaml")]
        self.assertEqual(len(targets), 1, links.hrefs)
        # The page links the document beside it, as it is installed
        # (share/cardtable); in the tree that is a link to docs/.
        linked = os.path.join(os.path.dirname(console), targets[0])
        document = os.path.join(ROOT, "docs", "asyncapi.yaml")
        with open(linked, "rb") as got, open(document, "rb") as want:
            self.assertEqual(got.read(), want.read())


if __name__ == "__main__":
    unittest.main()
