# SPDX-License-Identifier: Apache-2.0
"""The commands of deploy/kubernetes/pod.yaml and warm-pool.yaml, run as
processes against tavrik-attest-dev on 127.0.0.1, with sample evidence.

Every process, probes included, runs through setpriv with exactly the
user, groups, capabilities and no_new_privs that its container declares;
emptyDir volumes are made as the kubelet makes them for the pod's fsGroup.

Usage: manifests_test.py SOURCE_DIR BIN_DIR (run as root, so that setpriv
may take on any container's user).
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import manifest_processes as mp

SOURCE_DIR, BIN_DIR = sys.argv[1], sys.argv[2]
MANIFESTS = os.path.join(SOURCE_DIR, "deploy", "kubernetes")
MEASUREMENT = "c0ffee"
BROKER_TOKEN = "test-sa-token"
DONE = "renewal period ended; sidecar done"


def make_volumes(pod_spec, root):
    """The pod's emptyDir volumes under `root`: world-writable like the
    kubelet's, and given to the fsGroup with the set-group-ID bit."""
    group = pod_spec.get("securityContext", {}).get("fsGroup")
    for volume in pod_spec["volumes"]:
        if "emptyDir" in volume:
            path = os.path.join(root, volume["name"])
            os.makedirs(path)
            if group is not None:
                os.chown(path, 0, group)
            os.chmod(path, 0o2777 if group is not None else 0o777)
    os.chmod(root, 0o755)


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Agent:
    """A manifest's container running as a process; standard error collected."""

    def __init__(self, process, extra_args):
        self.log = tempfile.TemporaryFile()
        env = dict(process.env, PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        self.proc = subprocess.Popen(process.argv + extra_args, env=env, stdout=subprocess.DEVNULL, stderr=self.log)

    def messages(self):
        self.log.seek(0)
        found = []
        for line in self.log.read().decode().splitlines():
            try:
                found.append(json.loads(line)["msg"])
            except (ValueError, KeyError):
                pass
        return found

    def text(self):
        self.log.seek(0)
        return self.log.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class ManifestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        os.chmod(cls.dir, 0o755)  # the workload's user walks to its token
        keys = os.path.join(cls.dir, "keys")
        os.mkdir(keys)
        cls.sample_key = os.path.join(keys, "sample-dev-key.pem")
        run = lambda *args: subprocess.run(args, check=True, capture_output=True)
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", cls.sample_key)
        run("openssl", "pkey", "-in", cls.sample_key, "-pubout", "-out", keys + "/sample-public.pem")
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", keys + "/response-key.pem")
        run("openssl", "pkey", "-in", keys + "/response-key.pem", "-pubout", "-out", keys + "/response-public.pem")
        with open(keys + "/response-public.pem") as f:
            cls.response_public = f.read()

        cls.pod = mp.pod_spec(mp.load(os.path.join(MANIFESTS, "pod.yaml")), "Pod")
        cls.pool = mp.pod_spec(mp.load(os.path.join(MANIFESTS, "warm-pool.yaml")), "Deployment")
        # The service registers the release that pod.yaml names.
        env = mp.Process(cls.pod, "tavrik-init", cls.dir, BIN_DIR).env
        cls.dev_log = tempfile.TemporaryFile()
        cls.dev = subprocess.Popen(
            [os.path.join(BIN_DIR, "tavrik-attest-dev"), "--listen=127.0.0.1:0",
             "--sample-public-key=" + keys + "/sample-public.pem", "--measurement=" + MEASUREMENT,
             "--response-signing-key=" + keys + "/response-key.pem", "--token-lifetime=2s",
             "--release-id=" + env["TAVRIK_RELEASE_ID"], "--nonce=" + env["TAVRIK_RELEASE_NONCE"],
             "--renewal-period=5s", "--broker-token=" + BROKER_TOKEN, "--adopt-after=500ms"],
            stdout=subprocess.DEVNULL, stderr=cls.dev_log)
        cls.url = None

        def serving():
            cls.dev_log.seek(0)
            match = re.search(rb'"msg":"serving".*?"url":"([^"]+)"', cls.dev_log.read())
            cls.url = match and match.group(1).decode()
            return cls.url is not None or cls.dev.poll() is not None

        assert wait_for(serving) and cls.url, "tavrik-attest-dev did not start"

    @classmethod
    def tearDownClass(cls):
        cls.dev.send_signal(signal.SIGTERM)
        cls.dev.wait(10)
        cls.dev_log.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()

    def process(self, pod_spec, name, root, **overrides):
        process = mp.Process(pod_spec, name, root, BIN_DIR, overrides)
        # The development evidence that dev-service.yaml tells to add.
        self.sample_args = ["--tee=sample", "--sample-dev-key=" + self.sample_key,
                            "--sample-measurement=" + MEASUREMENT]
        trust = process.env.get("TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE")
        if trust:
            os.makedirs(os.path.dirname(trust), exist_ok=True)
            with open(trust, "w") as f:
                f.write(self.response_public)
        return process

    def start(self, process):
        agent = Agent(process, self.sample_args)
        self.agents.append(agent)
        return agent

    def probe(self, process, kind="startupProbe"):
        return subprocess.run(process.probe(kind), capture_output=True, text=True)

    def workload_reads(self, pod_spec, token_path):
        """The token as the manifest's workload reads it, with its privileges."""
        workload = mp.container(pod_spec, "workload")
        self.assertTrue(workload["securityContext"]["runAsNonRoot"])
        privileges = mp.Privileges(pod_spec, workload)
        self.assertNotEqual(privileges.uid, 0)
        read = subprocess.run(privileges.setpriv() + ["cat", token_path], capture_output=True, text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        return read.stdout

    def expect_stays_alive_then_stops(self, agent):
        self.assertTrue(wait_for(lambda: DONE in agent.messages(), 30), agent.text())
        time.sleep(1)  # a native sidecar that exited here would be restarted in a loop
        self.assertIsNone(agent.proc.poll(), agent.text())
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(10), 0, agent.text())
        self.assertNotIn("attestation failed", agent.messages())

    def test_pod(self):
        root = os.path.join(self.dir, "pod")
        init = self.process(self.pod, "tavrik-init", root, TAVRIK_ATTEST_URL=self.url)
        sidecar = self.process(self.pod, "tavrik-sidecar", root, TAVRIK_ATTEST_URL=self.url)
        token_path = init.path("/var/run/tavrik/token")
        self.assertNotEqual(token_path, "/var/run/tavrik/token")
        make_volumes(self.pod, root)

        before = self.probe(sidecar)
        self.assertEqual(before.returncode, 1)
        self.assertTrue(before.stderr.startswith("not ready: open " + token_path), before.stderr)

        agent = self.start(init)
        self.assertEqual(agent.proc.wait(30), 0, agent.text())
        after = self.probe(sidecar)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertTrue(after.stdout.startswith("ready: token expires at "), after.stdout)
        self.assertEqual(self.probe(sidecar, "readinessProbe").returncode, 0)
        # The agent's own file, shared through the pod's group.
        info = os.stat(token_path)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777),
                         (0, self.pod["securityContext"]["fsGroup"], 0o440))
        first = self.workload_reads(self.pod, token_path)

        state = init.path("/var/run/tavrik-attest")
        self.assertEqual(sorted(os.listdir(state)), ["key", "renewal"])
        for name in ("key", "renewal"):
            info = os.stat(os.path.join(state, name))
            self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, 0o400))

        agent = self.start(sidecar)
        self.assertTrue(wait_for(lambda: "session token renewed" in agent.messages(), 20), agent.text())
        renewed = self.workload_reads(self.pod, token_path)
        self.assertGreater(mp.claims(renewed)["exp"], mp.claims(first)["exp"])
        self.expect_stays_alive_then_stops(agent)
        # The last token expires within its 2 s lifetime: the pod turns
        # unready.
        self.assertTrue(wait_for(lambda: self.probe(sidecar, "readinessProbe").returncode == 1, 5))

    def test_warm_pool(self):
        root = os.path.join(self.dir, "pool")
        sidecar = self.process(self.pool, "tavrik-bootstrap", root, TAVRIK_ATTEST_URL=self.url,
                               TAVRIK_BOOTSTRAP_URL=self.url + "/v1/bootstrap")
        sa_token = os.path.join(sidecar.env["TAVRIK_BOOTSTRAP_DIR"], "sa-token")
        os.makedirs(os.path.dirname(sa_token))
        with open(sa_token, "w") as f:
            f.write(BROKER_TOKEN)
        token_path = sidecar.path("/var/run/tavrik/token")
        make_volumes(self.pool, root)

        self.assertEqual(self.probe(sidecar).returncode, 1)
        agent = self.start(sidecar)
        self.assertTrue(wait_for(lambda: self.probe(sidecar).returncode == 0, 20), agent.text())
        self.assertIn("session token released", agent.messages())
        token = self.workload_reads(self.pool, token_path)
        self.assertIn("exp", mp.claims(token))
        self.expect_stays_alive_then_stops(agent)
        self.assertIn("session token renewed", agent.messages())


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: handing the token to another user needs root")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
