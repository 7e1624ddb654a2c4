#!/usr/bin/env bash
# The main job, one command on a fresh clone: sets up and builds (scripts/setup.sh), writes a demo
# model directory once (the real Gemma 4 26B-A4B shapes with random weights, the routed experts
# left as file holes: about 1.4 GB of disk; a Gemma-4-style tokenizer folder), starts
# MorvaEngineServer on it, sends one chat request with curl, prints the answer and stops the server.
#
#   scripts/demo.sh [--skip-setup] [prompt]
#
# Variables (defaults in brackets):
#   MORVA_BUILD_DIR     build folder [build]
#   MORVA_DEMO_MODEL    demo model directory [<build folder>/demo-model]; rewritten when it is
#                       incomplete or was moved (its install receipt is bound to its path), never
#                       when it was not written by this script
#   MORVA_DEMO_PORT     loopback port [a free one]
#   MORVA_DEMO_TOKENS   most tokens to generate [32]
#   MORVA_SERVER        the server program [<build folder>/MorvaEngineServer]
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "demo: $*" >&2
  exit 1
}

run_setup=1
if [ "${1:-}" = "--skip-setup" ]; then
  run_setup=0
  shift
fi
[ $# -le 1 ] || fail "usage: scripts/demo.sh [--skip-setup] [prompt]"
prompt=${1:-Write one sentence about the sea.}

build_dir=${MORVA_BUILD_DIR:-build}
max_tokens=${MORVA_DEMO_TOKENS:-32}
server=${MORVA_SERVER:-$build_dir/MorvaEngineServer}
case $max_tokens in '' | *[!0-9]*) fail "MORVA_DEMO_TOKENS must be a positive whole number" ;; esac

if ((run_setup)); then
  echo "== Setting up and building (scripts/setup.sh)"
  scripts/setup.sh
fi
for tool in curl python3 node; do
  command -v "$tool" > /dev/null || fail "$tool is not installed"
done
for program in "$server" "$build_dir/write_synthetic_model"; do
  [ -x "$program" ] || fail "$program is missing: run scripts/setup.sh first (or drop --skip-setup)"
done

# The model's receipt names its absolute path, so the path is made absolute before anything.
model=$(realpath -m "${MORVA_DEMO_MODEL:-$build_dir/demo-model}")
# The stamp beside the model (the directory holds only what an install holds) names the path the
# model was finished at; while it is being written the stamp says so. Only a directory with a stamp
# was written here, so only such a directory is ever removed.
stamp="$model.complete"
if [ -d "$model" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$model" ]; then
  echo "== Reusing the demo model at $model"
else
  if [ -e "$model" ]; then
    [ -f "$stamp" ] || fail "$model exists but is no demo model written here: remove it or set MORVA_DEMO_MODEL"
    rm -rf "$model"
  fi
  echo "== Writing the demo model at $model (random weights, real shapes; takes seconds)"
  mkdir -p "$(dirname "$model")"
  echo "writing" > "$stamp"
  "$build_dir/write_synthetic_model" "$model" --sparse-experts
fi
# The tokenizer folder is cheap to write: always from the current template and package.
node scripts/demo-tokenizer/write-tokenizer-folder.mjs "$model/tokenizer"
echo "$model" > "$stamp"

port=${MORVA_DEMO_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
log=$(mktemp "${TMPDIR:-/tmp}/morva-demo-server.XXXXXX")
server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
    kill -TERM "$server_pid" 2> /dev/null || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2> /dev/null || break
      sleep 0.2
    done
    kill -KILL "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -f "$log"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

echo "== Starting $server on 127.0.0.1:$port"
"$server" --model "$model" --port "$port" --integrity trusted-receipt --exit-with-parent > "$log" 2>&1 &
server_pid=$!
for _ in $(seq 600); do
  grep -q "^MorvaEngineServer ready at" "$log" && break
  if ! kill -0 "$server_pid" 2> /dev/null; then
    cat "$log" >&2
    fail "the server exited before it was ready (its output is above)"
  fi
  sleep 0.5
done
grep -q "^MorvaEngineServer ready at" "$log" || {
  cat "$log" >&2
  fail "the server was not ready after 300 seconds"
}
grep "^MorvaEngineServer ready at" "$log"

request=$(python3 -c 'import json, sys; print(json.dumps({"model": "gemma-4-26b-a4b-it", "max_tokens": int(sys.argv[2]),
  "messages": [{"role": "user", "content": sys.argv[1]}]}))' "$prompt" "$max_tokens")
echo "== Asking: $prompt"
response=$(curl -sS --max-time 600 -H "Content-Type: application/json" -d "$request" \
  -w '\n%{http_code}' "http://127.0.0.1:$port/v1/chat/completions") || fail "the request failed"
status=${response##*$'\n'}
body=${response%$'\n'*}
[ "$status" = 200 ] || fail "the server answered HTTP $status: $body"
python3 -c '
import json, sys
answer = json.loads(sys.argv[1])
choice = answer["choices"][0]
usage = answer.get("usage", {})
print("== Answer (the weights are random, so the text is meaningless):")
print(choice["message"].get("content") or "")
print("== finish_reason=%s prompt_tokens=%s completion_tokens=%s" % (
    choice.get("finish_reason"), usage.get("prompt_tokens"), usage.get("completion_tokens")))
' "$body"
echo "== Stopping the server"
