#!/bin/sh
# The tool's own behaviour: exit status, output channels, report, saved image
# and options. The token's answers are covered by the unit tests and sg_raw_test.sh.
# Usage: tokensim_tool_test.sh KESTRIX_TOKENSIM
set -eu

# Run by kestrix-tokensim: a download of two chunks, the first written twice
# when the token fails it once.
if [ "${1-}" = download ]; then
  work=$2
  node=/dev/$(ls /sys/class/scsi_generic)
  sg_raw "$node" CA 00 00 00 00 00 00 00 00 00
  sg_raw -s 65536 -i "$work/first" "$node" 2A 00 00 00 00 00 00 00 20 00 || {
    sg_raw "$node" CA 00 00 00 00 00 00 00 00 00
    sg_raw -s 65536 -i "$work/first" "$node" 2A 00 00 00 00 00 00 00 20 00
  }
  sg_raw -s 65536 -i "$work/second" "$node" 2A 00 00 00 00 20 00 00 20 00
  sg_raw "$node" CB 00 00 00 00 00 00 00 00 00
  exit 0
fi

tokensim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect_equal() {  # WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

status_of() { "$@" >/dev/null 2>&1 && echo 0 || echo $?; }

# The command's exit status and standard output pass through untouched.
expect_equal "exit status" "$(status_of "$tokensim" -- sh -c 'exit 3')" 3
expect_equal "killed by a signal" "$(status_of "$tokensim" -- sh -c 'kill -9 $$')" 137
expect_equal "command not found" "$(status_of "$tokensim" -- /nonexistent/command)" 127
expect_equal "standard output" "$("$tokensim" -- echo hello 2>/dev/null)" hello

# Without --report the report goes to standard error.
empty_sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
expect_equal "report on standard error" "$("$tokensim" -- true 2>&1 >/dev/null)" "token sg0
version 12345678 types AB CD
image 0 bytes sha256 $empty_sha256
finished no"
"$tokensim" --no-token --report "$work/report" -- sh -c '! test -e /sys/class/scsi_generic'
expect_equal "no token" "$(cat "$work/report")" "no token"

# The report and the saved image of a download.
head -c 65536 /dev/urandom >"$work/first"
head -c 65536 /dev/urandom >"$work/second"
cat "$work/first" "$work/second" >"$work/image"
image_sha256=$(sha256sum "$work/image" | cut -d ' ' -f 1)
"$tokensim" --firmware-version abcd --no-types --fail-chunk 0:1 --report "$work/report" \
  --save-image "$work/saved" -- sh "$0" download "$work" >/dev/null 2>&1
expect_equal "download report" "$(cat "$work/report")" "token sg0
version 0000ABCD types none
command enter-update
command chunk 0 @0: failed
command enter-update
command chunk 0 @0
command chunk 1 @32
command finish
image 131072 bytes sha256 $image_sha256
finished yes"
cmp "$work/image" "$work/saved" || failures=$((failures + 1))

# Wrong use ends with 125 before anything runs.
for arguments in "--tokens x -- true" "--fail-chunk 1: -- true" "--firmware-version 123456789 -- true" \
  "--types ABC -- true" "--unknown -- true" "--tokens 2" "--fail-read 1:x -- true" \
  "--enter-update-fails=x -- true" "--fail-with hiccup -- true"; do
  # shellcheck disable=SC2086
  expect_equal "$arguments" "$(status_of "$tokensim" $arguments)" 125
done

"$tokensim" --help >"$work/help"
for option in firmware-version types no-types no-token tokens others-before others-after \
  version-fails fail-read bad-record-length short-reads fail-chunk enter-update-fails finish-fails \
  timeout-chunk vanish-after-chunk fail-with report save-image SIGKILL; do
  grep -q -- "$option" "$work/help" || { echo "FAIL --help does not mention $option"; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ]
