#!/usr/bin/env bash
# The test command fails when a test skips: a small GoogleTest project with a
# case that skips for a missing dependency runs under ctest, and
# scripts/check-skips.sh (what scripts/test.sh applies to every run) must fail
# on its results and name the case and its reason; the same project without
# the skip must pass it.
#   tests/skips/check.sh SOURCE_DIR WORK_DIR
set -euo pipefail

source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(skipcheck CXX)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(skipcheck skipcheck.cpp)
target_link_libraries(skipcheck GTest::gtest_main)
gtest_discover_tests(skipcheck)
CMAKE
write_source() {
  cat >"$work/project/skipcheck.cpp" <<CPP
#include <gtest/gtest.h>
TEST(Suite, NeedsAServer) { if ($1) GTEST_SKIP() << "the server program is not installed"; }
TEST(Suite, Runs) { SUCCEED(); }
CPP
}

run() {
  cmake -S "$work/project" -B "$work/build" >/dev/null
  cmake --build "$work/build" >/dev/null
  rm -f "$work/results.xml"
  ctest --test-dir "$work/build" --output-junit "$work/results.xml" >/dev/null
  set +e
  bash "$source_dir/scripts/check-skips.sh" "$work/results.xml" 2>"$work/said.txt"
  checked=$?
  set -e
}

write_source true
run
if [ "$checked" -ne 1 ]; then
  echo "FAIL: a run with a skipped case passed the check (exit $checked)" >&2
  exit 1
fi
if ! grep -q "Suite.NeedsAServer: the server program is not installed" "$work/said.txt"; then
  echo "FAIL: the check does not name the skipped case and its reason:" >&2
  cat "$work/said.txt" >&2
  exit 1
fi
if grep -q "Suite.Runs" "$work/said.txt"; then
  echo "FAIL: the check names a case that ran" >&2
  exit 1
fi

write_source false
run
if [ "$checked" -ne 0 ]; then
  echo "FAIL: a run without a skip failed the check:" >&2
  cat "$work/said.txt" >&2
  exit 1
fi
echo "check-skips: a skipped case fails the run, a full run passes"
