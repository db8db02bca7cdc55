# Sourced by bench/run and bench/relay-load once their options are read:
# the scratch folder, the processes they start (each in a group of its own,
# all ended on exit), notes and the run's meta data. The caller sets `me`,
# the prefix of its messages, and `cases`.

want() { [[ ",$cases," == *",$1,"* ]]; }

tmp=$(mktemp -d)
results=$tmp/results.jsonl
notes=$tmp/notes.txt
: >"$results"
: >"$notes"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# spawn NAME CMD...: starts CMD in the background, output in $tmp/NAME.out/.err;
# its pid in $spawned.
spawn() {
  local name=$1
  shift
  setsid "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null &
  spawned=$!
  pids+=("$spawned")
}

# stop PID: ends a spawned process group and waits for it.
stop() {
  kill -TERM -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local p keep=()
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# wait_for FILE REGEX SECONDS: until a line of FILE matches.
wait_for() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$me: timed out waiting for /$2/ in $(basename "$1")" >&2
  return 1
}

note() { echo "$*" >>"$notes"; echo "$me: $*" >&2; }

# write_meta KEY=VALUE...: the machine, its load and the commit, with the
# run's own settings, into $tmp/meta.txt (load_end is added at the end).
write_meta() {
  {
    echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
    echo "cpus=$(nproc)"
    echo "cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "kernel=$(uname -r)"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '%s\n' "$@"
    echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  } >"$tmp/meta.txt"
}
