#!/usr/bin/env python3
"""MorvaEngineServer end to end over HTTP on a full-size synthetic model, next to the engine's own
figures measured in the same run. Run by hand, never in CI (several minutes, about 15 GB of memory):

    Benchmarks/bench_Server.py [--model DIR] [--build DIR] [--threads N] [--rounds R]
                               [--decode-tokens N] [--rss-tokens N] [--prompts 128,2048]
                               [--tokenizer DIR]

Figures, each over --rounds rounds (best and median):
- time to first token for 128- and 2,048-token prompts of random words: a streamed request with
  max_tokens 1, from sending it to the first event after the role event, next to bench_Prefill's
  time for a prompt of random ids of the same length;
- decode tokens/s through HTTP streaming (completion tokens after the first over the time between
  the first and the last token event), next to bench_Decode at the same thread count;
- the server's resident memory (VmRSS) after the load and after --rss-tokens more tokens.

The model is one written by write_synthetic_model (its receipt bound to its path; the server loads
it with --integrity trusted-receipt). Its tokenizer folder holds no tokenizer, so the server gets
the demo tokenizer folder (written from scripts/demo-tokenizer) through MORVA_ENGINE_TOKENIZER_DIR.
The prompt cache is off, so every request prefills its whole prompt. --threads N runs the server
and the engine benchmarks on the first N processors (taskset); the default is every processor.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    sys.exit(f"bench_Server: {message}")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default="/work/scratch/morva-synthetic-26b",
                        help="full-size synthetic model directory (default %(default)s)")
    parser.add_argument("--build", default=os.path.join(REPOSITORY, "build"), help="build folder")
    parser.add_argument("--threads", type=int, help="processors for the server and the engine benchmarks")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--decode-tokens", type=int, default=128)
    parser.add_argument("--rss-tokens", type=int, default=1000, help="tokens generated before the second VmRSS")
    parser.add_argument("--prompts", default="128,2048", help="prompt lengths of the first-token times")
    parser.add_argument("--tokenizer", help="tokenizer folder (default: the demo's, written to a temporary folder)")
    options = parser.parse_args()
    options.prompts_text = options.prompts
    options.prompts = [int(length) for length in options.prompts.split(",")]
    return options


def pinned(command, threads):
    return command if threads is None else ["taskset", "-c", f"0-{threads - 1}"] + command


def run_engine_benchmark(command):
    """Runs one engine benchmark, echoing its output, and returns the output."""
    print("$ " + " ".join(command), flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in result.stdout.splitlines():
        print("  " + line)
    if result.returncode != 0:
        fail(f"{command[0]} exited with status {result.returncode}")
    return result.stdout


def warm(model):
    """Reads every model file once, so the server finds them in the page cache as the engine
    benchmarks do."""
    for root, _, files in os.walk(model):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(1 << 24):
                    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024  # MiB
    return figures


class Server:
    def __init__(self, program, model, tokenizer, threads):
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        environment = dict(os.environ, MORVA_ENGINE_TOKENIZER_DIR=tokenizer)
        command = pinned([program, "--model", model, "--port", str(self.port), "--integrity", "trusted-receipt",
                          "--prompt-cache-mode", "off", "--exit-with-parent"], threads)
        start = time.monotonic()
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=environment)
        while not self.output().count("MorvaEngineServer ready at"):
            if self.process.poll() is not None:
                fail("the server exited before it was ready:\n" + self.output())
            if time.monotonic() - start > 600:
                fail("the server was not ready after 600 s:\n" + self.output())
            time.sleep(0.1)
        self.load_seconds = time.monotonic() - start

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def stream(self, content, max_tokens):
        """One streamed chat request; returns the send time, the arrival time of every token event
        (an event after the role event that carries text, a tool call or the finish), and usage."""
        body = json.dumps({"model": "gemma-4-26b-a4b-it", "stream": True, "max_tokens": max_tokens,
                           "stream_options": {"include_usage": True},
                           "messages": [{"role": "user", "content": content}]})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        sent = time.monotonic()
        connection.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        if response.status != 200:
            fail(f"HTTP {response.status}: {response.read()[:500]!r}")
        arrivals, usage = [], None
        for raw in response:
            line = raw.decode().strip()
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            event = json.loads(line[6:])
            if "error" in event:
                fail(f"the stream failed: {event['error']}")
            if event.get("usage"):
                usage = event["usage"]
            for choice in event.get("choices", []):
                delta = choice.get("delta", {})
                if delta.get("content") or delta.get("tool_calls") or choice.get("finish_reason"):
                    arrivals.append(time.monotonic())
        connection.close()
        if usage is None:
            fail("the stream carried no usage")
        return sent, arrivals, usage


def prompt_maker(server, tokenizer):
    """Makes user messages whose whole prompt is a given number of tokens, of random words of the
    vocabulary: a mixture-of-experts model routes a repeated word to the same experts at every
    position, which would make the prompt far cheaper than the engine benchmark's random ids. Each
    length is corrected against the server's own count until it is exact."""
    with open(os.path.join(tokenizer, "tokenizer.json"), encoding="utf-8") as f:
        vocabulary = json.load(f)["model"]["vocab"]
    words = sorted(piece[1:] for piece in vocabulary if re.fullmatch("\u2581[a-z]{3,10}", piece))
    rng = random.Random(1)
    text = [rng.choice(words) for _ in range(8192)]
    _, _, usage = server.stream(" ".join(text[:8]), 1)
    markup = usage["prompt_tokens"] - 8

    def prompt_of(tokens):
        count = tokens - markup
        for _ in range(6):
            content = " ".join(text[:count])
            _, _, usage = server.stream(content, 1)  # also the untimed warm-up of this length
            if usage["prompt_tokens"] == tokens:
                return content
            count += tokens - usage["prompt_tokens"]
        fail(f"could not make a prompt of exactly {tokens} tokens")

    return prompt_of


