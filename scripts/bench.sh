#!/usr/bin/env bash
# Runs the end-to-end benchmarks by hand (never in CI): decode, prefill, server and install, each
# on the full-size synthetic model with its same-run baseline, decode and prefill next to the peer
# (llama.cpp on a model of the same shape), and prints one table. Takes 15 to 30 minutes and most
# of a 24 GB machine: run it when nothing else heavy runs.
#
#   scripts/bench.sh [decode] [prefill] [server] [install] [memlimit]   (default: the first four)
#
# memlimit: the case the streamed experts exist for, a machine that cannot hold the whole model.
# For each limit a helper process (scripts/lock-memory.py) locks all but that much of the available
# memory, then a short decode of ours (with the plain pread of its missed blocks as the same-run
# baseline) and one of the peer run in what is left. Both benchmarked processes are made the
# out-of-memory killer's first choice, so the kernel ends them, not the helper, when the limit is
# too small; after each run the helper must still be alive and hold what it locked, or the run is
# printed INVALID with the reason. Before each run the helper locks again if other work has moved
# the memory available by more than a tenth of the limit, so both runs start with the same memory
# left. A run the kernel ended is printed as "did not run (killed by the kernel at N MiB)". The
# helper is always ended at the end (also when a run fails or the script is stopped). Printed per
# limit: tok/s best and median, the plain-read baseline, peak resident memory, our device time per
# token by part, and whether each ran and was valid; each run's whole output is in its log.
#
# What it needs, as variables [defaults]:
#   MORVA_BUILD_DIR         build folder with the programs (scripts/setup.sh) [build]
#   MORVA_BENCH_MODEL       full-size synthetic model, written by `<build folder>/write_synthetic_model
#                           DIR` (about 14 GB; its receipt is bound to DIR)
#                           [<build folder>/bench/morva-synthetic-26b]
#   MORVA_PEER_DIR          the peer's folder with its npm packages installed
#                           (cp -r ../shared/peer DIR && cd DIR && npm ci) [<build folder>/bench/peer]
#   MORVA_PEER_MODEL        the peer's model of the same shape, written by the peer's write_model.py
#                           (see ../shared/peer/README.md) [<build folder>/bench/peer-model.gguf]
#   MORVA_BENCH_INSTALL_DIR scratch folder of the install benchmark: the source checkpoint (written
#                           once) and the installed copy, about 28 GB [<build folder>/bench/install-bench]
#   MORVA_BENCH_INSTALL_LAYERS  layers of that checkpoint (fewer for a quick look) [30]
#   MORVA_BENCH_THREADS     threads of the decode and prefill comparisons [8]
#   MORVA_BENCH_ROUNDS      rounds of each figure (best and median) [3]
#   MORVA_BENCH_LOGS        where each benchmark's whole output goes [<build folder>/bench-logs/<time>]
#   MORVA_BENCH_MEMORY_GB   memory left to the memory-limited runs, in GB, one limit or several ["10 6"]
#   MORVA_BENCH_PEER_TIMEOUT  seconds the peer may take in the memory-limited run [900]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${MORVA_BUILD_DIR:-build}
# Absolute, as the model's receipt is bound to its path and the peer runs in its own folder.
model=$(realpath -m "${MORVA_BENCH_MODEL:-$build/bench/morva-synthetic-26b}")
peer_dir=$(realpath -m "${MORVA_PEER_DIR:-$build/bench/peer}")
peer_model=$(realpath -m "${MORVA_PEER_MODEL:-$build/bench/peer-model.gguf}")
install_dir=$(realpath -m "${MORVA_BENCH_INSTALL_DIR:-$build/bench/install-bench}")
shared=$(realpath -m ../shared) # the peer's folder and the tokenizer its model is written with
install_layers=${MORVA_BENCH_INSTALL_LAYERS:-30}
threads=${MORVA_BENCH_THREADS:-8}
rounds=${MORVA_BENCH_ROUNDS:-3}
logs=${MORVA_BENCH_LOGS:-$build/bench-logs/$(date -u +%Y%m%dT%H%M%SZ)}
read -ra memory_limits <<< "${MORVA_BENCH_MEMORY_GB:-10 6}"
peer_timeout=${MORVA_BENCH_PEER_TIMEOUT:-900}

