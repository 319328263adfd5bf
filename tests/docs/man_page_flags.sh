#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a manual page documents exactly the flags that an executable's
# --help lists, and every TAVRIK_* variable that the help texts name:
#   man_page_flags.sh EXECUTABLE PAGE
# A flag is documented by an option heading in the page's OPTIONS section:
# the line after ".TP", such as '.BI \-\-name " value"' or '.B \-\-name'.
set -euo pipefail
exe=$1
page=$2

if ! usage=$("$exe" --help 2>&1 >/dev/null); then
  echo "$exe --help failed:"
  echo "$usage"
  exit 1
fi
help_flags=$(sed -n 's/^  -\([a-z0-9-]*\).*/\1/p' <<<"$usage" | sort -u)
if [ -z "$help_flags" ]; then
  echo "$exe --help lists no flags:"
  echo "$usage"
  exit 1
fi
page_flags=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -n '/^\.TP/{n;p}' |
  sed -n 's/^\.B[IR]* \\-\\-\([a-z0-9\\-]*\).*/\1/p' | sed 's/\\-/-/g' | grep -vx help | sort -u || true)

status=0
for flag in $(comm -23 <(echo "$help_flags") <(echo "$page_flags")); do
  echo "$page: --$flag is in '$exe --help' but has no heading under OPTIONS"
  status=1
done
for flag in $(comm -13 <(echo "$help_flags") <(echo "$page_flags")); do
  echo "$page: --$flag has a heading under OPTIONS but is not in '$exe --help'"
  status=1
done
page_text=$(sed 's/\\-/-/g' "$page")
for variable in $(grep -o 'TAVRIK_[A-Z_]*' <<<"$usage" | sort -u); do
  if ! grep -q "$variable" <<<"$page_text"; then
    echo "$page: $variable is named in '$exe --help' but not in the page"
    status=1
  fi
done
exit $status