def best_median(values):
    return max(values), statistics.median(values)


def main():
    options = parse_arguments()
    build = os.path.abspath(options.build)
    model = os.path.abspath(options.model)
    server_program = os.path.join(build, "MorvaEngineServer")
    bench_decode = os.path.join(build, "bench_Decode")
    bench_prefill = os.path.join(build, "bench_Prefill")
    for path, what in ((server_program, "the server"), (bench_decode, "bench_Decode")):
        if not os.access(path, os.X_OK):
            fail(f"{path} ({what}) is missing: build the project first (scripts/setup.sh)")
    if not os.path.isfile(os.path.join(model, "verified-install.json")):
        fail(f"{model} is not a synthetic model with a receipt: write one with "
             f"{build}/write_synthetic_model {model}")
    if options.threads is not None and not shutil.which("taskset"):
        fail("--threads needs taskset (util-linux)")
    threads = options.threads or len(os.sched_getaffinity(0))

    with tempfile.TemporaryDirectory() as scratch:
        tokenizer = options.tokenizer
        if tokenizer is None and os.path.isfile(os.path.join(model, "tokenizer", "tokenizer.json")):
            tokenizer = os.path.join(model, "tokenizer")
        if tokenizer is None:
            tokenizer = os.path.join(scratch, "tokenizer")
            script = os.path.join(REPOSITORY, "scripts", "demo-tokenizer", "write-tokenizer-folder.mjs")
            if subprocess.run(["node", script, tokenizer], stdout=subprocess.DEVNULL).returncode != 0:
                fail("could not write the demo tokenizer folder (node and scripts/setup.sh's npm install)")
        print(f"load average before: {os.getloadavg()[0]:.2f}", flush=True)

        # The engine alone, same machine, same run.
        engine = {}
        output = run_engine_benchmark(pinned([bench_decode, model, "--threads", str(threads), "--tokens",
                                              str(options.decode_tokens), "--rounds", str(options.rounds)],
                                             options.threads))
        match = re.search(rf"ours\s+threads {threads}: best ([\d.]+) median ([\d.]+) tok/s", output)
        if match:
            engine["decode"] = (float(match[1]), float(match[2]))
        if os.access(bench_prefill, os.X_OK):
            output = run_engine_benchmark(pinned([bench_prefill, model, "--threads", str(threads), "--prompts",
                                                  options.prompts_text, "--rounds", str(options.rounds), "--cycles",
                                                  "1"], options.threads))
            for length in options.prompts:
                # tokens/s, best / median, as prefill seconds of that prompt
                match = re.search(rf"^prompt\s+{length}\s+ours\s+([\d.]+)\s*/\s*([\d.]+)", output, re.M)
                if match:
                    engine[f"prefill {length}"] = (length / float(match[1]), length / float(match[2]))
        else:
            print(f"{bench_prefill} is not built: no engine prefill figures")

        warm(model)
        server = Server(server_program, model, tokenizer, options.threads)
        try:
            after_load = vm_figures(server.process.pid)
            print(f"server loaded in {server.load_seconds:.2f} s; VmRSS {after_load['VmRSS']:.0f} MiB", flush=True)

            figures = {}
            prompt_of = prompt_maker(server, tokenizer)
            for length in options.prompts:
                content = prompt_of(length)
                times = []
                for _ in range(options.rounds):
                    sent, arrivals, _ = server.stream(content, 1)
                    times.append(arrivals[0] - sent)
                    print(f"server ttft {length}: {times[-1]:.3f} s", flush=True)
                figures[f"ttft {length}"] = (min(times), statistics.median(times))

            rates = []
            for _ in range(options.rounds):
                _, arrivals, usage = server.stream("Tell me a long story.", options.decode_tokens)
                tokens = usage["completion_tokens"]
                if tokens < 2 or arrivals[-1] <= arrivals[0]:
                    fail(f"a decode round produced {tokens} tokens")
                rates.append((tokens - 1) / (arrivals[-1] - arrivals[0]))
                print(f"server decode: {rates[-1]:.2f} tok/s ({tokens} tokens)", flush=True)
            figures["decode"] = best_median(rates)

            generated = 0
            while generated < options.rss_tokens:
                _, _, usage = server.stream("Tell me a long story.", options.rss_tokens - generated)
                generated += usage["completion_tokens"]
            after_tokens = vm_figures(server.process.pid)
        finally:
            server.stop()
        print(f"load average after: {os.getloadavg()[0]:.2f}")

    def row(name, ours, engine_figure, unit, lower_is_better):
        best, median = ours
        line = f"{name:<26} {best:>9.3f} {median:>9.3f} {unit:<6}"
        if engine_figure:
            ratio = median / engine_figure[1]
            overhead = (ratio - 1) if lower_is_better else (1 / ratio - 1)
            line += f" {engine_figure[0]:>9.3f} {engine_figure[1]:>9.3f}   {100 * overhead:+6.1f} %"
        else:
            line += f" {'-':>9} {'-':>9}   {'-':>8}"
        print(line)

    print()
    print(f"MorvaEngineServer on {model}, {threads} threads, {options.rounds} rounds")
    print(f"{'figure':<26} {'best':>9} {'median':>9} {'unit':<6} {'engine':>9} {'median':>9}   {'server adds':>8}")
    for length in options.prompts:
        row(f"time to first token, {length}", figures[f"ttft {length}"], engine.get(f"prefill {length}"), "s", True)
    row("decode (HTTP streaming)", figures["decode"], engine.get("decode"), "tok/s", False)
    print(f"{'VmRSS after load':<26} {after_load['VmRSS']:>9.0f} MiB")
    print(f"{'VmRSS after ' + str(generated) + ' tokens':<26} {after_tokens['VmRSS']:>9.0f} MiB "
          f"(peak {after_tokens['VmHWM']:.0f} MiB)")


if __name__ == "__main__":
    main()
