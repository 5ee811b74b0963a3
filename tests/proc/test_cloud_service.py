"""The loopback stand-in of the cloud service (tests/cloud_service.py), driven by real curl, as a
module and as a script: later end-to-end tests rely on its scripting and its records."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import types

import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS_DIR))
import cloud_service  # noqa: E402
from cloud_service import CloudService  # noqa: E402


def curl(url, body=b"{}", headers=(), timeout=20, extra=()):
    args = ["curl", "-s", "-S", "-X", "POST", "--data-binary", "@-", "-w", "\n%{http_code}", *extra]
    for h in headers:
        args += ["-H", h]
    r = subprocess.run(args + [url], input=body, capture_output=True, timeout=timeout)
    out, _, code = r.stdout.rpartition(b"\n")
    return r.returncode, out, code.decode()


def test_actions_follow_the_script_per_attempt_and_the_last_repeats():
    script = {
        "/transcribe": [
            {"do": "text", "text": "..."},
            {"do": "error", "status": 401, "message": "bad key"},
            {"do": "raw", "body": "<html>", "status": 502},
            {"do": "status", "status": 503},
            {"do": "answer", "json": ["not", "an", "object"]},
            {"do": "close"},
        ],
        "/command": {"do": "big", "size": 1000},
    }
    with CloudService(script) as svc:
        got = [curl(svc.url + "/transcribe") for _ in range(7)]
        assert got[0] == (0, b'{"text": "..."}', "200")
        assert got[1] == (0, b'{"error": "bad key"}', "401")
        assert got[2] == (0, b"<html>", "502")
        assert got[3] == (0, b"", "503")
        assert got[4] == (0, b'["not", "an", "object"]', "200")
        assert got[5][0] == 52 and got[6][0] == 52  # empty reply, and the last action repeats
        assert curl(svc.url + "/command")[1] == b"x" * 1000
        assert curl(svc.url + "/conversation/respond")[1] == (
            b'{"user_text": "hi", "assistant_text": "hello there", "detected_language": "en"}')
        assert curl(svc.url + "/other")[2] == "404"
        svc.set_script({"/transcribe": {"do": "reset"}})  # counters start again
        assert curl(svc.url + "/transcribe")[0] == 56
        assert [r["action"] for r in svc.requests_for("/transcribe")] == [
            "text", "error", "raw", "status", "answer", "close", "close", "reset"]


def test_records_exact_headers_and_body_bytes():
    body = bytes(range(256)) * 3
    with CloudService() as svc:
        code, out, status = curl(svc.url + "/transcribe", body,
                                 ["Authorization: Bearer k", "Content-Type: audio/wav"])
        assert (code, status) == (0, "200")
        (rec,) = svc.requests
    assert rec["method"] == "POST" and rec["path"] == "/transcribe"
    assert rec["body_len"] == len(body)
    import base64
    assert base64.b64decode(rec["body_b64"]) == body
    assert rec["body"] is None  # not UTF-8
    names = [h[0] for h in rec["headers"]]
    assert names == ["Host", "User-Agent", "Accept", "Authorization", "Content-Type", "Content-Length"]
    assert rec["headers"][3] == ["Authorization", "Bearer k"]


def test_stall_holds_the_reply_until_released_or_timed_out():
    with CloudService({"/command": [{"do": "stall", "then": {"do": "answer"}},
                                    {"do": "stall", "seconds": 30}]}) as svc:
        result = {}
        t = threading.Thread(target=lambda: result.update(r=curl(svc.url + "/command")))
        t.start()
        deadline = time.monotonic() + 10
        while not svc.requests and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        assert t.is_alive()  # recorded, but not answered
        svc.release()
        t.join(10)
        assert result["r"] == (0, b'{"result": "done"}', "200")
        # A stall longer than the client's limit makes curl give up (exit 28).
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "1", "-X", "POST", "-d", "{}",
                            svc.url + "/command"], capture_output=True, timeout=20)
        assert r.returncode == 28
    assert subprocess.run(["curl", "-s", "-X", "POST", CloudService.refused_url()]).returncode == 7


def test_script_mode_port_file_log_and_reload(tmp_path):
    port_file, script, log = tmp_path / "port", tmp_path / "script.json", tmp_path / "log.jsonl"
    script.write_text(json.dumps({"/transcribe": {"do": "text", "text": "first"}}))
    proc = subprocess.Popen([sys.executable, str(TESTS_DIR / "cloud_service.py"), "--port-file", str(port_file),
                             "--script", str(script), "--log", str(log)])
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        url = f"http://127.0.0.1:{int(port_file.read_text())}"
        assert curl(url + "/transcribe")[1] == b'{"text": "first"}'
        new = tmp_path / "script.new"
        new.write_text(json.dumps({"/transcribe": [{"do": "text", "text": "second"}]}))
        os.replace(new, script)
        assert curl(url + "/transcribe")[1] == b'{"text": "second"}'
        recs = [json.loads(line) for line in log.read_text().splitlines()]
        assert [r["path"] for r in recs] == ["/transcribe", "/transcribe"]
        assert recs[0]["body"] == "{}"
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0


class _HeldAfterRecording(CloudService):
    """Holds each request's handler between its recording and its answer until let go, so that
    a release made in that gap comes, for certain, before the handler begins to stall."""

    def __init__(self, script):
        super().__init__(script)
        self.recorded = threading.Event()
        self.let_go = threading.Event()

    def _record(self, rec):
        releases = super()._record(rec)
        self.recorded.set()
        self.let_go.wait()
        return releases


@pytest.mark.parametrize("action,want", [
    ({"do": "stall", "then": {"do": "answer"}}, (0, b'{"result": "done"}', "200")),
    ({"do": "partial", "body": '{"resu', "seconds": None}, (18, b'{"resu', "200")),  # cut short
], ids=["stall", "partial"])
def test_a_release_ends_the_stall_of_a_request_recorded_before_its_handler_waits(action, want):
    """A test sees the request recorded and releases it: the stall ends even when the handler
    had not begun to wait yet (the release swapped the thing it waits on, and the request sat
    out its whole stall: a client with no byte until its own time limit)."""
    with _HeldAfterRecording({"/command": action}) as svc:
        result = {}
        t = threading.Thread(target=lambda: result.update(r=curl(svc.url + "/command", extra=("--max-time", "20"),
                                                                 timeout=60)))
        t.start()
        try:
            assert svc.recorded.wait(30), "the request never came"
            svc.release()
        finally:
            svc.let_go.set()
        t.join()
    assert result["r"] == want


class _ReadsOfTheScriptHeld(CloudService):
    """Holds each reading of a changed script file: the first until a second request reads it
    too, or waits for the first one's lock; a second until the first request has its action."""

    def __init__(self, script_path):
        super().__init__(script_path=str(script_path))
        self._seen = threading.Condition()
        self._asked = self._reads = self._given = 0

    def _next_action(self, path):
        with self._seen:
            self._asked += 1
            self._seen.notify_all()
        action = super()._next_action(path)
        with self._seen:
            self._given += 1
            self._seen.notify_all()
        return action

    def read_script(self, f):
        with self._seen:
            self._reads += 1
            self._seen.notify_all()
            if self._reads == 1:
                self._seen.wait_for(lambda: self._reads > 1 or (self._asked > 1 and self._lock.locked()), 30)
            else:
                self._seen.wait_for(lambda: self._given >= 1, 30)
        return json.load(f)


