#!/usr/bin/env bash
# Runs package_bench with repetitions and prints the median CPU time of each
# function beside its baseline's, and their ratio (below 1: the function is faster).
#
#   bench/function_ratios.sh [BUILD_DIR] [REPETITIONS]      (defaults: build-bench, 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
repetitions=${2:-9}

"$build/bench/package_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '
    # name,iterations,real_time,cpu_time,time_unit,...
    $1 ~ /_median"$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      cpu[name] = $4; unit[name] = $5
    }
    END {
      printf "%-36s %12s   %-34s %12s   %s\n", "function", "median CPU", "baseline", "median CPU", "ratio"
      split("updater executable32MiB firstByteRun4MiB", inputs, " ")
      for (i = 1; i <= 3; i++) line("findPackageOffset/" inputs[i], "memmemTwice/" inputs[i])
      split("random compressible", data, " ")
      for (i = 1; i <= 2; i++) line("readArchiveEntry/" data[i], "plainMinizipRead/" data[i])
    }
    function line(subject, baseline) {
      printf "%-36s %9.1f %-2s   %-34s %9.1f %-2s   %.2f\n", subject, cpu[subject], unit[subject],
             baseline, cpu[baseline], unit[baseline], cpu[subject] / cpu[baseline]
    }'
