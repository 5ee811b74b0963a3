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

import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS_DIR))
from cloud_service import CloudService  # noqa: E402


def curl(url, body=b"{}", headers=(), timeout=20):
    args = ["curl", "-s", "-S", "-X", "POST", "--data-binary", "@-", "-w", "\n%{http_code}"]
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
