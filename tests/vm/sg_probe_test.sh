#!/bin/sh
# kestrix-sg-probe against the simulated token must print what the kernel
# handed back in the virtual machine (sg_probe_answers, checked there by the
# kernel-answers scenario of tests/vm/run).
# Usage: sg_probe_test.sh KESTRIX_TOKENSIM KESTRIX_SG_PROBE
set -eu
here=$(dirname "$0")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
# shellcheck disable=SC2046  # the options are words
"$1" $(cat "$here/sg_probe_token_options") -- "$2" /dev/sg0 >"$output" 2>/dev/null
diff "$here/sg_probe_answers" "$output"