case " $* " in *" -h "* | *" --help "*)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
  ;;
esac
parts=("$@")
((${#parts[@]})) || parts=(decode prefill server install)
for part in "${parts[@]}"; do
  case $part in decode | prefill | server | install | memlimit) ;; *)
    echo "bench: unknown benchmark '$part' (decode, prefill, server, install, memlimit)" >&2
    exit 2
    ;;
  esac
done
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

# Everything missing is listed at once, before anything runs.
missing=()
need_program() { [ -x "$build/$1" ] || missing+=("$build/$1 (build it: scripts/setup.sh)"); }
if wants decode || wants prefill || wants server || wants memlimit; then
  [ -f "$model/verified-install.json" ] ||
    missing+=("the synthetic model $model (MORVA_BENCH_MODEL; write it, about 14 GB, with:
      $build/write_synthetic_model $model)")
fi
if wants decode || wants prefill || wants memlimit; then
  [ -f "$peer_dir/bench.mjs" ] && [ -d "$peer_dir/node_modules/node-llama-cpp" ] ||
    missing+=("the peer in $peer_dir (MORVA_PEER_DIR; set it up with:
      mkdir -p $(dirname "$peer_dir") && cp -r $shared/peer $peer_dir && (cd $peer_dir && npm ci))")
  [ -f "$peer_model" ] ||
    missing+=("the peer's model $peer_model (MORVA_PEER_MODEL; write it, about 14 GB, with the peer's script
      (see $shared/peer/README.md): /usr/bin/python3 $peer_dir/write_model.py $peer_model \\
        --tokenizer $shared/fixtures/gemma-tokenizer/tokenizer.json)")
fi
if wants memlimit; then
  for gb in "${memory_limits[@]}"; do
    [[ $gb =~ ^[0-9]+([.][0-9]+)?$ ]] || missing+=("a number of GB in MORVA_BENCH_MEMORY_GB (not '$gb')")
  done
  [ -x /usr/bin/time ] || missing+=("/usr/bin/time (apt-get install time)")
fi
if wants decode || wants server || wants memlimit; then need_program bench_Decode; fi
wants prefill && need_program bench_Prefill
wants server && need_program MorvaEngineServer
wants install && need_program bench_RemoteInstall
if wants install; then
  mkdir -p "$install_dir" 2> /dev/null || missing+=("a writable MORVA_BENCH_INSTALL_DIR ($install_dir)")
fi
for tool in node python3; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "bench: missing:" >&2
  printf '  - %s\n' "${missing[@]}" >&2
  exit 1
fi

mkdir -p "$logs"
echo "logs in $logs; load average $(cut -d' ' -f1-3 /proc/loadavg) (check nothing else heavy runs)"
run() { # name, command...: the whole output to the log and the screen
  local name=$1
  shift
  echo "== $name: $*"
  if ! "$@" 2>&1 | tee "$logs/$name.log"; then
    echo "bench: $name failed (its output is in $logs/$name.log)" >&2
    exit 1
  fi
}

if wants decode; then
  run decode "$build/bench_Decode" "$model" --threads "$threads" --tokens 64 --rounds "$rounds" --all-hit on \
    --peer-dir "$peer_dir" --peer-model "$peer_model"
fi
if wants prefill; then
  run prefill "$build/bench_Prefill" "$model" --threads "$threads" --prompts 128,512,2048 --rounds "$rounds" \
    --cycles 2 --peer-dir "$peer_dir" --peer-model "$peer_model"
fi
if wants server; then
  run server python3 Benchmarks/bench_Server.py --model "$model" --build "$build" --rounds "$rounds"
fi
if wants install; then
  run install "$build/bench_RemoteInstall" --source "$install_dir/source" \
    --output "$install_dir/output/model.vexlor" --layers "$install_layers" --rounds "$rounds"
fi
if wants memlimit; then
  # The helper holds its memory until it is ended: by release_memory, by the trap on any exit of
  # this script, or by the kernel when the script dies without running the trap (the helper asks
  # for that). It prints the bytes it locked and whether the kernel let it lock them (VmLck) or it
  # only touched them (VmRSS); either must still be held after each run.
  locker="" locked_kib=0 held_field=VmLck lock_log=""
  release_memory() {
    if [ -n "$locker" ]; then
      kill "$locker" 2> /dev/null || true
      wait "$locker" 2> /dev/null || true
      locker=""
    fi
  }
  trap release_memory EXIT
  trap 'release_memory; exit 130' INT TERM
  available_gb() { awk '$1 == "MemAvailable:" { printf "%.1f", $2 * 1024 / 1e9 }' /proc/meminfo; }
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' /proc/vmstat; }
  lock_memory() { # GB to leave: a new helper locks all but that much of what is available now
    release_memory
    python3 scripts/lock-memory.py "$1" >> "$lock_log" 2>&1 &
    locker=$!
    local lines
    lines=$(wc -l < "$lock_log")
    for _ in $(seq 600); do
      tail -n +"$((lines + 1))" "$lock_log" | grep -q "^locked" && break
      kill -0 "$locker" 2> /dev/null || break
      sleep 1
    done
    local report
    report=$(tail -n +"$((lines + 1))" "$lock_log")
    echo "$report"
    if ! grep -q "^locked" <<< "$report"; then
      echo "bench: the memory helper did not lock its memory" >&2
      exit 1
    fi
    locked_kib=$(($(sed -n 's/^locked .*(\([0-9]*\) bytes).*/\1/p' <<< "$report") / 1024))
    held_field=VmLck
    grep -q "^mlock refused" <<< "$report" && held_field=VmRSS
    return 0
  }
  # Sets `broken` to why the helper no longer holds what it locked; empty when it does.
  check_helper() {
    broken=""
    local state held
    state=$(awk '$1 == "State:" { print $2 }' "/proc/$locker/status" 2> /dev/null || true)
    if [ -z "$locker" ] || [ -z "$state" ] || [ "$state" = Z ]; then
      local code=0
      if [ -n "$locker" ]; then
        wait "$locker" 2> /dev/null || code=$?
      fi
      locker=""
      broken="the memory helper was ended during the run (exit $code)"
      if ((code == 137)); then
        broken="the memory helper was killed by SIGKILL during the run"
      fi
      return 0
    fi
    held=$(awk -v key="$held_field:" '$1 == key { print $2 }' "/proc/$locker/status" 2> /dev/null || true)
    held_note="the memory helper holds $((${held:-0} / 1024)) MiB ($held_field) of the $((locked_kib / 1024)) MiB it locked"
    ((${held:-0} >= locked_kib)) ||
      broken="the memory helper held $((${held:-0} / 1024)) MiB ($held_field), not the $((locked_kib / 1024)) MiB it locked"
  }
  # The limit's memory is what is available beside the helper; it has moved when other work
  # started or ended since the helper locked.
  off_limit() { # GB: prints how far the memory available is from the limit when off by a tenth
    awk -v gb="$1" -v have="$(available_gb)" 'BEGIN {
      if (have < gb * 0.9 || have > gb * 1.1) printf "%s GB available at the start, not %s GB", have, gb
    }'
  }
  # Tells in the log's last line how the run went: "run: valid", "run: INVALID (why)" or "run: did
  # not run (...)". The command is made the out-of-memory killer's first choice (the score is
  # inherited through the exec) and measured by /usr/bin/time (peak resident memory, also of a
  # process the kernel ended); a timeout of 0 is none.
  memlimit_run() { # log name, GB, timeout in seconds, command...
    local name=$1 gb=$2 limit_s=$3
    shift 3
    local log="$logs/$name.log"
    check_helper
    if [ -n "$broken" ] || [ -n "$(off_limit "$gb")" ]; then
      lock_memory "$gb"
    fi
    local off kills started code
    off=$(off_limit "$gb")
    kills=$(oom_kills)
    started=$(date +%s)
    echo "== $name: $*, $gb GB left ($(available_gb) GB available); output in $log"
    set +e
    /usr/bin/time -f "peak resident memory %M KiB" sh -c 'echo 1000 > /proc/self/oom_score_adj && exec "$@"' \
      sh timeout --foreground "$limit_s" "$@" > "$log" 2>&1
    code=$?
    set -e
    kills=$(($(oom_kills) - kills))
    check_helper
    [ -n "$broken" ] || echo "$held_note" >> "$log"
    local peak verdict
    peak=$(sed -n 's/^peak resident memory \([0-9]*\) KiB$/\1/p' "$log" | tail -1)
    peak="$((${peak:-0} / 1024)) MiB"
    if [ -n "$broken" ]; then
      verdict="INVALID ($broken)"
    elif [ -n "$off" ]; then
      verdict="INVALID ($off)"
    elif ((code == 0)); then
      verdict="valid"
    elif ((code == 137 && kills > 0)); then
      verdict="did not run (killed by the kernel at $peak)"
    elif ((code == 137)); then
      verdict="did not run (killed at $peak)"
    elif ((code == 124)); then
      verdict="did not run to the end (stopped after $(($(date +%s) - started)) s)"
    else
      verdict="did not run to the end (exit $code)"
    fi
    echo "run: $verdict" | tee -a "$log"
  }
  for gb in "${memory_limits[@]}"; do
    lock_log="$logs/memlimit-$gb-lock.log"
    : > "$lock_log"
    lock_memory "$gb"
    memlimit_run "memlimit-$gb-ours" "$gb" 0 "$build/bench_Decode" "$model" --threads "$threads" \
      --tokens 16 --rounds "$rounds" --probe off
    memlimit_run "memlimit-$gb-peer" "$gb" "$peer_timeout" node "$peer_dir/bench.mjs" "$peer_model" \
      --threads "$threads" --prompt 0 --gen 16 --reps 2
    release_memory
  done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# One table from the logs.
