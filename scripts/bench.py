#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures a built agent against baselines; see scripts/bench.sh.

Writes docs/benchmarks.md (BENCH_PAGE), replacing the page of the last run:
one table with the setting, each ratio's median and its spread over
BENCH_REPEATS runs of BENCH_RUNS paired runs each.
"""

import http.server
import json
import os
import platform
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
AGENT = os.path.abspath(os.path.join(BIN, "tavrik-attest-agent"))
DEV = os.path.abspath(os.path.join(BIN, "tavrik-attest-dev"))
RUNS = int(os.environ.get("BENCH_RUNS", "30"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
RENEWAL_SECONDS = float(os.environ.get("BENCH_RENEWAL_SECONDS", "10"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
PAGE = os.environ.get("BENCH_PAGE", os.path.join(ROOT, "docs", "benchmarks.md"))
WORK = tempfile.mkdtemp(prefix="tavrik-bench-")
DEVNULL = subprocess.DEVNULL
servers = []


def path(name):
    return os.path.join(WORK, name)


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, stdout=DEVNULL, stderr=DEVNULL, **kwargs)


def timed(args, env=None):
    """Wall and CPU seconds (user + system, children) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(args, stdout=DEVNULL, stderr=DEVNULL, env=env)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        raise SystemExit(f"bench: {args[0]} failed with status {result.returncode}")
    return wall, cpu


def paired(*commands, env=None):
    """Median wall and CPU of each command, run in turn RUNS times."""
    samples = [[] for _ in commands]
    for _ in range(RUNS):
        for command, taken in zip(commands, samples):
            taken.append(timed(command, env))
    med = lambda s, i: statistics.median(x[i] for x in s)
    return [(med(s, 0), med(s, 1)) for s in samples]


def build_floor():
    """The minimal C client (scripts/bench-floor.c) on the system's libssl."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-floor.c")
    run("cc", "-O2", "-o", path("bench-floor"), source, "-lssl", "-lcrypto")
    return path("bench-floor")


def floor_post(floor, url, request_path):
    host, port = re.match(r"https?://([^:/]+):(\d+)", url).groups()
    args = [floor, host, port, request_path, path("body.json")]
    if url.startswith("https:"):
        args.append(path("cert.pem"))
    return args


def start_dev(name, tls, extra=()):
    log = open(path(f"{name}.log"), "w+")
    args = [DEV, "--listen", "127.0.0.1:0", "--sample-public-key", path("sample-public.pem"),
            "--measurement", "c0ffee", "--token-key", path("token-key.pem"),
            "--response-signing-key", path("signing-keys.pem"), "--release-id", "bench",
            "--nonce", "bench-nonce", *extra]
    if tls:
        args += ["--tls-cert", path("cert.pem"), "--tls-key", path("cert-key.pem")]
    process = subprocess.Popen(args, stdout=DEVNULL, stderr=log)
    servers.append(process)
    for _ in range(200):
        log.seek(0)
        found = re.search(r'"msg":"serving".*?"url":"([^"]*)"', log.read())
        if found:
            return found.group(1)
        time.sleep(0.05)
    raise SystemExit(f"bench: {name} did not start")


def keys():
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", path("sample-key.pem"))
    run("openssl", "pkey", "-in", path("sample-key.pem"), "-pubout", "-out", path("sample-public.pem"))
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", path("token-key.pem"))
    signer_public, others = [], []
    for i in range(64):
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", path(f"k{i}.pem"))
        public = subprocess.run(["openssl", "pkey", "-in", path(f"k{i}.pem"), "-pubout"], check=True,
                                capture_output=True, text=True).stdout
        (signer_public if i == 0 else others).append(public)
    with open(path("signing-keys.pem"), "w") as out:
        out.write(open(path("k0.pem")).read())
    with open(path("trust-1.pem"), "w") as out:
        out.write(signer_public[0])
    with open(path("trust-64.pem"), "w") as out:
        out.write("".join(others) + signer_public[0])
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", path("cert-key.pem"), "-out", path("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1")


def agent_init(url, trust="trust-1.pem", extra=()):
    args = [AGENT, "--mode=init", "--attest-url", url, "--release-id", "bench", "--nonce", "bench-nonce",
            "--tee", "sample", "--sample-dev-key", path("sample-key.pem"), "--sample-measurement", "c0ffee",
            "--attest-response-pubkey", path(trust), "--state-dir", path("state"), "--out", path("token"),
            "--max-wait", "5s", *extra]
    if url.startswith("https:"):
        args += ["--ca-file", path("cert.pem")]
    return args


def capture_request_body():
    """The body of the agent's release request, recorded by a stand-in service."""
    captured = {}

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            captured["path"] = self.path
            captured["body"] = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.handle_request, daemon=True).start()
    subprocess.run(agent_init(f"http://127.0.0.1:{server.server_port}"), stdout=DEVNULL, stderr=DEVNULL)
    server.server_close()
    with open(path("body.json"), "wb") as out:
        out.write(captured["body"])
    return captured["path"]


