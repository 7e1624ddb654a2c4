#!/usr/bin/env bash
# MorvaEngineServer's wire format as curl sees it, over the scripted fake backend: a JSON answer, an
# event stream framed as "data:" lines ending in [DONE], an error envelope with its status, large
# bodies sent after "Expect: 100-continue", and a server started with --exit-with-parent that ends
# when the process that launched it ends.
# Usage: curl.test.sh <path of MorvaEngineServerFake>
set -uo pipefail
server=$1
command -v curl > /dev/null || { echo "curl is not installed; skipping"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A sanitized build runs several times slower: its waits stretch by this (set by CMakeLists.txt).
slowdown=${MORVA_TEST_SLOWDOWN:-1}

# A port the system has just handed out as free, so that test programs running in parallel do
# not meet (the client tests start at once, with neighbouring process ids).
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits (bounded) for the readiness line in the file $1.
await_ready() {
  for _ in $(seq $((100 * slowdown))); do
    grep -q "ready at" "$1" 2> /dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts the server and waits for its readiness line; sets $base.
start() {
  local free
  free=$(port)
  "$server" --model unused --port "$free" --model-id gemma "$@" > "$work/ready" 2> "$work/stderr" &
  pids+=($!)
  await_ready "$work/ready"
  base=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/ready") || fail "no readiness line: $(cat "$work/stderr")"
}

start
chat() { curl -sS --max-time $((10 * slowdown)) "$base/v1/chat/completions" -H 'Content-Type: application/json' "$@"; }

body=$(chat -d '{"model":"gemma","messages":[{"role":"user","content":"hello"}]}') || fail "JSON request"
python3 - "$body" << 'PY' || fail "JSON answer: $body"
import json, sys
answer = json.loads(sys.argv[1])
assert answer["object"] == "chat.completion", answer
assert answer["choices"][0]["message"] == {"role": "assistant", "content": "Hello world"}, answer
assert answer["choices"][0]["finish_reason"] == "stop", answer
assert answer["usage"]["total_tokens"] == answer["usage"]["prompt_tokens"] + answer["usage"]["completion_tokens"]
PY

# -N: no buffering, so the events arrive as the server writes them.
chat -N -D "$work/headers" -d '{"model":"gemma","stream":true,"messages":[{"role":"user","content":"hello"}]}' \
  > "$work/stream" || fail "streamed request"
grep -qi '^content-type: text/event-stream' "$work/headers" || fail "stream content type: $(cat "$work/headers")"
python3 - "$work/stream" << 'PY' || fail "event stream: $(cat "$work/stream")"
import json, sys
text = open(sys.argv[1]).read()
events = [block for block in text.split("\n\n") if block.strip()]
assert all(block.startswith("data: ") for block in events), events
assert events[-1] == "data: [DONE]", events[-1]
chunks = [json.loads(block[6:]) for block in events[:-1]]
assert all(c["object"] == "chat.completion.chunk" for c in chunks)
assert "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c["choices"]) == "Hello world"
assert chunks[-1]["choices"][0]["finish_reason"] == "stop"
PY

status=$(chat -o "$work/error" -w '%{http_code}' -d '{"model":"other","messages":[{"role":"user","content":"hello"}]}')
[ "$status" = 404 ] || fail "unknown model gave status $status"
python3 - "$work/error" << 'PY' || fail "error envelope: $(cat "$work/error")"
import json, sys
error = json.load(open(sys.argv[1]))["error"]
assert error["type"] == "invalid_request_error" and error["code"] == "model_not_found" and error["param"] == "model", error
PY

# curl asks "Expect: 100-continue" for a large body (the size depends on its version, so the header
# is named here) and waits for leave to send it, here three times as long as --max-time allows: the
# server's "100 Continue" must come at once. A declared body over the 1 MiB limit gets its 413 at
# once instead, and curl never sends it.
xs() { head -c "$1" /dev/zero | tr '\0' x; }
printf '{"model":"gemma","messages":[{"role":"user","content":"%s"}]}' "$(xs 2000)" > "$work/large"
status=$(chat --expect100-timeout $((30 * slowdown)) -H 'Expect: 100-continue' -v -o "$work/large-answer" \
  -w '%{http_code}' --data-binary @"$work/large" 2> "$work/large-trace") ||
  fail "a body sent after 100 Continue: $(cat "$work/large-trace")"
[ "$status" = 200 ] || fail "a body sent after 100 Continue gave status $status"
grep -q '^< HTTP/1.1 100 Continue' "$work/large-trace" || fail "no 100 Continue: $(cat "$work/large-trace")"
{
  printf '{"model":"gemma","pad":"'
  xs 1048576
  printf '"}'
} > "$work/huge"
status=$(chat --expect100-timeout $((30 * slowdown)) -H 'Expect: 100-continue' -o "$work/huge-answer" \
  -w '%{http_code}' --data-binary @"$work/huge") || fail "a declared body over the limit"
[ "$status" = 413 ] || fail "a declared body over the limit gave status $status"
[ "$(cat "$work/huge-answer")" = '{"error":{"code":"request_too_large","message":"request body is too large","type":"invalid_request_error"}}' ] ||
  fail "413 envelope: $(cat "$work/huge-answer")"

# A launcher that starts the server and dies once it is ready (so that the server has seen its
# parent): the server must follow it.
free=$(port)
(
  "$server" --model unused --port "$free" --model-id gemma --exit-with-parent > "$work/child-ready" 2>&1 &
  echo $! > "$work/child"
  await_ready "$work/child-ready"
) &
wait $!
child=$(cat "$work/child")
pids+=("$child")
grep -q "ready at" "$work/child-ready" || fail "--exit-with-parent: no readiness line: $(cat "$work/child-ready")"
# The server looks at its parent every 5 seconds.
for _ in $(seq $((240 * slowdown))); do
  kill -0 "$child" 2> /dev/null || break
  sleep 0.05
done
kill -0 "$child" 2> /dev/null && fail "--exit-with-parent: the server outlived its launcher"
echo "curl wire tests passed"