python3 - "$logs" "$threads" "${memory_limits[*]}" << 'EOF'
import os, re, sys

logs, threads, limits = sys.argv[1], sys.argv[2], sys.argv[3].split()
rows = []

def text(name):
    path = os.path.join(logs, name + ".log")
    return open(path).read() if os.path.exists(path) else None

def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"

if (log := text("decode")) is not None:
    ours = re.search(rf"ours\s+threads {threads}: best ([\d.]+) median ([\d.]+)", log)
    probe = re.search(r"read probe: ([\d.]+) GB/s", log)
    peer = re.search(rf"peer\s+threads {threads}: median step ([\d.]+)", log)
    rows.append(("decode", f"{threads} threads, tok/s",
                 f"{ours[1]} / {ours[2]}" if ours else "-",
                 f"read probe {probe[1]} GB/s" if probe else "-",
                 peer[1] if peer else "-",
                 ratio(float(ours[2]), float(peer[1])) if ours and peer else "-"))

if (log := text("decode")) is not None:
    serial = re.search(r"serial order best ([\d.]+) median ([\d.]+)", log)
    hidden = re.search(r"io hidden under device work (\d+)% \(median; serial order (\d+)%\), "
                       r"reads ([\d.]+) ms/token at ([\d.]+) GB/s", log)
    plain = re.search(r"pread of the same missed blocks .*: ([\d.]+) ms/token at ([\d.]+) GB/s", log)
    allhit = re.search(rf"allhit threads {threads}: best ([\d.]+) median ([\d.]+)", log)
    rss = re.search(r"ours\s+peak resident memory (\d+) MiB", log)
    peer_rss = re.search(r"peer\s+peak resident memory (\d+) MiB", log)
    peer = re.search(rf"peer\s+threads {threads}: median step ([\d.]+)", log)
    if serial:
        rows.append(("decode", "serial order, tok/s", f"{serial[1]} / {serial[2]}", "-", "-", "-"))
    if hidden:
        rows.append(("decode", "io hidden under compute", f"{hidden[1]} % (serial {hidden[2]} %)", "-", "-", "-"))
        rows.append(("decode", "our reads, GB/s", hidden[4], f"plain pread {plain[2]} GB/s" if plain else "-",
                     "-", "-"))
    if allhit:
        rows.append(("decode", "all experts in slots, tok/s", f"{allhit[1]} / {allhit[2]}", "-",
                     peer[1] if peer else "-", ratio(float(allhit[2]), float(peer[1])) if peer else "-"))
    elif re.search(rf"allhit threads {threads}: INVALID", log):
        rows.append(("decode", "all experts in slots, tok/s", "INVALID (every round read)", "-", "-", "-"))
    if rss:
        rows.append(("decode", "peak RSS, MiB", rss[1], "-", peer_rss[1] if peer_rss else "-", "-"))

