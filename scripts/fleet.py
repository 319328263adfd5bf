#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A fleet of sidecars against one development service; see scripts/fleet.sh."""

import base64
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
AGENT = os.path.join(BIN, "tavrik-attest-agent")
DEV = os.path.join(BIN, "tavrik-attest-dev")
N = int(os.environ.get("FLEET_N", "200"))
MAX_N = 400  # each sidecar is a process; more do not fit two cores and a shared machine
LIFETIME = int(os.environ.get("FLEET_LIFETIME", "10"))  # token lifetime, seconds
OUTAGE = float(os.environ.get("FLEET_OUTAGE", "30"))  # seconds the service answers 503
JITTER = os.environ.get("FLEET_JITTER", "0.3")  # --renew-jitter of the second run
RECOVERY_LIMIT = float(os.environ.get("FLEET_RECOVERY_LIMIT", "150"))
CAPACITY_STEPS = [int(k) for k in os.environ.get("FLEET_CAPACITY_STEPS", "5,10,20,40,80,160").split(",") if k]
STEP_SECONDS = float(os.environ.get("FLEET_STEP_SECONDS", "6"))
OUT = os.path.abspath(os.environ.get("FLEET_OUT", "dist/fleet"))
WORK = tempfile.mkdtemp(prefix="tavrik-fleet-")
DEVNULL = subprocess.DEVNULL
processes = []  # every process started, ended by PID at the end


def path(*names):
    return os.path.join(WORK, *names)


def start(args, log_path):
    with open(log_path, "w") as log:
        process = subprocess.Popen(args, stdout=DEVNULL, stderr=log)
    processes.append(process)
    return process


