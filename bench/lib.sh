# shellcheck shell=bash
# Sourced by the benchmarks: the one way they time a command and print a ratio.
# Needs BIN, the directory of the built programs (measure among them).

# bench_time INPUT OUTPUT COMMAND...: runs COMMAND with standard input from
# INPUT and standard output to OUTPUT (standard error dropped) under measure;
# sets WALL and CPU (seconds, CPU being user + system of the command and all
# it waited for), KIB (its peak resident memory) and STATUS. Fails when the
# command can't be measured or ends with a status other than 0.
# shellcheck disable=SC2034  # read by the scripts that source this
bench_time() {
  WALL='' CPU='' KIB='' STATUS=''
  read -r WALL CPU KIB STATUS < <("$BIN/measure" "$@")
  [ "$STATUS" = 0 ]
}

# bench_time_runs N COMMAND...: as bench_time, for N runs of COMMAND in a row
# with no input or output: for programs that end within a few milliseconds.
bench_time_runs() {
  local n=$1
  shift
  # shellcheck disable=SC2016  # expanded by the inner shell
  bench_time /dev/null /dev/null bash -c \
    'n=$1; shift; for ((k = 0; k < n; k++)); do "$@" || exit 1; done' runs "$n" "$@"
}

# bench_least A B: the smaller of two times; an empty A counts as none.
bench_least() {
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'
}

# bench_ratio NAME TIME PEER PEER_TIME [GOAL]: one line with the ratio of the
# two times, the form in which every benchmark states its result.
bench_ratio() {
  awk -v n="$1" -v t="$2" -v p="$3" -v q="$4" -v g="${5:-}" 'BEGIN {
    printf "ratio %s/%s: %.2f", n, p, (q > 0 ? t / q : 0)
    if (g != "") printf " (goal %s)", g
    printf "\n" }'
}
