#!/bin/sh
# Drives the simulated token with sg_raw, a real SCSI pass-through client:
# the version request and the reads of its response, then a refused read and
# a transport time-out as sg_raw decodes them.
# Usage: sg_raw_test.sh KESTRIX_TOKENSIM
set -eu

channel_read() {  # BYTE_COUNT OUTPUT_FILE
  sg_raw -r "$1" -o "$2" /dev/sg0 28 00 FF FF 00 00 00 \
    "$(printf '%02X' $(($1 >> 8)))" "$(printf '%02X' $(($1 & 255)))" 00
}

# Run by kestrix-tokensim: the client's side.
case "${1-}" in
  version-query)
    work=$2
    printf '\373' >"$work/request"
    sg_raw -s 1 -i "$work/request" /dev/sg0 2A 00 FF FF 00 00 00 00 01 00
    channel_read 4 "$work/header"
    length=$(od -An --endian=little -tu4 "$work/header" | tr -d ' ')
    channel_read $((length + 4)) "$work/response"
    channel_read 4 "$work/header-again"
    exit 0
    ;;
  faults)
    work=$2
    head -c 65536 /dev/zero >"$work/chunk"
    sg_raw -r 4 /dev/sg0 28 00 FF FF 00 00 00 00 04 00 >"$work/refused" 2>&1 || true
    sg_raw /dev/sg0 CA 00 00 00 00 00 00 00 00 00
    sg_raw -s 65536 -i "$work/chunk" /dev/sg0 2A 00 00 00 00 00 00 00 20 00 \
      >"$work/timed-out" 2>&1 || true
    exit 0
    ;;
esac

tokensim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

hex() { od -An -v -tx1 "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

expect_equal() {  # WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

expect_line() {  # WHAT FILE LINE
  if ! grep -qxF "$3" "$2"; then
    printf 'FAIL %s: no line "%s" in\n' "$1" "$3"
    cat "$2"
    failures=$((failures + 1))
  fi
}

"$tokensim" --firmware-version A1B2C3D4 --types TFXY --report "$work/report" -- \
  sh "$0" version-query "$work"
expect_equal "response header" "$(hex "$work/header")" "0c 00 00 00"
expect_equal "whole response" "$(hex "$work/response")" \
  "0c 00 00 00 53 56 45 52 d4 c3 b2 a1 54 46 58 59"
expect_equal "header read again" "$(hex "$work/header-again")" "0c 00 00 00"
expect_equal "commands the token saw" "$(grep '^command ' "$work/report")" "command version-request
command read-response 4
command read-response 16
command read-response 4"

"$tokensim" --timeout-chunk 0 --report "$work/report" -- sh "$0" faults "$work"
expect_line "read before any request" "$work/refused" "SCSI Status: Check Condition "
expect_line "its sense" "$work/refused" "Fixed format, current; Sense key: Illegal Request"
expect_line "time-out" "$work/timed-out" ">>> transport error: Host_status=0x03 [DID_TIME_OUT]"
expect_line "time-out status" "$work/timed-out" "SCSI Status: Good "

[ "$failures" -eq 0 ]
