#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the hardware-mode page stays true to tavrik-tsm-sim:
#   - every flag of its --help is named in the page;
#   - every flag a field table names in its Flag column (| field | default |
#     `--flag` |) is in --help;
#   - where --help shows a flag's default ((default "text")), the Default
#     column of the flag's row holds that text.
# Then plants a changed default and a missing flag in a copy of the page and
# checks that both are reported.
#   hardware_mode_page.sh TAVRIK_TSM_SIM PAGE
set -euo pipefail
sim=$1
page=$2

if ! usage=$("$sim" --help 2>&1 >/dev/null); then
  echo "$sim --help failed:"
  echo "$usage"
  exit 1
fi

# Prints one line per fault of page $1; exits 1 if any.
check() {
  HELP="$usage" python3 - "$1" <<'PY'
import os, re, sys

page = sys.argv[1]
help_text = os.environ["HELP"]
defaults = {}  # flag to the default --help shows, None when it shows none
flag = None
for line in help_text.splitlines():
    match = re.match(r"^  -([a-z0-9-]+)", line)
    if match:
        flag = match.group(1)
        defaults[flag] = None
    elif flag:
        quoted = re.search(r'\(default "([^"]*)"\)$', line)
        if quoted:
            defaults[flag] = quoted.group(1)

with open(page, encoding="utf-8") as f:
    lines = f.read().splitlines()
text = "\n".join(lines)
faults = []
for flag in sorted(defaults):
    if not re.search(r"--" + re.escape(flag) + r"(?![a-z0-9-])", text):
        faults.append(f"{page}: --{flag} is in 'tavrik-tsm-sim --help' but not in the page")
for number, line in enumerate(lines, 1):
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")] if line.startswith("|") else []
    if len(cells) != 3:
        continue
    named = re.match(r"^`--([a-z0-9-]+)`", cells[2])
    if not named:
        continue
    flag = named.group(1)
    if flag not in defaults:
        faults.append(f"{page}:{number}: lists --{flag}, which 'tavrik-tsm-sim --help' does not have")
    elif defaults[flag] is not None and defaults[flag] not in cells[1]:
        faults.append(f"{page}:{number}: the default of --{flag} is \"{defaults[flag]}\" by --help, "
                      f"not \"{cells[1]}\"")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
PY
}

status=0
check "$page" || status=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/| `0x602e7` |/| `0x602e6` |/' "$page" > "$work/changed-default.md"
grep -v -- '`--tdx-pce-id`' "$page" > "$work/missing-flag.md"
for planted in changed-default:"the default of --tdx-xfam" missing-flag:"--tdx-pce-id is in"; do
  name=${planted%%:*} want=${planted#*:}
  if out=$(check "$work/$name.md"); then
    echo "planted fault $name: not reported"
    status=1
  elif ! grep -qF -- "$want" <<<"$out"; then
    echo "planted fault $name: reported as: $out"
    status=1
  fi
done
exit "$status"
