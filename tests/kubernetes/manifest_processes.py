# SPDX-License-Identifier: Apache-2.0
"""The containers of a Kubernetes manifest as processes on this machine.

A container becomes its command line and environment exactly as the
manifest gives them, with two translations: the executable is taken from
a build directory, and every volume mount point becomes a directory of its
own under a root directory (a path below a mount point, in an argument or
an environment value, moves with it). Nothing else is rewritten; a caller
may replace environment values that name cluster addresses, and only
values the manifest sets.

Each container runs with the privileges its manifest declares
(`Privileges`): its user and group, the pod's fsGroup and supplemental
groups as supplementary groups, the capabilities it adds after dropping
ALL as its only ones, and no_new_privs when it forbids privilege
escalation; `setpriv` applies them to a process, `podman run` flags to a
container.
"""

import base64
import json
import os
import yaml


def claims(token):
    """The claims of a token (its payload, decoded; the signature unchecked)."""
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def load(path):
    with open(path) as f:
        return [doc for doc in yaml.safe_load_all(f) if doc]


def pod_spec(docs, kind):
    for doc in docs:
        if doc["kind"] == kind:
            return doc["spec"] if kind == "Pod" else doc["spec"]["template"]["spec"]
    raise LookupError("no " + kind)


def container(pod_spec, name):
    for c in pod_spec.get("initContainers", []) + pod_spec.get("containers", []):
        if c["name"] == name:
            return c
    raise LookupError("no container " + name)


class Privileges:
    """The user, groups and capabilities a container of `pod_spec` runs with.

    Only what the manifests use is understood: a container must name its
    user and group and drop ALL capabilities; anything else raises, so that
    a manifest never runs here with privileges it does not declare.
    """

    def __init__(self, pod_spec, container_spec):
        name = container_spec["name"]
        pod = pod_spec.get("securityContext", {})
        own = container_spec.get("securityContext", {})
        self.uid = own.get("runAsUser", pod.get("runAsUser"))
        self.gid = own.get("runAsGroup", pod.get("runAsGroup"))
        if self.uid is None or self.gid is None:
            raise ValueError(name + ": no runAsUser and runAsGroup")
        self.groups = sorted(set(pod.get("supplementalGroups", []) +
                                 ([pod["fsGroup"]] if "fsGroup" in pod else [])))
        capabilities = own.get("capabilities", {})
        if capabilities.get("drop") != ["ALL"]:
            raise ValueError(name + ": capabilities are not dropped ALL")
        self.capabilities = [c.upper() for c in capabilities.get("add", [])]
        self.no_new_privs = own.get("allowPrivilegeEscalation") is False
        self.read_only_root = own.get("readOnlyRootFilesystem") is True

    def setpriv(self):
        """A `setpriv` prefix that runs a command with these privileges.

        Bounding, inheritable and ambient sets are set explicitly: as user
        0, the bounding set alone decides what a new program may hold.
        """
        bounding = "-all" + "".join(",+" + c.lower() for c in self.capabilities)
        groups = ("--groups=" + ",".join(map(str, self.groups))) if self.groups else "--clear-groups"
        argv = ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, groups,
                "--bounding-set=" + bounding, "--inh-caps=-all", "--ambient-caps=-all"]
        return argv + (["--no-new-privs"] if self.no_new_privs else []) + ["--"]

    def podman(self):
        """`podman run` flags that give a container these privileges."""
        flags = ["--user=%d:%d" % (self.uid, self.gid), "--cap-drop=ALL"]
        flags += ["--cap-add=" + c for c in self.capabilities]
        flags += ["--group-add=%d" % g for g in self.groups]
        if self.no_new_privs:
            flags.append("--security-opt=no-new-privileges")
        if self.read_only_root:
            flags.append("--read-only")
        return flags


class Process:
    """One container's command line, environment and mounts, translated."""

    def __init__(self, pod_spec, name, root, bin_dir, env_overrides=None):
        self.container = container(pod_spec, name)
        self.privileges = Privileges(pod_spec, self.container)
        self.mounts = {}
        for mount in self.container.get("volumeMounts", []):
            if "subPath" in mount:
                raise ValueError(name + ": subPath mount of " + mount["name"])
            self.mounts[mount["mountPath"].rstrip("/")] = os.path.join(root, mount["name"])
        command = self.container["command"]
        self.bin_dir = bin_dir
        self.argv = self.privileges.setpriv() + [os.path.join(bin_dir, os.path.basename(command[0]))]
        self.argv += [self.path(a) for a in command[1:] + self.container.get("args", [])]
        self.env = {}
        for item in self.container.get("env", []):
            if "value" not in item:
                raise ValueError(name + ": " + item["name"] + " is not a literal value")
            self.env[item["name"]] = self.path(item["value"])
        for key, value in (env_overrides or {}).items():
            if key not in self.env:
                raise KeyError(name + " does not set " + key)
            self.env[key] = value

    def path(self, text):
        """`text` with a leading mount point replaced by its directory."""
        for point, directory in sorted(self.mounts.items(), key=lambda m: -len(m[0])):
            # A flag's value ("--name=/mount/...") or a whole argument.
            head, sep, value = text.partition("=") if text.startswith("-") else ("", "", text)
            if value == point or value.startswith(point + "/"):
                return head + sep + directory + value[len(point):]
        return text

    def probe(self, kind):
        """The command of the container's `kind` probe, translated; it runs
        with the container's privileges, as the kubelet runs it."""
        command = self.container[kind]["exec"]["command"]
        return self.privileges.setpriv() + [os.path.join(self.bin_dir, os.path.basename(command[0]))] + [
            self.path(a) for a in command[1:]]
