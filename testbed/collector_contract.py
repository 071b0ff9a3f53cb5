"""The collection server's contract, docs/collector-api.yaml, held against
the requests a server receives.

    contract = Contract.load()
    contract.problems("POST", "/api/client_submit", [("Host", ...), ...], body)

returns what the document does not allow in one request: a method or path
it does not name, a query string, a header its operation's
`x-request-headers` schema does not allow, a body that fails the operation's
request-body schema or its `x-request-body-text` schema (the exact byte
form). Every check is the jsonschema validator's, on the document's own
schemas; this module only finds which schema applies to which part.

Needs Python 3, PyYAML and jsonschema (Debian: python3-yaml,
python3-jsonschema).
"""

from __future__ import annotations

import json
import os

import jsonschema
import yaml

DOCUMENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs",
                        "collector-api.yaml")

# A problem's quoted value is cut here: a body or a pattern can be long.
_SHOWN = 200


def _pointer(*parts: str) -> str:
    """A JSON pointer fragment to `parts` (escaped as RFC 6901 says)."""
    return "#/" + "/".join(p.replace("~", "~0").replace("/", "~1") for p in parts)


def _shown(text: str) -> str:
    return text if len(text) <= _SHOWN else text[:_SHOWN] + "..."


class Contract:
    def __init__(self, document: dict) -> None:
        self.document = document
        self._validators: dict[str, jsonschema.protocols.Validator] = {}

    @classmethod
    def load(cls, path: str = DOCUMENT) -> "Contract":
        with open(path, encoding="utf-8") as f:
            return cls(yaml.safe_load(f))

    def _validator(self, pointer: str):
        """A validator of the schema at `pointer`, resolving references
        against the whole document."""
        if pointer not in self._validators:
            # The document itself is the schema resource, so every $ref in it
            # resolves; its other keys are not keywords and are ignored.
            schema = {**self.document, "$schema": "https://json-schema.org/draft/2020-12/schema",
                      "$ref": pointer}
            self._validators[pointer] = jsonschema.Draft202012Validator(schema)
        return self._validators[pointer]

    def _check(self, what: str, pointer: str, value) -> list[str]:
        return [f"{what}: {_shown(error.message)}"
                for error in self._validator(pointer).iter_errors(value)]

    def problems(self, method: str, target: str, headers: list[tuple[str, str]], body: bytes,
                 *, redirect_targets: frozenset[str] = frozenset()) -> list[str]:
        """What the document does not allow in this request. A query string
        is allowed only on a target that the server itself named in a
        redirect (`redirect_targets`)."""
        path, _, query = target.partition("?")
        where = f"{method} {path}"
        operation = self.document.get("paths", {}).get(path, {}).get(method.lower())
        if operation is None:
            return [f"{where}: no such operation in the contract"]
        found = []
        if query and target not in redirect_targets:
            found.append(f"{where}: a query string ({_shown(query)})")

        by_name: dict[str, str] = {}
        for name, value in headers:
            key = name.lower()
            if key in by_name:
                found.append(f"{where}: header {key} sent twice")
            by_name[key] = value
        if "x-request-headers" in operation:
            found += self._check(f"{where} headers",
                                 _pointer("paths", path, method.lower(), "x-request-headers"),
                                 by_name)

        request_body = operation.get("requestBody")
        if request_body is None:
            if body:
                found.append(f"{where}: a body ({len(body)} bytes) where none belongs")
            return found
        found += self._body_problems(where, path, method.lower(), request_body,
                                     by_name.get("content-type", ""), body)
        return found

    def body_problems(self, method: str, path: str, content_type: str, body: bytes) -> list[str]:
        """What the document does not allow in one request's body alone: for
        a body seen without its request (a server's stored copy)."""
        where = f"{method} {path}"
        operation = self.document.get("paths", {}).get(path, {}).get(method.lower())
        if operation is None or "requestBody" not in operation:
            return [f"{where}: no such operation with a body in the contract"]
        return self._body_problems(where, path, method.lower(), operation["requestBody"],
                                   content_type, body)

    def _body_problems(self, where: str, path: str, method: str, request_body: dict,
                       content_type: str, body: bytes) -> list[str]:
        media = content_type.split(";")[0].strip().lower()
        if media not in request_body.get("content", {}):
            return [f"{where}: body of type {content_type!r}, which the contract does not take"]
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as e:
            return [f"{where}: body is not UTF-8 ({e.reason} at byte {e.start})"]
        found = []
        if "x-request-body-text" in self.document["paths"][path][method]:
            found += self._check(f"{where} body text",
                                 _pointer("paths", path, method, "x-request-body-text"), text)
        if media == "application/json" or media.endswith("+json"):
            try:
                value = json.loads(text)
            except ValueError as e:
                return found + [f"{where}: body is not JSON ({e})"]
            found += self._check(f"{where} body",
                                 _pointer("paths", path, method, "requestBody", "content", media,
                                          "schema"), value)
        return found