if (log := text("prefill")) is not None:
    for length in (128, 512, 2048):
        m = re.search(rf"^prompt\s+{length}\s+ours\s+([\d.]+)\s*/\s*([\d.]+)(?:\s+peer\s+([\d.]+)\s*/\s*([\d.]+))?",
                      log, re.M)
        if m:
            rows.append(("prefill", f"{length} tokens, tok/s", f"{m[1]} / {m[2]}", "-", m[4] or "-",
                         ratio(float(m[2]), float(m[4])) if m[4] else "-"))

if (log := text("server")) is not None:
    for label, unit in (("time to first token, 128", "s"), ("time to first token, 2048", "s"),
                        ("decode (HTTP streaming)", "tok/s")):
        m = re.search(rf"^{re.escape(label)}\s+([\d.]+)\s+([\d.]+)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+ %|-)", log, re.M)
        if m:
            rows.append(("server", f"{label.replace('time to first token', 'TTFT')}, {unit}",
                         f"{m[1]} / {m[2]}", f"engine {m[4]} (server adds {m[5]})" if m[4] != "-" else "-",
                         "-", "-"))
    for m in re.finditer(r"^VmRSS after (load|\d+ tokens)\s+([\d.]+) MiB", log, re.M):
        rows.append(("server", f"VmRSS after {m[1]}, MiB", m[2], "-", "-", "-"))

