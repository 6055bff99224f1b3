#!/usr/bin/env bash
# Fails (exit 1) when a ctest JUnit results file lists a test that did not run
# (skipped, for example a GoogleTest case that called GTEST_SKIP, or disabled),
# naming each with its reason. Used by scripts/test.sh: a skip means something
# the suite needs was missing, and the run must not pass as if it had been
# tested. ctest itself counts a skipped test as passed.
#   scripts/check-skips.sh RESULTS.xml
set -euo pipefail

if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: check-skips.sh RESULTS.xml" >&2
  exit 2
fi

# ctest writes one <testcase ...> start tag per line, with status="notrun" or
# status="disabled" for a test that did not run; GoogleTest's reason is the
# line after "<file>:<line>: Skipped" in its output.
report="$(awk '
  /<testcase / {
    inside = 0
    if ($0 ~ /status="(notrun|disabled)"/) {
      name = $0
      sub(/.*<testcase name="/, "", name)
      sub(/".*/, "", name)
      inside = 1
      reason = ""
      next_is_reason = 0
    }
    next
  }
  inside && next_is_reason { reason = $0; next_is_reason = 0; next }
  inside && /: Skipped$/ { next_is_reason = 1; next }
  inside && /<\/testcase>/ {
    if (reason == "") reason = "did not run"
    printf "  %s: %s\n", name, reason
    inside = 0
  }
' "$1")"

if [ -n "$report" ]; then
  count="$(printf '%s\n' "$report" | wc -l)"
  echo "check-skips: $count test(s) did not run, which fails the run:" >&2
  printf '%s\n' "$report" >&2
  exit 1
fi
