#!/usr/bin/env python3
"""The collection server's contract, docs/collector-api.yaml: the document
itself, its numbers, and the stand-in collector that holds requests to it.

    test_collector_contract.py --limits BUILD/tests/limits.json [unittest options]

- The document is a valid OpenAPI 3.1 document (the pinned meta-schema of
  testbed/openapi/, installed by scripts/install-openapi-schemas.sh), its
  schemas valid JSON Schema, and a broken copy is refused.
- Its limits are the program's (agent/base/limits.hpp, as the build writes them).
- The requests it allows and refuses, as a table.
- The stand-in records a request the contract does not allow, and a test
  bed's world raises on it.

Exits 77 (skipped) when npm, PyYAML, jsonschema or openssl are missing,
unless CI=true, where that is a failure.
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import dataclasses
import importlib.util
import io
import json
import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

SKIPPED = 77
STAND_IN_READY_TIMEOUT = 15.0
ARGS = argparse.Namespace(limits="")

OK_GET = [("Host", "collector.example.org"), ("Accept", "*/*")]


def post_headers(body: bytes, *, content_type: str = "application/json") -> list:
    return [("Host", "collector.example.org:8443"), ("Accept", "*/*"),
            ("Content-Type", content_type), ("Content-Length", str(len(body)))]


def record(**members: str) -> dict:
    fields = ("school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
              "outbound_if", "c4_result")
    return {name: members.get(name, "") for name in fields}


def compact(value: dict) -> bytes:
    """The record as the program writes it, for members that need no
    escaping beyond what is written into them already."""
    return ("{" + ",".join(f'"{k}":"{v}"' for k, v in value.items()) + "}").encode()


EMPTY = compact(record())


@dataclasses.dataclass(frozen=True)
class Request:
    name: str
    method: str
    target: str
    headers: list
    body: bytes = b""
    problem: str | None = None   # a part of a problem expected; None: allowed


def post(name: str, body: bytes, problem: str | None = None, **kwargs) -> Request:
    return Request(name, "POST", "/api/client_submit", post_headers(body, **kwargs), body,
                   problem)


REQUESTS = [
    Request("public address", "GET", "/api/ip", OK_GET),
    post("empty record", EMPTY),
    post("escapes the program writes",
         compact(record(school=r"\u003cb\u003e \"一中\" \\ \u0026",
                        routes=r"Internet:\ndefault\t10.0.0.1\r\u001f\u000b\b\f",
                        interfaces_info=r"\ufffd\u2028\u2029"))),
    post("raw Chinese and other UTF-8", compact(record(c4_result="221.0.0.130 (联通) ¿ \U0001f600"))),
    # The wrong requests.
    Request("unknown path", "GET", "/api/other", OK_GET, problem="no such operation"),
    Request("redirected upload", "GET", "/api/client_submit", OK_GET,
            problem="no such operation"),
    Request("query string", "GET", "/api/ip?x=1", OK_GET, problem="a query string"),
    Request("body on the GET", "GET", "/api/ip", OK_GET + [("Content-Length", "2")], b"{}",
            problem="headers"),
    Request("User-Agent", "GET", "/api/ip", OK_GET + [("User-Agent", "netcheck")],
            problem="'user-agent' was unexpected"),
    Request("no Accept", "GET", "/api/ip", OK_GET[:1], problem="'accept' is a required"),
    Request("header twice", "GET", "/api/ip", OK_GET + [("host", "x")], problem="sent twice"),
    Request("Expect", "POST", "/api/client_submit",
            post_headers(EMPTY) + [("Expect", "100-continue")], EMPTY,
            problem="'expect' was unexpected"),
    Request("chunked", "POST", "/api/client_submit",
            post_headers(EMPTY)[:3] + [("Transfer-Encoding", "chunked")], EMPTY,
            problem="headers"),
    post("plain text", EMPTY, problem="headers", content_type="text/plain"),
    post("a member missing", compact({k: v for k, v in record().items() if k != "routes"}),
         problem="body"),
    post("a member more", compact({**record(), "extra": ""}), problem="body"),
    post("a number", EMPTY.replace(b'"local_ip":""', b'"local_ip":7'), problem="body"),
    post("members out of order",
         compact(dict(reversed(list(record().items())))), problem="body text"),
    post("raw <", compact(record(school="<b>")), problem="body text"),
    post("upper-case hex", compact(record(routes=r"\u001F")), problem="body text"),
    post("\\u escape for a short one", compact(record(routes=r"\u000a")), problem="body text"),
    post("escaped slash", compact(record(routes=r"a\/b")), problem="body text"),
    post("escaped Chinese", compact(record(school=r"\u4e00")), problem="body text"),
    post("raw control byte", compact(record(routes="a\x01b")), problem="body text"),
    post("raw U+2028", compact(record(routes="a\u2028b")), problem="body text"),
    post("white space between tokens", json.dumps(record(), indent=1).encode(),
         problem="body text"),
    post("line feed at the end", EMPTY + b"\n", problem="body text"),
    post("not UTF-8", EMPTY.replace(b'"school":""', b'"school":"\xff"'), problem="not UTF-8"),
    post("not JSON", b"school=x", problem="body"),
]


def load_yaml(path: str):
    import yaml
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def schema_objects(document: dict):
    """Every schema in the document: the components' and the ones each
    operation names, with where they are."""
    for name, schema in document.get("components", {}).get("schemas", {}).items():
        yield f"components/schemas/{name}", schema
    for path, item in document["paths"].items():
        for method, operation in item.items():
            for key in ("x-request-headers", "x-request-body-text"):
                if key in operation:
                    yield f"{method} {path} {key}", operation[key]


class DocumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import jsonschema
        cls.jsonschema = jsonschema
        cls.document = load_yaml(os.path.join(ROOT, "docs", "collector-api.yaml"))
        with open(os.path.join(META_SCHEMAS, "schema.json"), encoding="utf-8") as f:
            cls.meta = json.load(f)

    def meta_errors(self, document: dict) -> list[str]:
        validator = self.jsonschema.Draft202012Validator(self.meta)
        return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
                for e in validator.iter_errors(document)]

    def test_is_an_openapi_3_1_document(self):
        self.assertEqual(self.meta_errors(self.document), [])
        self.assertRegex(self.document["openapi"], r"^3\.1\.\d+$")

    def test_a_broken_document_is_refused(self):
        # Shows that the meta-schema is really applied, not passed over.
        for name, breaks in [
            ("no info", lambda d: d.pop("info")),
            ("response without description",
             lambda d: d["paths"]["/api/ip"]["get"]["responses"]["200"].pop("description")),
            ("parameters not a list",
             lambda d: d["paths"]["/api/ip"]["get"].update(parameters="host")),
            ("unknown member", lambda d: d.update(servers_list=[])),
            ("path not starting with /", lambda d: d["paths"].update({"api/x": {}})),
        ]:
            with self.subTest(name):
                broken = copy.deepcopy(self.document)
                breaks(broken)
                self.assertNotEqual(self.meta_errors(broken), [])

    def test_every_schema_is_valid_json_schema(self):
        for where, schema in schema_objects(self.document):
            with self.subTest(where):
                self.jsonschema.Draft202012Validator.check_schema(schema)

    def test_limits_are_the_programs(self):
        with open(ARGS.limits, encoding="utf-8") as f:
            limits = json.load(f)
        stated = self.document["x-client-limits"]
        for name, value in stated.items():
            with self.subTest(name):
                self.assertIn(name, limits)
                self.assertEqual(value, limits[name])
        # And the prose quotes them as written there.
        text = json.dumps(self.document, ensure_ascii=False)
        quoted = {
            "public_ip_seconds": f"{limits['public_ip_seconds']:g} s",
            "upload_connect_seconds": f"{limits['upload_connect_seconds']:g} s to connect",
            "upload_seconds": f"{limits['upload_seconds']:g} s in all",
            "response_body_bytes": f"{limits['response_body_bytes'] / (1 << 20):g} MiB",
            "redirects": f"at most {limits['redirects']}",
        }
        self.assertEqual(set(quoted), set(stated))
        # The operators' guide gives the same limits in its table.
        with open(os.path.join(ROOT, "docs", "operators.md"), encoding="utf-8") as f:
            guide = f.read()
        table = guide[guide.index("| what | limit |"):]
        table = table[:table.index("\n\n")]
        for name, phrase in quoted.items():
            with self.subTest(phrase=phrase):
                self.assertIn(phrase, text)
                self.assertIn(phrase, table)


class RequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import collector_contract
        cls.contract = collector_contract.Contract.load()

    def test_requests_allowed_and_refused(self):
        for case in REQUESTS:
            with self.subTest(case.name):
                problems = self.contract.problems(case.method, case.target, case.headers,
                                                  case.body)
                if case.problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(case.problem in p for p in problems), problems)

    def test_the_documents_own_examples_are_allowed(self):
        # The upload's example as the program would write it: compact, raw
        # UTF-8 (it holds nothing that the program escapes otherwise).
        operation = self.contract.document["paths"]["/api/client_submit"]["post"]
        example = operation["requestBody"]["content"]["application/json"]["example"]
        body = json.dumps(example, ensure_ascii=False, separators=(",", ":")).encode()
        self.assertEqual(self.contract.problems("POST", "/api/client_submit",
                                                post_headers(body), body), [])
        # docs/operators.md shows the same exchange, with its length.
        with open(os.path.join(ROOT, "docs", "operators.md"), encoding="utf-8") as f:
            guide = f.read()
        self.assertIn(f"Content-Length: {len(body)}\n\n{body.decode()}\n", guide)

    def test_query_string_of_the_servers_own_redirect(self):
        self.assertEqual(self.contract.problems("GET", "/api/ip?moved", OK_GET, b"",
                                                redirect_targets=frozenset({"/api/ip?moved"})),
                         [])


class StandInTest(unittest.TestCase):
    """The stand-in, on loopback, records what the contract does not allow
    and still answers as it would."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-contract-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        subprocess.run(["bash", os.path.join(HERE, "make_certs.sh"), self.dir, "localhost",
                        "127.0.0.1"], check=True, capture_output=True, timeout=60)
        ready = os.path.join(self.dir, "ready")
        self.db = os.path.join(self.dir, "db.sqlite")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "collector_standin.py"), "--listen",
             "127.0.0.1:0", "--cert", os.path.join(self.dir, "server.pem"), "--key",
             os.path.join(self.dir, "server.key"), "--db", self.db, "--ready", ready],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + STAND_IN_READY_TIMEOUT
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.fail(f"stand-in did not start: {self.proc.stderr.read().decode()}")
            time.sleep(0.02)
        with open(ready, encoding="utf-8") as f:
            self.port = int(f.read().strip().rpartition(":")[2])
        self.tls = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()

    def exchange(self, method: str, target: str, headers: list, body: bytes) -> int:
        """Sends one request exactly as given, on a connection of its own;
        the answer's status, once the whole answer is in."""
        head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with self.tls.wrap_socket(raw, server_hostname="localhost") as conn:
                conn.sendall(head.encode() + b"\r\n" + body)
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = conn.recv(65536)
                    self.assertTrue(chunk, "the stand-in closed without a whole answer")
                    answer += chunk
                answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
                length = next(int(line.split(b":", 1)[1]) for line in answer_head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                while len(answer_body) < length:
                    chunk = conn.recv(65536)
                    self.assertTrue(chunk, "the stand-in closed without a whole answer")
                    answer_body += chunk
        return int(answer_head.split(b" ", 2)[1])

    def rows(self, sql: str) -> list[tuple]:
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def test_records_what_the_contract_does_not_allow(self):
        good = self.exchange("POST", "/api/client_submit", post_headers(EMPTY), EMPTY)
        pretty = json.dumps(record(school="一中"), ensure_ascii=False, indent=1).encode()
        bad = self.exchange("POST", "/api/client_submit",
                            post_headers(pretty) + [("User-Agent", "curl/8")], pretty)
        wrong_way = self.exchange("GET", "/api/client_submit", OK_GET, b"")
        # Answered as ever: both records stored, the GET refused.
        self.assertEqual((good, bad, wrong_way), (200, 200, 405))
        self.stop()
        self.assertEqual(self.rows("SELECT COUNT(*) FROM records"), [(2,)])
        found = self.rows("SELECT request_id, problem FROM violations ORDER BY id")
        self.assertEqual([request_id for request_id, _ in found], [2, 2, 3], found)
        self.assertIn("'user-agent' was unexpected", found[0][1])
        self.assertIn("body text", found[1][1])
        self.assertEqual(found[2][1], "GET /api/client_submit: no such operation in the contract")


class WorldTest(unittest.TestCase):
    """A test bed's world fails its user on any violation, after removing
    the bed."""

    def world(self, violations: list[str]):
        import probeworld

        class Bed:
            closed = False

            def close(self):
                Bed.closed = True

        class Collector:
            def violations(self):
                return violations

        world = probeworld.World(bed=Bed(), host="h", port=443, probe_domain="p", certs=None,
                                 dns=None, collectors={"normal": Collector()}, addresses={})
        return world, Bed

    def test_violations_raise_after_the_bed_is_gone(self):
        import probeworld
        world, bed = self.world(["GET /api/x: no such operation in the contract"])
        with self.assertRaisesRegex(probeworld.ContractViolation, r"normal: GET /api/x"):
            with world:
                pass
        self.assertTrue(bed.closed)

    def test_an_exception_on_its_way_is_kept(self):
        world, bed = self.world(["GET /api/x: no such operation in the contract"])
        shown = io.StringIO()
        with self.assertRaises(KeyError), contextlib.redirect_stderr(shown):
            with world:
                raise KeyError("the test's own failure")
        self.assertTrue(bed.closed)
        self.assertIn("normal: GET /api/x", shown.getvalue())

    def test_no_violations_no_error(self):
        world, bed = self.world([])
        with world:
            pass
        self.assertTrue(bed.closed)


def missing() -> list[str]:
    problems = [f"Python's {m}" for m in ("yaml", "jsonschema")
                if importlib.util.find_spec(m) is None]
    problems += [tool for tool in ("openssl", "npm") if shutil.which(tool) is None]
    return problems


META_SCHEMAS = ""


def main() -> int:
    global META_SCHEMAS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--limits", required=True)
    args, rest = parser.parse_known_args()
    ARGS.limits = args.limits
    problems = missing()
    if problems:
        print("cannot check the contract: missing " + ", ".join(problems), file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    installer = os.path.join(ROOT, "scripts", "install-openapi-schemas.sh")
    installed = subprocess.run(["bash", installer], capture_output=True, text=True, timeout=600)
    if installed.returncode != 0:
        print(f"cannot install the OpenAPI meta-schemas: {installed.stderr}", file=sys.stderr)
        return 1
    META_SCHEMAS = installed.stdout.strip().splitlines()[-1]
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
