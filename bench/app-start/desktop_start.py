#!/usr/bin/env python3
"""One start of the real ormel-desktop, driven by WebKitWebDriver, for bench/app-start.sh.

    desktop_start.py PROGRAM

Starts the driver on a free loopback port (not timed), then times from the new-session request, which makes the
driver start PROGRAM with "--automation", until the main window's page reports document.readyState "complete" at
the local page address. After 2 s idle it sums the PSS of the program and every process it started, ends the
session and the driver, and prints "<start microseconds> <pss KiB>". The program runs with folders of its own.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as failed:
        return json.load(failed)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    found = [pid]
    for child in children(pid):
        found += descendants(child)
    return found


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    program = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="ormel-app-start.")
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("ORMEL_NODE_STATE_DIR", "node"), ("TARNWICK_STATE_DIR", "tarnwick")):
        os.makedirs(os.path.join(folder, sub))
        env[name] = os.path.join(folder, sub)
    env["ORMEL_NODE_NO_KEYCHAIN"] = "1"
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                call(port, "GET", "/status", timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("app-start: WebKitWebDriver did not answer")
                time.sleep(0.05)

        start = time.monotonic_ns()
        created = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}})
        session = created.get("value", {}).get("sessionId")
        if not session:
            sys.exit(f"app-start: no session: {created}")
        script = {"script": "return location.href + ' ' + document.readyState", "args": []}
        while True:
            state = call(port, "POST", f"/session/{session}/execute/sync", script).get("value")
            if state == "ormel-app://localhost/ complete":
                break
            if time.monotonic_ns() - start > 60e9:
                sys.exit(f"app-start: the page never finished loading ({state})")
            time.sleep(0.005)
        end = time.monotonic_ns()

        time.sleep(2)
        programs = [p for p in descendants(driver.pid) if comm(p).startswith("ormel-desktop")]
        memory = sum(pss_kib(p) for p in programs)
        call(port, "DELETE", f"/session/{session}")
        print((end - start) // 1000, memory)
    finally:
        try:
            os.killpg(driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        driver.wait()
        time.sleep(0.5)
        try:
            os.killpg(driver.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    main()
