// The official OpenAI client (pinned in package-lock.json) against MorvaEngineServer over the
// scripted fake backend: a plain answer, a stream with usage, tool calls assembled from streamed
// deltas, and an error envelope read into the client's error type. Given a model directory, the
// same against a real model session (MorvaEngineServerTiny on the tiny model), where the checks
// that need the fake's scripted text become checks of shape and consistency.
// Usage: node client.test.mjs <path of MorvaEngineServerFake>
//        node client.test.mjs <path of MorvaEngineServerTiny> <tiny model directory>

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";

let OpenAI;
try {
  ({ default: OpenAI } = await import("openai"));
} catch {
  console.log("the openai client is not installed in Tests/ClientTests (scripts/setup.sh runs npm ci); skipping");
  process.exit(77);
}

const serverPath = process.argv[2];
const modelDirectory = process.argv[3];
const real = modelDirectory !== undefined;
// A port the system has just handed out as free, so that test programs running in parallel do not
// meet (the client tests start at once, with neighbouring process ids).
const port = await new Promise((resolve, reject) => {
  const probe = createServer().once("error", reject);
  probe.listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
const server = spawn(serverPath, ["--model", modelDirectory ?? "unused", "--port", String(port), "--model-id", "gemma"], {
  stdio: ["ignore", "pipe", "inherit"],
});
const ready = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", resolve);
  server.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
});
const baseURL = ready.match(/ready at (http:\/\/127\.0\.0\.1:\d+)/)[1] + "/v1";
// A sanitized build runs several times slower: its requests may take this much longer.
const slowdown = Number(process.env.MORVA_TEST_SLOWDOWN ?? 1);
const client = new OpenAI({ baseURL, apiKey: "unused", maxRetries: 0, timeout: 10000 * slowdown });
const user = (content) => [{ role: "user", content }];

try {
  const answer = await client.chat.completions.create({ model: "gemma", messages: user("hello"), max_tokens: 12, temperature: 0 });
  assert.match(answer.id, /^chatcmpl-[0-9a-f]{32}$/);
  if (real) {
    assert.equal(typeof answer.choices[0].message.content, "string");
    assert.ok(["stop", "length"].includes(answer.choices[0].finish_reason));
    assert.equal(answer.usage.total_tokens, answer.usage.prompt_tokens + answer.usage.completion_tokens);
    assert.equal(answer.usage.prompt_tokens_details.cached_tokens, 0);
  } else {
    assert.equal(answer.choices[0].message.content, "Hello world");
    assert.equal(answer.choices[0].finish_reason, "stop");
    assert.deepEqual(answer.usage, { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5, prompt_tokens_details: { cached_tokens: 1 } });
  }

  const stream = await client.chat.completions.create({
    model: "gemma", messages: user("hello"), max_tokens: 12, temperature: 0, stream: true, stream_options: { include_usage: true },
  });
  let text = "", finish = null, usage = null, roles = 0;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      if (choice.delta.role === "assistant") roles++;
      text += choice.delta.content ?? "";
      finish = choice.finish_reason ?? finish;
    }
  }
  assert.equal(roles, 1);
  if (real) {
    // The same greedy request again, streamed: the same text and counts.
    assert.equal(text, answer.choices[0].message.content);
    assert.equal(finish, answer.choices[0].finish_reason);
    assert.deepEqual(usage, answer.usage);
  } else {
    assert.equal(text, "Hello world");
    assert.equal(finish, "stop");
    assert.equal(usage.total_tokens, 5);
  }

  const echo = { type: "function", function: { name: "echo", parameters: { type: "object", properties: { text: { type: "string" } } } } };
  const calls = [];
  let toolFinish = null;
  const toolStream = await client.chat.completions.create({
    model: "gemma", messages: user("long-tool"), max_tokens: 12, temperature: 0, stream: true, tools: [echo],
  });
  let toolFailure = null;
  try {
    for await (const chunk of toolStream) {
      toolFinish = chunk.choices[0]?.finish_reason ?? toolFinish;
      for (const delta of chunk.choices[0]?.delta?.tool_calls ?? []) {
        calls[delta.index] ??= { id: "", name: "", arguments: "" };
        if (delta.id) calls[delta.index].id = delta.id;
        if (delta.function?.name) calls[delta.index].name = delta.function.name;
        calls[delta.index].arguments += delta.function?.arguments ?? "";
      }
    }
  } catch (error) {
    // Random weights may open a second call inside the first or otherwise break the call syntax;
    // the server then ends the stream with its generation failure instead of passing the call on.
    if (!real || !(error instanceof OpenAI.APIError) || error.code !== "internal_error") throw error;
    toolFailure = error;
  }
  if (real) {
    // Whatever the model says, every call it passes on is complete, and the stream ends with a
    // reason or with the server's refusal of a malformed call.
    assert.ok(toolFailure !== null || ["stop", "length", "tool_calls"].includes(toolFinish));
    for (const call of calls) {
      assert.equal(call.name, "echo");
      assert.equal(typeof JSON.parse(call.arguments), "object");
    }
  } else {
    assert.equal(calls.length, 1);
    assert.equal(calls[0].name, "echo");
    assert.equal(JSON.parse(calls[0].arguments).text, "x".repeat(2489));

    // The helper that assembles streamed tool calls reads the same deltas.
    const runner = client.chat.completions.stream({ model: "gemma", messages: user("two-tools") });
    const final = await runner.finalChatCompletion();
    assert.deepEqual(final.choices[0].message.tool_calls.map((c) => c.function.name), ["get_weather", "get_time"]);
  }

  await assert.rejects(client.chat.completions.create({ model: "other", messages: user("hello") }), (error) => {
    assert.ok(error instanceof OpenAI.NotFoundError);
    assert.equal(error.status, 404);
    assert.equal(error.code, "model_not_found");
    assert.equal(error.param, "model");
    assert.equal(error.type, "invalid_request_error");
    return true;
  });
  await assert.rejects(client.chat.completions.create({ model: "gemma", messages: user("hi"), n: 2 }), (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError);
    assert.equal(error.code, "unsupported_value");
    return true;
  });
  console.log("client tests passed");
} finally {
  server.kill("SIGTERM");
}
const code = await new Promise((resolve) => server.once("exit", resolve));
assert.equal(code, 0);
