# SPDX-License-Identifier: Apache-2.0
"""The images of scripts/image.sh, run with podman the way pod.yaml runs them.

Loads dist/*.oci.tar into a temporary podman store and runs: `version`; the
development service (host network, 127.0.0.1); the `check` probe before
and after the token; the init and native-sidecar containers of pod.yaml
with their own command lines and environment and the token and state
directories as bind mounts, made as the kubelet makes emptyDir volumes for
the pod's fsGroup. Every container of the pod runs with exactly the
privileges its manifest declares (user and group, the fsGroup as a
supplementary group, capabilities dropped ALL plus only those it adds,
no-new-privileges, a read-only root file system), the probes inside the
running sidecar; a container with the workload's privileges reads the
first and a renewed token; the sidecar stays up after the renewal period
with no restart, its readiness probe turns unready once the last token
expired, and SIGTERM ends it with exit 0.

Usage: image_check.py SOURCE_DIR (as root, after scripts/image.sh).
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import manifest_processes as mp

SOURCE = sys.argv[1]
DONE = "renewal period ended; sidecar done"


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


# Deepest first, so that a directory is emptied before it is tried.
LEFTOVER_PATHS = ("/var/lib/containers/cache/blob-info-cache-v1.boltdb", "/var/lib/containers/cache",
                  "/var/lib/containers", "/run/runc")


def remove_created(paths):
    """Removes each of paths (deepest first): a file, or a directory only when empty."""
    for path in paths:
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.remove(path)
        except OSError:
            pass  # not empty (someone else's now), or already gone


def main():
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    podman = ["podman", "--root", work + "/storage", "--runroot", work + "/run", "--storage-driver", "vfs",
              "--runtime", "runc", "--cgroup-manager", "cgroupfs"]
    run_flags = ["--network", "host", "--pids-limit", "-1",
                 "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]
    started = []
    # What podman leaves outside --root/--runroot: runc's state and a blob
    # cache. Only the paths of them that this check creates are removed at
    # the end: a container store that appeared there meanwhile stays.
    created = [path for path in LEFTOVER_PATHS if not os.path.lexists(path)]

    def sh(*args, check=True, **kw):
        return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)

    try:
        images = {}
        for archive in sorted(os.listdir(os.path.join(SOURCE, "dist"))):
            if archive.endswith(".oci.tar"):
                out = sh(*podman, "load", "-q", "-i", os.path.join(SOURCE, "dist", archive)).stdout
                name = re.search(r"Loaded image(?:\(s\))?: *(\S+)", out).group(1)
                images[name.split("/")[-1].split(":")[0]] = name
        agent_image, dev_image = images["tavrik-attest-agent"], images["tavrik-attest-dev"]
        print(sh(*podman, "run", "--rm", "--read-only", *run_flags, agent_image, "version").stdout.strip())

        keys = os.path.join(work, "keys")
        os.mkdir(keys)
        for name in ("sample-dev-key", "response-signing-key"):
            sh("openssl", "genpkey", "-algorithm", "ed25519", "-out", f"{keys}/{name}.pem")
        sh("openssl", "pkey", "-in", f"{keys}/sample-dev-key.pem", "-pubout", "-out", f"{keys}/sample-dev-public.pem")
        sh("openssl", "pkey", "-in", f"{keys}/response-signing-key.pem", "-pubout", "-out",
           f"{keys}/response-public.pem")
        for name in os.listdir(keys):
            os.chmod(os.path.join(keys, name), 0o444)

        pod = mp.pod_spec(mp.load(os.path.join(SOURCE, "deploy", "kubernetes", "pod.yaml")), "Pod")
        init = mp.container(pod, "tavrik-init")
        sidecar = mp.container(pod, "tavrik-sidecar")
        workload = mp.container(pod, "workload")
        fs_group = pod["securityContext"]["fsGroup"]
        env = {item["name"]: item["value"] for item in init["env"]}
        with socket.socket() as probe_socket:  # a free port on loopback
            probe_socket.bind(("127.0.0.1", 0))
            port = str(probe_socket.getsockname()[1])
        url = "http://127.0.0.1:" + port
        dev = sh(*podman, "run", "-d", "--read-only", *run_flags, "-v", keys + ":/keys:ro", dev_image,
                 "--listen=127.0.0.1:" + port, "--sample-public-key=/keys/sample-dev-public.pem",
                 "--measurement=c0ffee", "--response-signing-key=/keys/response-signing-key.pem",
                 "--token-lifetime=10s", "--renewal-period=20s", "--release-id=" + env["TAVRIK_RELEASE_ID"],
                 "--nonce=" + env["TAVRIK_RELEASE_NONCE"]).stdout.strip()
        started.append(dev)
        assert wait_for(lambda: '"msg":"serving"' in sh(*podman, "logs", dev).stderr), "dev service did not start"

        volumes = {"token": os.path.join(work, "token"), "state": os.path.join(work, "state"),
                   "attest-trust": os.path.join(work, "trust")}
        for path in volumes.values():
            os.mkdir(path)
        for name in ("token", "state"):  # emptyDir volumes of the fsGroup
            os.chown(volumes[name], 0, fs_group)
            os.chmod(volumes[name], 0o2777)
        os.link(f"{keys}/response-public.pem", os.path.join(volumes["attest-trust"], "response-public.pem"))

        def container_args(pod_spec, detach=False):
            args = ["run", *(["-d"] if detach else ["--rm"]), *run_flags, *mp.Privileges(pod, pod_spec).podman()]
            for mount in pod_spec["volumeMounts"]:
                if mount["name"] in volumes:
                    args += ["-v", volumes[mount["name"]] + ":" + mount["mountPath"]]
            for item in pod_spec["env"]:
                value = url if item["name"] == "TAVRIK_ATTEST_URL" else item["value"]
                args += ["-e", item["name"] + "=" + value]
            args += ["-v", keys + ":/keys:ro", agent_image]
            return args + pod_spec.get("args", []) + ["--tee=sample", "--sample-dev-key=/keys/sample-dev-key.pem",
                                                  "--sample-measurement=c0ffee"]

        probe = sidecar["startupProbe"]["exec"]["command"][1:]
        token_mount = ["-v", volumes["token"] + ":/var/run/tavrik"]
        sidecar_privileges = mp.Privileges(pod, sidecar).podman()
        before = sh(*podman, "run", "--rm", *run_flags, *sidecar_privileges, *token_mount, agent_image, *probe,
                    check=False)
        assert before.returncode == 1 and before.stderr.startswith("not ready"), before
        result = sh(*podman, *container_args(init), check=False)
        assert result.returncode == 0, result.stderr
        info = os.stat(os.path.join(volumes["token"], "token"))
        assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (0, fs_group, 0o440), info

        # The workload's privileges, in a container of their own (the agent
        # image's probe reads the token whole) and on the host (the claims).
        workload_privileges = mp.Privileges(pod, workload)
        workload_run = [*podman, "run", "--rm", *run_flags, *workload_privileges.podman(),
                        "-v", volumes["token"] + ":/var/run/tavrik:ro", agent_image, *probe]

        def workload_reads():
            in_container = sh(*workload_run, check=False)
            assert in_container.returncode == 0, in_container.stderr
            read = sh(*workload_privileges.setpriv(), "cat", os.path.join(volumes["token"], "token"), check=False)
            assert read.returncode == 0 and read.stdout.count(".") == 2, read.stderr
            return read.stdout

        first = workload_reads()
        print("token read by uid %d through group %d: %d bytes" % (workload_privileges.uid, fs_group, len(first)))

        side = sh(*podman, *container_args(sidecar, detach=True)).stdout.strip()
        started.append(side)
        logs = lambda: sh(*podman, "logs", side, check=False).stderr

        def sidecar_probe(kind):
            command = sidecar[kind]["exec"]["command"]
            return sh(*podman, "exec", side, *command, check=False)

        for kind in ("startupProbe", "readinessProbe"):
            answer = sidecar_probe(kind)
            assert answer.returncode == 0 and answer.stdout.startswith("ready"), (kind, answer)
        assert wait_for(lambda: "session token renewed" in logs(), 30), logs()
        renewed = workload_reads()
        assert mp.claims(renewed)["exp"] > mp.claims(first)["exp"], (first, renewed)
        print("renewed token read by uid %d" % workload_privileges.uid)
        assert wait_for(lambda: DONE in logs(), 60), logs()
        time.sleep(1)
        state = sh(*podman, "inspect", "--format", "{{.State.Running}} {{.RestartCount}}", side).stdout.split()
        assert state == ["true", "0"], (state, logs())
        assert wait_for(lambda: sidecar_probe("readinessProbe").returncode == 1, 15), logs()
        sh(*podman, "kill", "--signal", "TERM", side)
        status = sh(*podman, "wait", side).stdout.strip()
        assert status == "0", "sidecar exit status " + status + "\n" + logs()
        assert "session token renewed" in logs()
        print("sidecar renewed, stayed up after the renewal period, turned unready once the token expired,"
              " exit status 0 on SIGTERM")
    finally:
        for container in reversed(started):
            subprocess.run([*podman, "rm", "--force", "--time", "1", container], capture_output=True)
        subprocess.run([*podman, "rmi", "--all", "--force"], capture_output=True)
        subprocess.run(["rm", "-rf", work])
        remove_created(created)


if __name__ == "__main__":
    main()
