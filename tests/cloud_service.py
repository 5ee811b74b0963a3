#!/usr/bin/env python3
"""Loopback stand-in of the cloud speech service, for tests.

It listens on 127.0.0.1 (a free port chosen by the system), speaks the three endpoints
"/transcribe", "/command" and "/conversation/respond", records every request it receives and
answers each one as its script says. Only the standard library is used.

As a module (pytest):

    import sys; sys.path.insert(0, "<source>/tests")
    from cloud_service import CloudService

    with CloudService({"/transcribe": [{"do": "close"}, {"do": "text", "text": "hello"}]}) as svc:
        url = svc.url                  # "http://127.0.0.1:<port>", the program's api_url
        ...                            # run the program against it
        svc.requests                   # recorded requests, oldest first (see "Records")
        svc.set_script({...})          # new script; the per-path counters start again
        svc.release()                  # ends the stall of every request recorded so far

As a script (for programs and other test languages):

    python3 tests/cloud_service.py --port-file F [--script S.json] [--log L.jsonl]

It writes the port number in decimal to F once it listens (atomically: a temporary file renamed
into place), appends one JSON line per request to L, re-reads S whenever that file changes (replace it by renaming a new file over it)
(restarting the per-path counters) and runs until SIGTERM or SIGINT.

Script: a JSON object whose keys are request paths ("/transcribe", "/command",
"/conversation/respond", or "*" for every path without its own key) and whose values are one
action or a list of actions. The n-th request on a path takes the n-th action of the list; once
the list is used up its last action repeats. Paths without an action get the default answer
(the three endpoints) or 404 with {"error":"not found"} (any other path). Script keys match
the path exactly as sent (an api_url ending in "/" gives "//transcribe"); default answers go by
the endpoint with its leading slashes folded.

Actions ("do" names the kind):
    {"do": "answer"}                     the default answer of the endpoint:
                                           /transcribe            {"text":"hello world"}
                                           /command               {"result":"done"}
                                           /conversation/respond  {"user_text":"hi","assistant_text":"hello there","detected_language":"en"}
    {"do": "answer", "json": VALUE}      status 200 with VALUE written as JSON (any JSON value)
    {"do": "text", "text": T}            the endpoint's text field set to T (a degenerate text such as
                                           "" or "..." for /transcribe; "assistant_text" for a conversation)
    {"do": "raw", "body": B, "status": 200, "content_type": "text/plain"}
                                         exactly the bytes of B (or of "body_b64", Base64) - garbage
    {"do": "error", "status": 400, "message": M}
                                         that status with {"error": M}
    {"do": "echo_key", "status": 401}    that status with {"error": "invalid api key: K"}, K the key it
                                           received: the Authorization value without its "Bearer"
                                           word and the blanks around it, as a service that
                                           rejects a key tells which one
    {"do": "status", "status": 503}      that status with an empty body
    {"do": "big", "size": N}             status 200 with N bytes of "x"
    {"do": "stall", "seconds": S, "then": ACTION}
                                         waits S seconds (default: until a release() after the
                                           request was recorded, or shutdown), then
                                         does ACTION (default: close the connection without a reply);
                                         use a stall longer than the client's time limit to make it time out
    {"do": "partial", "body": B, "seconds": S}
                                         status 200 announcing 1000 bytes more than B, sends B, waits S
                                         seconds (default 0; null: until release() or shutdown) and closes
    {"do": "close"}                      closes the connection without any reply
    {"do": "reset"}                      resets the connection (TCP RST)
A refused connection needs no server: CloudService.refused_url() gives the address of a
loopback port on which nothing listens.

Records (svc.requests and the lines of the log): {"method", "path", "headers": [[name, value],
...] in the order received, "body_len", "body_b64" (the exact bytes, Base64), "body" (the bytes
as text when they are valid UTF-8, else null), "action" (the kind that answered)}. A request is
recorded after its whole body has been read and before it is answered.
"""
import argparse
import base64
import json
import os
import signal
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDPOINTS = ("/transcribe", "/command", "/conversation/respond")
DEFAULT_ANSWERS = {
    "/transcribe": {"text": "hello world"},
    "/command": {"result": "done"},
    "/conversation/respond": {"user_text": "hi", "assistant_text": "hello there", "detected_language": "en"},
}
TEXT_FIELDS = {"/transcribe": "text", "/command": "result", "/conversation/respond": "assistant_text"}