def stop(process_list, timeout=10):
    for process in process_list:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    deadline = time.time() + timeout
    for process in process_list:
        try:
            process.wait(max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def keys():
    for args in (["openssl", "genpkey", "-algorithm", "ed25519", "-out", path("sample-key.pem")],
                 ["openssl", "pkey", "-in", path("sample-key.pem"), "-pubout", "-out", path("sample-public.pem")],
                 ["openssl", "genpkey", "-algorithm", "ed25519", "-out", path("signing-key.pem")],
                 ["openssl", "pkey", "-in", path("signing-key.pem"), "-pubout", "-out", path("signing-public.pem")]):
        subprocess.run(args, check=True, stdout=DEVNULL, stderr=DEVNULL)


def start_dev(name, lifetime, request_log):
    log_path = path(name + "-dev.log")
    process = start([DEV, "--listen", "127.0.0.1:0", "--sample-public-key", path("sample-public.pem"),
                     "--measurement", "c0ffee", "--response-signing-key", path("signing-key.pem"),
                     "--release-id", "fleet", "--nonce", "fleet-nonce", "--renewal-period", "1h",
                     "--token-lifetime", f"{lifetime}s", "--request-log", request_log], log_path)
    for _ in range(200):
        with open(log_path) as log:
            found = re.search(r'"msg":"serving".*?"url":"([^"]*)"', log.read())
        if found:
            return process, found.group(1)
        time.sleep(0.05)
    raise SystemExit(f"fleet: the development service ({name}) did not start")


def agent_args(url, mode, agent_dir, extra=()):
    return [AGENT, f"--mode={mode}", "--attest-url", url, "--release-id", "fleet", "--nonce", "fleet-nonce",
            "--tee", "sample", "--sample-dev-key", path("sample-key.pem"), "--sample-measurement", "c0ffee",
            "--attest-response-pubkey", path("signing-public.pem"), "--state-dir", os.path.join(agent_dir, "state"),
            "--out", os.path.join(agent_dir, "token"), "--max-wait", "30s", *extra]


def release_all(url, dirs):
    """Releases a token for every agent, four at a time (pods released together)."""
    pending = list(dirs)
    running = []
    while pending or running:
        while pending and len(running) < 4:
            agent_dir = pending.pop()
            os.makedirs(agent_dir)
            running.append(subprocess.Popen(agent_args(url, "init", agent_dir, ["--keep-key-for-renewal"]),
                                            stdout=DEVNULL, stderr=DEVNULL))
        process = running.pop(0)
        if process.wait() != 0:
            raise SystemExit("fleet: a release failed")


def admin_fault(url, body):
    request = urllib.request.Request(url + "/admin/faults", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()


def token_expiry(token_path):
    try:
        with open(token_path) as f:
            payload = f.read().strip().split(".")[1]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["exp"]
    except (OSError, IndexError, ValueError, KeyError):
        return 0


def read_requests(log_path):
    """(arrival, method, target, status, handling µs) of every logged exchange."""
    requests = []
    with open(log_path) as log:
        for line in log:
            stamp, method, target, status, micros = line.split()
            requests.append((float(stamp), method, target, int(status), int(micros)))
    return requests


def run_fleet(name, extra_flags):
    """One run: N sidecars, an outage, the recovery. Returns its numbers."""
    request_log = path(name + "-requests.log")
    dev, url = start_dev(name, LIFETIME, request_log)
    dirs = [path(name, f"agent-{i:03d}") for i in range(N)]
    release_all(url, dirs)
    sidecars = [start(agent_args(url, "sidecar", d, extra_flags), os.path.join(d, "sidecar.log")) for d in dirs]
    time.sleep(2 * LIFETIME)  # two renewal cycles in steady state
    outage_start = time.time()
    admin_fault(url, {"endpoint": "challenge", "kind": "status", "status": 503, "persistent": True})
    time.sleep(OUTAGE)
    admin_fault(url, {"endpoint": "challenge", "clear": True})
    recovered = time.time()
    all_fresh = None
    while time.time() - recovered < RECOVERY_LIMIT:
        now = time.time()
        if all(token_expiry(os.path.join(d, "token")) > now for d in dirs):
            all_fresh = now - recovered
            break
        time.sleep(0.1)
    time.sleep(1)
    exited = sum(1 for p in sidecars if p.poll() is not None)
    stop(sidecars)
    stop([dev])
    warnings = 0
    for d in dirs:
        with open(os.path.join(d, "sidecar.log")) as log:
            warnings += log.read().count('"msg":"token renewal failed; keeping the current token and retrying"')
    requests = read_requests(request_log)
    after = [r for r in requests if r[0] >= recovered]
    buckets = {}
    for r in after:
        buckets[int((r[0] - recovered) * 10)] = buckets.get(int((r[0] - recovered) * 10), 0) + 1
    return {
        "name": name, "requests": requests, "outage": (outage_start, recovered),
        "peak": max(buckets.values(), default=0),
        "all_fresh": all_fresh, "failed_requests": sum(1 for r in requests if r[3] != 200),
        "failed_after": sum(1 for r in after if r[3] != 200), "warnings": warnings, "exited": exited,
        "requests_after": len(after),
    }


def capacity():
    """Renewals per second and their handling time as the fleet of 1 s tokens grows."""
    request_log = path("capacity-requests.log")
    dev, url = start_dev("capacity", 1, request_log)
    sidecars, dirs, steps = [], [], []
    for k in [k for k in CAPACITY_STEPS if k <= max(N, CAPACITY_STEPS[0])]:
        new_dirs = [path("capacity", f"agent-{i:03d}") for i in range(len(dirs), k)]
        release_all(url, new_dirs)
        dirs += new_dirs
        sidecars += [start(agent_args(url, "sidecar", d, ["--renew-at", "0.5"]), os.path.join(d, "sidecar.log"))
                     for d in new_dirs]
        time.sleep(2)  # the new sidecars settle
        begin = time.time()
        time.sleep(STEP_SECONDS)
        end = time.time()
        renewals = [r for r in read_requests(request_log)
                    if begin <= r[0] < end and r[1] == "POST" and r[2].startswith("/v1/renewals/") and r[3] == 200]
        latency = statistics.median(r[4] for r in renewals) / 1000 if renewals else float("nan")
        steps.append((k, len(renewals) / (end - begin), latency))
        print(f"  capacity step: {k:4d} sidecars, {steps[-1][1]:7.1f} renewals/s, median handling {latency:6.2f} ms",
              flush=True)
    stop(sidecars)
    stop([dev])
    return steps


def png(file_name, runs, width=1200, panel=220):
    """Requests per 100 ms after the outage began, one panel per run; the outage shaded."""
    margin, height = 10, panel * len(runs) + 10 * (len(runs) + 1)
    pixels = [[(255, 255, 255)] * width for _ in range(height)]
    colours = [(31, 119, 180), (255, 127, 14)]
    span = max(max(r[0] for r in run["requests"]) - run["outage"][0] for run in runs) + 2
    peak = max(max(bucket_counts(run, span).values(), default=1) for run in runs)
    for index, run in enumerate(runs):
        top = 10 + index * (panel + 10)
        bottom = top + panel - 1
        scale_x = (width - 2 * margin) / (span * 10)
        outage_end = (run["outage"][1] - run["outage"][0]) * 10
        for x in range(margin, int(margin + outage_end * scale_x)):
            for y in range(top, bottom):
                pixels[y][x] = (225, 225, 225)
        for second in range(0, int(span) + 1, 10):  # a tick every 10 s
            x = int(margin + second * 10 * scale_x)
            for y in range(bottom - 6, bottom + 1):
                pixels[y][min(x, width - 1)] = (0, 0, 0)
        for bucket, count in bucket_counts(run, span).items():
            x0 = int(margin + bucket * scale_x)
            x1 = max(x0 + 1, int(margin + (bucket + 1) * scale_x))
            bar = int(count / peak * (panel - 10))
            for x in range(x0, min(x1, width)):
                for y in range(bottom - bar, bottom):
                    pixels[y][x] = colours[index % 2]
        for x in range(margin, width - margin):
            pixels[bottom][x] = (0, 0, 0)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(file_name, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bucket_counts(run, span):
    counts = {}
    for r in run["requests"]:
        bucket = int((r[0] - run["outage"][0]) * 10)
        if 0 <= bucket < span * 10:
            counts[bucket] = counts.get(bucket, 0) + 1
    return counts


def main():
    if not 1 <= N <= MAX_N:
        raise SystemExit(f"fleet: FLEET_N must be between 1 and {MAX_N}, got {N}")
    if OUTAGE <= LIFETIME:
        raise SystemExit("fleet: FLEET_OUTAGE must be longer than FLEET_LIFETIME (the tokens expire in the outage)")
    os.makedirs(OUT, exist_ok=True)
    began = time.time()
    print(f"fleet: {N} sidecars, tokens of {LIFETIME} s, outage of {OUTAGE:.0f} s; work in {WORK}", flush=True)
    keys()
    runs = []
    for name, flags in (("no-jitter", []), ("jitter", ["--renew-jitter", JITTER])):
        runs.append(run_fleet(name, flags))
        print(f"  run {name} done", flush=True)
    steps = capacity()

    fresh = lambda r: f"{r['all_fresh']:.1f} s" if r["all_fresh"] is not None else f"> {RECOVERY_LIMIT:.0f} s"
    lines = [f"{N} sidecars, token lifetime {LIFETIME} s, --renew-at 0.8, outage {OUTAGE:.0f} s (503 to every "
             f"challenge); {os.cpu_count()} cores",
             "",
             f"{'':44} {'no jitter':>14} {'--renew-jitter ' + JITTER:>20}",
             f"{'peak requests per 100 ms after the outage':44} {runs[0]['peak']:>14} {runs[1]['peak']:>20}",
             f"{'time until every agent holds a fresh token':44} {fresh(runs[0]):>14} {fresh(runs[1]):>20}",
             f"{'requests after the outage':44} {runs[0]['requests_after']:>14} {runs[1]['requests_after']:>20}",
             f"{'failed requests (outage included)':44} {runs[0]['failed_requests']:>14} "
             f"{runs[1]['failed_requests']:>20}",
             f"{'failed requests after the outage':44} {runs[0]['failed_after']:>14} {runs[1]['failed_after']:>20}",
             f"{'retried renewal attempts (WARN records)':44} {runs[0]['warnings']:>14} {runs[1]['warnings']:>20}",
             f"{'sidecars that exited early':44} {runs[0]['exited']:>14} {runs[1]['exited']:>20}",
             "",
             "development service capacity (sidecars renewing 1 s tokens; all on this machine):",
             f"{'sidecars':>10} {'renewals/s':>12} {'median handling ms':>20}"]
    lines += [f"{k:>10} {rate:>12.1f} {latency:>20.2f}" for k, rate, latency in steps]
    base_latency = steps[0][2] if steps else float("nan")
    within = [s for s in steps if s[2] <= 2 * base_latency]
    doubled = len(within) < len(steps)
    if within:
        best = max(within, key=lambda s: s[1])
        lines.append(f"renewals per second before the handling time doubles: "
                     f"{'' if doubled else '>= '}{best[1]:.0f}")
    png(os.path.join(OUT, "requests.png"), runs)
    lines += ["", f"plot: {os.path.join(OUT, 'requests.png')} (requests per 100 ms from the outage's start; top: "
                  f"no jitter, bottom: jitter; grey: the outage; a tick every 10 s)",
              f"took {time.time() - began:.0f} s"]
    report = "\n".join(lines)
    with open(os.path.join(OUT, "report.txt"), "w") as out:
        out.write(report + "\n")
    print(report)


def end(*_):
    raise SystemExit("fleet: stopped")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    try:
        main()
    finally:
        stop(processes, timeout=5)