def test_two_requests_at_once_after_a_script_change_take_its_actions_in_turn(tmp_path, monkeypatch):
    """Both requests saw the new file before either had noted it: each read it and started the
    counters again, the second after the first had taken the first action, which it took too."""
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"/command": {"do": "text", "text": "old"}}))
    svc = _ReadsOfTheScriptHeld(script)
    monkeypatch.setattr(cloud_service, "json", types.SimpleNamespace(load=svc.read_script, dumps=json.dumps))
    new = tmp_path / "script.new"
    new.write_text(json.dumps({"/command": [{"do": "text", "text": "one"}, {"do": "text", "text": "two"}]}))
    os.replace(new, script)
    with svc:
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(curl(svc.url + "/command"))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(answers) == [(0, b'{"result": "one"}', "200"), (0, b'{"result": "two"}', "200")]


# The stand-in run as a script, with every lock that its main thread takes, from the moment it
# listens, followed at once by the given stop signal: the worst moment for a handler that needs
# such a lock, which the main thread holds while the handler runs on it.
STOP_IN_EVERY_LOCK = """
import signal, sys, threading
sys.path.insert(0, sys.argv[1])
import cloud_service

SIG = signal.Signals[sys.argv[2]]
real_lock = threading.Lock
armed = False
sent = 0


class StopOnTaking:
    def __init__(self):
        self._lock = real_lock()

    def acquire(self, blocking=True, timeout=-1):
        global sent
        got = self._lock.acquire(blocking, timeout)
        if got and armed and threading.current_thread() is threading.main_thread():
            sent += 1
            signal.raise_signal(SIG)
        return got

    __enter__ = acquire

    def release(self):
        self._lock.release()

    def __exit__(self, *exc):
        self._lock.release()

    def locked(self):
        return self._lock.locked()


threading.Lock = StopOnTaking  # Events, Conditions and the service's own lock made from now on
start = cloud_service.CloudService.start


def start_and_arm(self):
    global armed
    started = start(self)
    armed = True
    return started


cloud_service.CloudService.start = start_and_arm
status = cloud_service.main(sys.argv[3:])
print(f"stops sent while a lock was held: {sent}", flush=True)
sys.exit(status)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_a_stop_while_the_main_thread_holds_a_lock_still_ends_the_script(tmp_path, sig):
    """A stop signal that came while the main thread held its Event's lock ran a handler that
    took that same lock: the stand-in waited for ever, and so did the test that stopped it."""
    port_file = tmp_path / "port"
    proc = subprocess.Popen([sys.executable, "-c", STOP_IN_EVERY_LOCK, str(TESTS_DIR), sig.name,
                             "--port-file", str(port_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert port_file.exists(), proc.stderr.read() if proc.poll() is not None else "no port"
        proc.send_signal(sig)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the stand-in (pid {proc.pid}) did not end within 10 s of {sig.name}") from None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    # The stops came while it held its locks (on its way out at least), not only from outside.
    sent = int(out.decode().rsplit(": ", 1)[1])
    assert sent >= 1, out