def _endpoint(path):
    """The endpoint a path names for the default answers ("//transcribe" is "/transcribe")."""
    return "/" + path.split("?", 1)[0].lstrip("/")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # lets curl's "Expect: 100-continue" get its interim answer
    disable_nagle_algorithm = True  # headers and body leave at once, not 40 ms apart

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    def _handle(self):
        svc = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        # The path exactly as sent: http.server folds a leading "//" into "/", which would hide a
        # doubled slash from an api_url that ends in "/".
        parts = self.requestline.split()
        path = parts[1] if len(parts) >= 2 else self.path
        action = svc._next_action(path)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        recorded_in = svc._record({
            "method": self.command,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body": text,
            "action": action.get("do", "answer") if action else "answer",
        })
        self._perform(path, action, recorded_in)

    do_POST = _handle
    do_GET = _handle
    do_PUT = _handle

    def _send(self, status, body: bytes, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"))

    def _perform(self, path, action, recorded_in):
        svc = self.server.service
        path = _endpoint(path)
        if action is None:
            if path in DEFAULT_ANSWERS:
                return self._json(200, DEFAULT_ANSWERS[path])
            return self._json(404, {"error": "not found"})
        kind = action.get("do", "answer")
        if kind == "answer":
            if "json" in action:
                return self._json(int(action.get("status", 200)), action["json"])
            return self._json(200, DEFAULT_ANSWERS.get(path, {}))
        if kind == "text":
            reply = dict(DEFAULT_ANSWERS.get(path, {}))
            reply[TEXT_FIELDS.get(path, "text")] = action.get("text", "")
            return self._json(200, reply)
        if kind == "raw":
            data = base64.b64decode(action["body_b64"]) if "body_b64" in action else action.get("body", "").encode("utf-8")
            return self._send(int(action.get("status", 200)), data, action.get("content_type", "text/plain"))
        if kind == "error":
            return self._json(int(action.get("status", 400)), {"error": action.get("message", "bad request")})
        if kind == "echo_key":
            value = (self.headers.get("Authorization") or "").strip(" \t\r\n")
            if value[:6].lower() == "bearer":
                value = value[6:].strip(" \t\r\n")
            return self._json(int(action.get("status", 401)), {"error": f"invalid api key: {value}"})
        if kind == "status":
            return self._send(int(action.get("status", 500)), b"", "text/plain")
        if kind == "big":
            return self._send(200, b"x" * int(action.get("size", 300000)), "text/plain")
        if kind == "stall":
            seconds = action.get("seconds")
            svc._stall(recorded_in, None if seconds is None else float(seconds))
            then = action.get("then", {"do": "close"})
            return self._perform(path, then, recorded_in)
        if kind == "partial":
            data = action.get("body", "").encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) + 1000))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            seconds = action.get("seconds", 0)
            if seconds is None or seconds > 0:
                svc._stall(recorded_in, seconds)
            kind = "close"
        if kind == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return None
        if kind == "reset":
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return None
        return self._json(500, {"error": f"unknown script action {kind!r}"})


class CloudService:
    """The stand-in server on a background thread; also a context manager."""

    def __init__(self, script=None, log_path=None, script_path=None, keep_requests=True):
        self._lock = threading.Lock()
        self._script = script or {}
        self._script_path = script_path
        self._script_mtime = None
        self._counts = {}
        # A release ends the stalls of the requests recorded before it, whether their handlers
        # wait already or have yet to begin: each request keeps the number of releases made
        # when it was recorded, and stalls only until that number has moved on.
        self._releases = 0
        self._stopping = False
        self._released = threading.Condition(self._lock)
        self.requests = []
        self._keep = keep_requests
        self._log_path = log_path
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.service = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = None
        if script_path:
            with self._lock:
                self._reload_script()

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        with self._released:
            self._stopping = True
            self._released.notify_all()
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_script(self, script):
        with self._lock:
            self._use_script(script)

    def _use_script(self, script):
        """With self._lock held."""
        self._script = script or {}
        self._counts = {}

    def release(self):
        """Ends the stall of every request recorded so far, also of one whose handler has not
        begun to wait yet (the requests recorded later stall again)."""
        with self._released:
            self._releases += 1
            self._released.notify_all()

    def requests_for(self, path):
        with self._lock:
            return [r for r in self.requests if r["path"] == path]

    @staticmethod
    def refused_url():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there any more
        return f"http://127.0.0.1:{port}"

    def _reload_script(self):
        """With self._lock held: requests that come at once after a change see it once, and the
        counters start again once, not after one of them has already taken its action."""
        try:
            st = os.stat(self._script_path)
            mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            return
        if mtime == self._script_mtime:
            return
        with open(self._script_path, encoding="utf-8") as f:
            script = json.load(f)
        self._script_mtime = mtime
        self._use_script(script)

    def _next_action(self, path):
        with self._lock:
            if self._script_path:
                self._reload_script()
            key = path if path in self._script else ("*" if "*" in self._script else None)
            if key is None:
                return None
            actions = self._script[key]
            if isinstance(actions, dict):
                return actions
            if not actions:
                return None
            n = self._counts.get(key, 0)
            self._counts[key] = n + 1
            return actions[min(n, len(actions) - 1)]

    def _record(self, rec):
        """Records a request; gives the number of releases made so far, which its stall outlasts."""
        with self._lock:
            if self._keep:
                self.requests.append(rec)
            if self._log_path:
                with open(self._log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec) + "\n")
            return self._releases

    def _stall(self, recorded_in, seconds):
        """Waits up to `seconds` (None: without a limit) until a release made after the request
        was recorded (recorded_in: what _record gave), or the service stops."""
        with self._released:
            self._released.wait_for(lambda: self._releases > recorded_in or self._stopping, seconds)


def main(argv=None):
    ap = argparse.ArgumentParser(description="loopback stand-in of the cloud speech service")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script")
    ap.add_argument("--log")
    args = ap.parse_args(argv)
    # The stop signals are taken by sigwait, never by a handler: Python runs a handler on the
    # main thread between any two of its steps, also while that thread holds a lock (an Event's,
    # in its wait) that the handler would then wait for for ever. Blocked before any thread
    # starts, so that every thread inherits the mask and none of them takes a stop either.
    stops = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    # The log is the record here: holding every body in memory too would only grow the process.
    svc = CloudService(log_path=args.log, script_path=args.script, keep_requests=False)
    svc.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(svc.port))
    os.replace(tmp, args.port_file)
    signal.sigwait(stops)
    svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