if (log := text("install")) is not None:
    ours = re.search(r"install of ([\d.]+) GB \((\d+) layers\): best ([\d.]+) MB/s, median ([\d.]+) MB/s", log)
    disk = re.search(r"disk sequential write, same run: best ([\d.]+) MB/s, median ([\d.]+) MB/s", log)
    rss = re.search(r"peak RSS ([\d.]+) MiB", log)
    if ours:
        rows.append(("install", f"{ours[1]} GB, {ours[2]} layers, MB/s", f"{ours[3]} / {ours[4]}",
                     f"disk write {disk[2]} MB/s (x{ratio(float(ours[4]), float(disk[2]))})" if disk else "-",
                     "-", "-"))
    if rss:
        rows.append(("install", "peak RSS, MiB", rss[1], "-", "-", "-"))

for gb in limits:
    log, plog = text(f"memlimit-{gb}-ours"), text(f"memlimit-{gb}-peer")
    if log is None:
        continue
    plog = plog or ""

    def verdict(text):
        m = re.findall(r"^run: (.*)$", text, re.M)
        return m[-1] if m else "did not run to the end"

    def peak(text):
        m = re.findall(r"^peak resident memory (\d+) KiB", text, re.M)
        return str(int(m[-1]) // 1024) if m else "-"

    ours_ok, peer_ok = verdict(log) == "valid", verdict(plog) == "valid"
    ours = re.search(rf"ours\s+threads {threads}: best ([\d.]+) median ([\d.]+)", log) if ours_ok else None
    plain = re.search(r"pread of the same missed blocks .*: ([\d.]+) ms/token at ([\d.]+) GB/s", log)
    device = re.search(r"^ours\s+device time per token:\s*(.*)$", log, re.M)
    peer = re.search(r'"best_tps":\s*([\d.]+),\s*"median_tps":\s*([\d.]+).*"median_step_tps":\s*([\d.]+)',
                     plog) if peer_ok else None
    rows.append(("memlimit", f"decode, {gb} GB left, tok/s",
                 f"{ours[1]} / {ours[2]}" if ours else verdict(log),
                 f"plain pread {plain[1]} ms/token at {plain[2]} GB/s" if ours and plain else "-",
                 f"{peer[1]} / {peer[2]} (median step {peer[3]})" if peer else verdict(plog),
                 ratio(float(ours[2]), float(peer[3])) if ours and peer else "-"))
    rows.append(("memlimit", f"{gb} GB left: peak RSS, MiB", peak(log) if ours_ok else "-", "-",
                 peak(plog) if peer_ok else "-", "-"))
    if ours and device:
        rows.append(("memlimit", f"{gb} GB left: device ms/token", device[1].strip(), "-", "-", "-"))
    rows.append(("memlimit", f"{gb} GB left: run", verdict(log), "-", verdict(plog), "-"))

header = ("benchmark", "figure", "ours best / median", "same-run baseline", "peer", "ours/peer")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
print()
for r in [header] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
if not rows:
    print("(no figures found in the logs)")
EOF