def curl_post(url, request_path):
    args = ["curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
            "--data-binary", "@" + path("body.json"), url + request_path]
    if url.startswith("https:"):
        args[1:1] = ["--cacert", path("cert.pem")]
    return args


def proc_cpu(pid):
    """CPU seconds of the process's threads, in nanoseconds' resolution."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def private_dirty_kib(pid):
    """Memory only this process holds and the kernel cannot drop: private
    dirty pages (its heap, stacks, written data and relocated tables; not
    the clean pages of the executable, which count as private only while
    no other process maps it)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Private_Dirty:\s+(\d+)", f.read(), re.M).group(1))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cache_value(name, default="?"):
    with open(os.path.join(BIN, "CMakeCache.txt")) as f:
        found = re.search(r"^" + name + r":\w+=(.*)$", f.read(), re.M)
    return found.group(1) if found else default


def build_setting():
    libraries = ("the system's shared libcurl and OpenSSL" if cache_value("TAVRIK_LEAN", "ON") == "OFF"
                 else "its own static libcurl and OpenSSL (lean, as shipped)")
    return f"{cache_value('CMAKE_BUILD_TYPE')} build against {libraries}"


def commit():
    found = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short=12", "HEAD"], capture_output=True, text=True)
    return found.stdout.strip() or "?"


def needed_libraries(executable):
    dynamic = subprocess.run(["readelf", "-d", executable], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)


def sidecar(url, log_name, renew_at="0.01"):
    args = agent_init(url)
    args[1] = "--mode=sidecar"
    log = open(path(log_name), "w+")
    return subprocess.Popen(args + ["--renew-at", renew_at], stdout=DEVNULL, stderr=log), log


def renewal_cpu(url, name):
    """CPU per renewal of a sidecar renewing 1 s tokens as early as it may."""
    subprocess.run(agent_init(url, extra=["--keep-key-for-renewal"]), check=True, stdout=DEVNULL, stderr=DEVNULL)
    process, log = sidecar(url, f"{name}-sidecar.log")
    time.sleep(0.5)
    log.seek(0)
    before_count, before_cpu = log.read().count("session token renewed"), proc_cpu(process.pid)
    time.sleep(RENEWAL_SECONDS)
    log.seek(0)
    after_count, after_cpu = log.read().count("session token renewed"), proc_cpu(process.pid)
    process.send_signal(signal.SIGTERM)
    process.wait()
    renewals = after_count - before_count
    return (after_cpu - before_cpu) / renewals if renewals else float("nan"), renewals


