#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures a built agent against baselines in one run; see scripts/bench.sh."""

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

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
AGENT = os.path.abspath(os.path.join(BIN, "tavrik-attest-agent"))
DEV = os.path.abspath(os.path.join(BIN, "tavrik-attest-dev"))
RUNS = int(os.environ.get("BENCH_RUNS", "30"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
RENEWAL_SECONDS = float(os.environ.get("BENCH_RENEWAL_SECONDS", "10"))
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


def ms(seconds):
    return f"{seconds * 1000:7.2f} ms"


def ratio(a, b):
    """Wall and CPU ratios of two (wall, cpu) medians."""
    return a[0] / b[0], a[1] / max(b[1], 1e-9)


def row(label, a, b, name_a, name_b):
    print(f"{label:<34} {name_a} {ms(a[0])} wall {ms(a[1])} cpu | {name_b} {ms(b[0])} wall {ms(b[1])} cpu"
          f" | ratio {ratio(a, b)[0]:.2f} wall {ratio(a, b)[1]:.2f} cpu")


def floor_row(label, floor, agent):
    print(f"{label:<34} floor {ms(floor[0])} wall {ms(floor[1])} cpu | agent/floor ratio "
          f"{ratio(agent, floor)[0]:.2f} wall {ratio(agent, floor)[1]:.2f} cpu")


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


def build_type():
    with open(os.path.join(BIN, "CMakeCache.txt")) as f:
        found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
    return found.group(1) if found else "?"


def needed_libraries(executable):
    dynamic = subprocess.run(["readelf", "-d", executable], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)


def target_line(label, shown, goal, met):
    print(f"  {label:<44} {shown:>12}   target {goal:<10} {'met' if met else 'NOT met'}")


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


def main():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    state_fs = subprocess.run(["stat", "-f", "-c", "%T", WORK], capture_output=True, text=True).stdout.strip()
    print(f"machine: {cpu}, {os.cpu_count()} cores, {platform.platform()}; {RUNS} paired runs, medians")
    print(f"setting: {build_type()} build, state and token in {WORK} ({state_fs}), load average {load_average()}")
    keys()
    floor = build_floor()
    plain = start_dev("http", False, ["--renewal-period", "1h", "--token-lifetime", "1s"])
    tls = start_dev("https", True, ["--renewal-period", "1h", "--token-lifetime", "1s"])
    request_path = capture_request_body()

    init = {}
    for name, url in (("HTTP", plain), ("HTTPS", tls)):
        agent, curl, least = paired(agent_init(url), curl_post(url, request_path), floor_post(floor, url, request_path))
        row(f"init release vs curl POST ({name})", agent, curl, "agent", "curl")
        floor_row(f"  vs minimal C client ({name})", least, agent)
        init[name] = (ratio(agent, curl), ratio(agent, least))
    many, one = paired(agent_init(plain, "trust-64.pem"), agent_init(plain))
    row("release, 64 trusted keys vs 1", many, one, "64 keys", "1 key")
    version, true = paired([AGENT, "version"], ["/bin/true"])
    row("version vs /bin/true", version, true, "agent", "true")

    for label, url in (("HTTP", plain), ("HTTPS", tls)):
        per_renewal, count = renewal_cpu(url, label)
        print(f"{'CPU per renewal (' + label + ')':<34} {ms(per_renewal)} ({count} renewals)")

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
    print(f"{'idle sidecar':<34} RSS {rss_kib(process.pid) / 1024:.1f} MiB ({private} kB private dirty), "
          f"{wakeups} wake-ups in {IDLE_SECONDS:.0f} s")
    process.send_signal(signal.SIGTERM)
    process.wait()

    sleeping_args = agent_init(idle_url)
    sleeping_args[1] = "--mode=sidecar"
    sleeping = stop_latency(sleeping_args, lambda: time.sleep(0.3))
    admin(plain, {"endpoint": "release", "kind": "delay", "delayMs": 3_600_000, "persistent": True})
    stalled = stop_latency(agent_init(plain), lambda: time.sleep(0.3))
    admin(plain, {"endpoint": "release", "clear": True})
    print(f"{'SIGTERM to exit':<34} sleeping sidecar {ms(sleeping)}, stalled transfer {ms(stalled)}")

    stripped = path("agent-stripped")
    shutil.copy(AGENT, stripped)
    run("strip", stripped)
    size = os.path.getsize(stripped) / (1 << 20)
    print(f"{'stripped executable':<34} {size:.2f} MiB")
    libraries = subprocess.run(["ldd", AGENT], capture_output=True, text=True).stdout
    print("ldd:")
    for line in libraries.strip().splitlines():
        print("  " + line.strip().split(" (")[0])
    needed = needed_libraries(AGENT)
    print(f"readelf -d NEEDED: {' '.join(needed)}")

    print(f"targets (load average at the end {load_average()}):")
    target_line("stripped executable", f"{size:.2f} MiB", "<= 4 MiB", size <= 4)
    target_line("needed libraries", " ".join(needed), "libc.so.6", needed == ["libc.so.6"])
    for name in ("HTTP", "HTTPS"):
        cpu_to_curl = init[name][0][1]
        target_line(f"init CPU vs curl ({name})", f"{cpu_to_curl:.2f}x", "<= 0.5x", cpu_to_curl <= 0.5)
    http_wall = init["HTTP"][1][0]
    target_line("init wall vs plain-socket C client (HTTP)", f"{http_wall:.2f}x", "<= 2.0x",
                http_wall <= 2.0)
    https_wall, https_cpu = init["HTTPS"][1]
    target_line("init wall vs libssl C client (HTTPS)", f"{https_wall:.2f}x", "<= 1.0x",
                https_wall <= 1.0)
    target_line("init CPU vs libssl C client (HTTPS)", f"{https_cpu:.2f}x", "<= 1.0x", https_cpu <= 1.0)
    target_line("idle sidecar private (dirty) memory", f"{private} kB", "<= 512 kB", private <= 512)
    target_line("idle sidecar wake-ups", f"{wakeups}", "0", wakeups == 0)


try:
    main()
finally:
    for server in servers:
        server.terminate()
        server.wait()
    shutil.rmtree(WORK, ignore_errors=True)
