"""The containers of a Kubernetes manifest as processes on this machine.

A container becomes its command line and environment exactly as the
manifest gives them, with two translations: the executable is taken from
a build directory, and every volume mount point becomes a directory of its
own under a root directory (a path below a mount point, in an argument or
an environment value, moves with it). Nothing else is rewritten; a caller
may replace environment values that name cluster addresses, and only
values the manifest sets.
"""

import os
import yaml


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


class Process:
    """One container's command line, environment and mounts, translated."""

    def __init__(self, pod_spec, name, root, bin_dir, env_overrides=None):
        self.container = container(pod_spec, name)
        self.mounts = {}
        for mount in self.container.get("volumeMounts", []):
            if "subPath" in mount:
                raise ValueError(name + ": subPath mount of " + mount["name"])
            self.mounts[mount["mountPath"].rstrip("/")] = os.path.join(root, mount["name"])
        command = self.container["command"]
        self.argv = [os.path.join(bin_dir, os.path.basename(command[0]))]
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
        """The command of the container's `kind` probe, translated."""
        command = self.container[kind]["exec"]["command"]
        return [os.path.join(os.path.dirname(self.argv[0]), os.path.basename(command[0]))] + [
            self.path(a) for a in command[1:]]
