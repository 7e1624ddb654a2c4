#!/usr/bin/env bash
# Runs the end-to-end benchmarks by hand (never in CI): decode, prefill, server and install, each
# on the full-size synthetic model with its same-run baseline, decode and prefill next to the peer
# (llama.cpp on a model of the same shape), and prints one table. Takes 15 to 30 minutes and most
# of a 24 GB machine: run it when nothing else heavy runs.
#
#   scripts/bench.sh [decode] [prefill] [server] [install] [memlimit]   (default: the first four)
#
# memlimit: the case the streamed experts exist for, a machine that cannot hold the whole model.
# A helper process (scripts/lock-memory.py) locks all but MORVA_BENCH_MEMORY_GB of the available
# memory, then a short decode of ours and one of the peer run in what is left; the helper is always
# ended at the end (also when a run fails or the script is stopped). Printed: tok/s, peak resident
# memory and whether each ran at all.
#
# What it needs, as variables [defaults]:
#   MORVA_BUILD_DIR         build folder with the programs (scripts/setup.sh) [build]
#   MORVA_BENCH_MODEL       full-size synthetic model, written by `build/write_synthetic_model DIR`
#                           (about 14 GB; its receipt is bound to DIR) [/work/scratch/morva-synthetic-26b]
#   MORVA_PEER_DIR          the peer's folder with its npm packages installed
#                           (cp -r ../shared/peer /tmp/peer && cd /tmp/peer && npm ci) [/tmp/peer]
#   MORVA_PEER_MODEL        the peer's model of the same shape, written by the peer's write_model.py
#                           [/work/scratch/peer-model.gguf]
#   MORVA_BENCH_INSTALL_DIR scratch folder of the install benchmark: the source checkpoint (written
#                           once) and the installed copy, about 28 GB [/work/scratch/install-bench]
#   MORVA_BENCH_INSTALL_LAYERS  layers of that checkpoint (fewer for a quick look) [30]
#   MORVA_BENCH_THREADS     threads of the decode and prefill comparisons [8]
#   MORVA_BENCH_ROUNDS      rounds of each figure (best and median) [3]
#   MORVA_BENCH_LOGS        where each benchmark's whole output goes [<build folder>/bench-logs/<time>]
#   MORVA_BENCH_MEMORY_GB   memory left to the memory-limited runs, in GB [10]
#   MORVA_BENCH_PEER_TIMEOUT  seconds the peer may take in the memory-limited run [900]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${MORVA_BUILD_DIR:-build}
model=${MORVA_BENCH_MODEL:-/work/scratch/morva-synthetic-26b}
peer_dir=${MORVA_PEER_DIR:-/tmp/peer}
peer_model=${MORVA_PEER_MODEL:-/work/scratch/peer-model.gguf}
install_dir=${MORVA_BENCH_INSTALL_DIR:-/work/scratch/install-bench}
install_layers=${MORVA_BENCH_INSTALL_LAYERS:-30}
threads=${MORVA_BENCH_THREADS:-8}
rounds=${MORVA_BENCH_ROUNDS:-3}
logs=${MORVA_BENCH_LOGS:-$build/bench-logs/$(date -u +%Y%m%dT%H%M%SZ)}
memory_gb=${MORVA_BENCH_MEMORY_GB:-10}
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
    missing+=("the synthetic model $model (MORVA_BENCH_MODEL; write it with $build/write_synthetic_model $model)")
fi
if wants decode || wants prefill || wants memlimit; then
  [ -f "$peer_dir/bench.mjs" ] && [ -d "$peer_dir/node_modules/node-llama-cpp" ] ||
    missing+=("the peer in $peer_dir (MORVA_PEER_DIR; cp -r ../shared/peer $peer_dir && cd $peer_dir && npm ci)")
  [ -f "$peer_model" ] ||
    missing+=("the peer's model $peer_model (MORVA_PEER_MODEL; see ../shared/peer/README.md)")
fi
wants decode && need_program bench_Decode
wants memlimit && need_program bench_Decode
wants prefill && need_program bench_Prefill
wants server && need_program MorvaEngineServer && need_program bench_Decode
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
  # The helper holds its memory until it is ended: by the trap on any exit of this script, or by
  # the kernel when the script dies without running the trap (the helper asks for that).
  locker=""
  release_memory() {
    if [ -n "$locker" ]; then
      kill "$locker" 2> /dev/null || true
      wait "$locker" 2> /dev/null || true
      locker=""
    fi
  }
  trap release_memory EXIT
  trap 'release_memory; exit 130' INT TERM
  python3 scripts/lock-memory.py "$memory_gb" > "$logs/memlimit-lock.log" 2>&1 &
  locker=$!
  for _ in $(seq 600); do
    grep -q "^locked" "$logs/memlimit-lock.log" && break
    kill -0 "$locker" 2> /dev/null || break
    sleep 1
  done
  cat "$logs/memlimit-lock.log"
  if ! grep -q "^locked" "$logs/memlimit-lock.log"; then
    echo "bench: the memory helper did not lock its memory" >&2
    exit 1
  fi
  echo "== memlimit-ours: $build/bench_Decode, ${memory_gb} GB left"
  set +e
  "$build/bench_Decode" "$model" --threads "$threads" --tokens 16 --rounds 2 --probe off 2>&1 |
    tee "$logs/memlimit-ours.log"
  echo "exit ${PIPESTATUS[0]}" >> "$logs/memlimit-ours.log"
  echo "== memlimit-peer: node bench.mjs, ${memory_gb} GB left, at most ${peer_timeout} s"
  (cd "$peer_dir" && timeout "$peer_timeout" /usr/bin/time -f "peak resident memory %M KiB, exit %x" \
    node bench.mjs "$peer_model" --threads "$threads" --prompt 0 --gen 16 --reps 2) 2>&1 |
    tee "$logs/memlimit-peer.log"
  echo "exit ${PIPESTATUS[0]}" >> "$logs/memlimit-peer.log"
  set -e
  release_memory
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# One table from the logs.
python3 - "$logs" "$threads" << 'EOF'
import os, re, sys

logs, threads = sys.argv[1], sys.argv[2]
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

if (log := text("memlimit-ours")) is not None:
    locked = re.search(r"locked ([\d.]+) GB of ([\d.]+) GB available, ([\d.]+) GB left",
                       text("memlimit-lock") or "")
    where = f"{locked[3]} GB left" if locked else "memory-limited"
    plog = text("memlimit-peer") or ""
    ours = re.search(rf"ours\s+threads {threads}: best ([\d.]+) median ([\d.]+)", log)
    rss = re.search(r"ours\s+peak resident memory (\d+) MiB", log)
    peer = re.search(r'"median_step_tps":\s*([\d.]+)', plog)
    prss = re.search(r"peak resident memory (\d+) KiB", plog)

    def failed(text):
        codes = re.findall(r"^exit (\d+)", text, re.M)
        return f"did not run to the end (exit {codes[-1] if codes else '?'})"

    rows.append(("memlimit", f"decode, {where}, tok/s", f"{ours[1]} / {ours[2]}" if ours else failed(log), "-",
                 peer[1] if peer else failed(plog), ratio(float(ours[2]), float(peer[1])) if ours and peer else "-"))
    rows.append(("memlimit", "peak RSS, MiB", rss[1] if rss else "-", "-", str(int(prss[1]) // 1024) if prss else "-",
                 "-"))

header = ("benchmark", "figure", "ours best / median", "same-run baseline", "peer", "ours/peer")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
print()
for r in [header] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
if not rows:
    print("(no figures found in the logs)")
EOF