def stop_latency(args, ready):
    samples = []
    for _ in range(max(5, RUNS // 3)):
        process = subprocess.Popen(args, stdout=DEVNULL, stderr=DEVNULL)
        ready()
        start = time.perf_counter()
        process.send_signal(signal.SIGTERM)
        process.wait()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def admin(url, body):
    request = urllib.request.Request(url + "/admin/faults", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()


def spread(values, digits=2):
    """Median of the runs' values, and their range when there are several."""
    middle = statistics.median(values)
    if len(values) < 2:
        return f"{middle:.{digits}f}"
    return f"{middle:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def compare(results, label, agent_label, baseline_label, agent, baseline):
    """Adds one run's medians of a comparison to results[label]."""
    entry = results.setdefault(label, {"agent": agent_label, "baseline": baseline_label, "runs": []})
    entry["runs"].append((agent, baseline))


def comparison_rows(results):
    rows = []
    for label, entry in results.items():
        runs = entry["runs"]
        agent_wall = statistics.median(a[0] for a, _ in runs)
        agent_cpu = statistics.median(a[1] for a, _ in runs)
        base_wall = statistics.median(b[0] for _, b in runs)
        base_cpu = statistics.median(b[1] for _, b in runs)
        wall_ratios = [a[0] / b[0] for a, b in runs]
        cpu_ratios = [a[1] / max(b[1], 1e-9) for a, b in runs]
        rows.append(f"| {label} | {entry['agent']}: {agent_wall * 1000:.2f} ms wall, {agent_cpu * 1000:.2f} ms CPU"
                    f" | {entry['baseline']}: {base_wall * 1000:.2f} ms wall, {base_cpu * 1000:.2f} ms CPU"
                    f" | {spread(wall_ratios)} | {spread(cpu_ratios)} |")
    return rows


def write_page(setting, rows, singles):
    text = [
        "# Benchmarks",
        "",
        "What the agent costs on one machine, against what the same work costs with",
        "common tools. `scripts/bench.py` writes this page and replaces it on each",
        "run (`bash scripts/bench.sh` builds and measures; see",
        "[CONTRIBUTING.md](../CONTRIBUTING.md#benchmarks-and-the-fleet-simulation)).",
        "Ratios, not absolute times, are what compare across machines; each is the",
        f"median of {REPEATS} runs of {RUNS} paired runs, with the lowest and highest",
        "run's ratio in brackets: one run's ratio can move by a quarter or more",
        "from the next on a shared machine, so read the range, not one figure.",
        "",
        "| Setting | |",
        "|---|---|",
        *[f"| {name} | {value} |" for name, value in setting],
        "",
        "| Comparison | Agent (median) | Baseline (median) | Ratio, wall | Ratio, CPU |",
        "|---|---|---|---|---|",
        *rows,
        "",
        "| Measured once | |",
        "|---|---|",
        *[f"| {name} | {value} |" for name, value in singles],
        "",
        "The baselines: `curl` posting the agent's own captured request body to the",
        "same local development service; a minimal C client",
        "(`scripts/bench-floor.c`) sending the same request on a plain socket (HTTP)",
        "and on the system's libssl (HTTPS); `/bin/true` for the start of a process.",
        "The agent also writes the token and its state durably (`fsync`), which",
        "neither baseline does.",
        "",
    ]
    temporary = PAGE + ".tmp"
    with open(temporary, "w") as out:
        out.write("\n".join(text))
    os.replace(temporary, PAGE)


def main():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    state_fs = subprocess.run(["stat", "-f", "-c", "%T", WORK], capture_output=True, text=True).stdout.strip()
    load_at_start = load_average()
    print(f"bench: {build_setting()}; {REPEATS} runs of {RUNS} paired runs; writing {PAGE}", file=sys.stderr)
    keys()
    floor = build_floor()
    plain = start_dev("http", False, ["--renewal-period", "1h", "--token-lifetime", "1s"])
    tls = start_dev("https", True, ["--renewal-period", "1h", "--token-lifetime", "1s"])
    request_path = capture_request_body()

    results = {}
    for repeat in range(REPEATS):
        print(f"bench: run {repeat + 1} of {REPEATS}", file=sys.stderr)
        for name, url in (("HTTP", plain), ("HTTPS", tls)):
            agent, curl, least = paired(agent_init(url), curl_post(url, request_path),
                                        floor_post(floor, url, request_path))
            compare(results, f"init release vs curl POST ({name})", "agent", "curl", agent, curl)
            client = "plain-socket" if name == "HTTP" else "libssl"
            compare(results, f"init release vs minimal C client ({name})", "agent", f"{client} client", agent, least)
        many, one = paired(agent_init(plain, "trust-64.pem"), agent_init(plain))
        compare(results, "release trusting 64 keys vs 1", "64 keys", "1 key", many, one)
        version, true = paired([AGENT, "version"], ["/bin/true"])
        compare(results, "`tavrik-attest-agent version` vs `/bin/true`", "agent", "true", version, true)

    singles = []
    for label, url in (("HTTP", plain), ("HTTPS", tls)):
        per_renewal, count = renewal_cpu(url, label)
        singles.append((f"CPU per renewal ({label})", f"{per_renewal * 1000:.2f} ms ({count} renewals)"))

    idle_url = start_dev("idle", False, ["--renewal-period", "1h", "--token-lifetime", "1h"])
    # A freshly built executable's pages are dirty in the page cache until
    # written back, and smaps counts them as the process's private dirty
    # memory: write them back first.
    os.sync()
    subprocess.run(agent_init(idle_url, extra=["--keep-key-for-renewal"]), check=True, stdout=DEVNULL,
                   stderr=DEVNULL)
    process, _ = sidecar(idle_url, "idle-sidecar.log", renew_at="0.8")
    time.sleep(1)
    before = switches(process.pid)
    time.sleep(IDLE_SECONDS)
    wakeups = switches(process.pid) - before
    private = private_dirty_kib(process.pid)
    singles.append(("idle sidecar", f"RSS {rss_kib(process.pid) / 1024:.1f} MiB ({private} kB private dirty), "
                                    f"{wakeups} wake-ups in {IDLE_SECONDS:.0f} s"))
    process.send_signal(signal.SIGTERM)
    process.wait()

    sleeping_args = agent_init(idle_url)
    sleeping_args[1] = "--mode=sidecar"
    sleeping = stop_latency(sleeping_args, lambda: time.sleep(0.3))
    admin(plain, {"endpoint": "release", "kind": "delay", "delayMs": 3_600_000, "persistent": True})
    stalled = stop_latency(agent_init(plain), lambda: time.sleep(0.3))
    admin(plain, {"endpoint": "release", "clear": True})
    singles.append(("SIGTERM to exit", f"sleeping sidecar {sleeping * 1000:.2f} ms, "
                                       f"stalled transfer {stalled * 1000:.2f} ms"))

    stripped = path("agent-stripped")
    shutil.copy(AGENT, stripped)
    run("strip", stripped)
    size = os.path.getsize(stripped) / (1 << 20)
    singles.append(("stripped executable", f"{size:.2f} MiB"))
    needed = needed_libraries(AGENT)
    singles.append(("shared libraries needed (`readelf -d`)", ", ".join(f"`{n}`" for n in needed)))

    setting = [
        ("machine", f"{cpu}, {os.cpu_count()} cores, {platform.platform()}"),
        ("build", f"{build_setting()}, commit {commit()}"),
        ("state and token", f"{state_fs} (`{os.path.dirname(WORK)}`)"),
        ("runs", f"{REPEATS} runs of {RUNS} paired runs; medians; idle {IDLE_SECONDS:.0f} s, "
                 f"renewals {RENEWAL_SECONDS:.0f} s"),
        ("load average", f"{load_at_start} at the start, {load_average()} at the end"),
        ("date", time.strftime("%Y-%m-%d", time.gmtime())),
    ]
    write_page(setting, comparison_rows(results), singles)
    with open(PAGE) as page:
        sys.stdout.write(page.read())


try:
    main()
finally:
    for server in servers:
        server.terminate()
        server.wait()
    shutil.rmtree(WORK, ignore_errors=True)
