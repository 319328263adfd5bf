#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the Markdown docs (README.md, CONTRIBUTING.md, docs/*.md) stay
# true to the tree:
#   - every relative link points to a file or folder that exists;
#   - every file or folder of the tree a doc names (such as scripts/demo.sh
#     or deploy/kubernetes/pod.yaml, in text or in a command) exists;
#   - each command of the README's first code block is the command of a CI
#     stage in .ci/run, so that the newcomer's commands are the ones CI runs;
#   - every flag a table of the docs lists in its first column (| `--flag` |)
#     is in the --help of one of the executables given.
# Prints one line per fault, naming the doc and line, and exits 1 if any.
#   check-docs.sh [--help-of EXECUTABLE]... [ROOT]   (ROOT: the source tree)
set -euo pipefail
executables=()
while [ $# -gt 0 ]; do
  case $1 in
    --help-of) executables+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

help_flags=""
for exe in "${executables[@]}"; do
  if ! usage=$("$exe" --help 2>&1 >/dev/null); then
    echo "check-docs: $exe --help failed"
    exit 1
  fi
  help_flags+=$(sed -n 's/^  -\([a-z0-9-]*\).*/\1/p' <<<"$usage")$'\n'
done

export HELP_FLAGS=$help_flags CHECK_FLAGS=${#executables[@]}
exec python3 - "$root" <<'PY'
import os, re, sys

root = sys.argv[1]
help_flags = set(os.environ["HELP_FLAGS"].split())
check_flags = os.environ["CHECK_FLAGS"] != "0"
faults = []

docs = [name for name in ("README.md", "CONTRIBUTING.md") if os.path.exists(os.path.join(root, name))]
if os.path.isdir(os.path.join(root, "docs")):
    docs += sorted("docs/" + name for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
if "README.md" not in docs:
    faults.append("README.md: missing")

# A path of the tree: it starts with one of its top folders, and is not part
# of a longer path or URL (/usr/share/doc/..., http://host/docs/...).
TOP = r"(?:\.ci|build-aux|scripts|src|tests|docs|deploy|packaging|fuzz|cmake)"
TREE_PATH = re.compile(r"(?<![\w./~$-])(" + TOP + r"/[A-Za-z0-9_.@/+-]*)")
TOP_FILES = re.compile(r"(?<![\w./-])(CMakeLists\.txt|CMakePresets\.json|CONTRIBUTING\.md|LICENSE)(?![\w.-])")
LINK = re.compile(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FLAG_ROW = re.compile(r"^\|\s*`--([a-z0-9-]+)")

for doc in docs:
    directory = os.path.dirname(doc)
    with open(os.path.join(root, doc), encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        where = f"{doc}:{number}"
        broken = set()  # a link's text that names its own broken target is one fault
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue  # a URL or an anchor in the page
            path = os.path.normpath(os.path.join(directory, target.split("#", 1)[0]))
            if not os.path.exists(os.path.join(root, path)):
                broken.add(path)
                faults.append(f"{where}: broken link: {target}")
        text = LINK.sub("]", line)  # link targets are checked above, relative to the doc
        for name in TREE_PATH.findall(text) + TOP_FILES.findall(text):
            name = os.path.normpath(name.rstrip(".,:;"))
            if not os.path.exists(os.path.join(root, name)) and name not in broken:
                faults.append(f"{where}: names {name}, which does not exist")
        flag = FLAG_ROW.match(line)
        if flag and check_flags and flag.group(1) not in help_flags:
            faults.append(f"{where}: lists --{flag.group(1)}, which no executable's --help has")

# The README's first code block against the stages of .ci/run.
stages = set()
try:
    with open(os.path.join(root, ".ci/run"), encoding="utf-8") as f:
        for match in re.finditer(r'^\s*"(\S+)\s+([^"]+)"\s*$', f.read(), re.M):
            stages.add(match.group(2).strip())
except FileNotFoundError:
    faults.append(".ci/run: missing")
if "README.md" in docs:
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        block = re.search(r"^```[^\n]*\n(.*?)^```", f.read(), re.M | re.S)
    commands = []
    if block:
        for line in block.group(1).splitlines():
            command = re.sub(r"(^|\s)#.*$", "", line).strip()
            if command:
                commands.append(command)
    if not commands:
        faults.append("README.md: the first code block holds no command")
    for command in commands:
        if command not in stages:
            faults.append(f"README.md: first code block: '{command}' is not the command of a stage in .ci/run")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
PY
