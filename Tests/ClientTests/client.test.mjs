// The official OpenAI client (pinned in package-lock.json) against MorvaEngineServer over the
// scripted fake backend: a plain answer, a stream with usage, tool calls assembled from streamed
// deltas, and an error envelope read into the client's error type.
// Usage: node client.test.mjs <path of MorvaEngineServerFake>

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

let OpenAI;
try {
  ({ default: OpenAI } = await import("openai"));
} catch {
  console.log("the openai client is not installed in Tests/ClientTests (scripts/setup.sh runs npm ci); skipping");
  process.exit(77);
}

const serverPath = process.argv[2];
const server = spawn(serverPath, ["--model", "unused", "--port", String(20000 + (process.pid % 20000)), "--model-id", "gemma"], {
  stdio: ["ignore", "pipe", "inherit"],
});
const ready = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", resolve);
  server.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
});
const baseURL = ready.match(/ready at (http:\/\/127\.0\.0\.1:\d+)/)[1] + "/v1";
const client = new OpenAI({ baseURL, apiKey: "unused", maxRetries: 0, timeout: 10000 });
const user = (content) => [{ role: "user", content }];

try {
  const answer = await client.chat.completions.create({ model: "gemma", messages: user("hello") });
  assert.match(answer.id, /^chatcmpl-[0-9a-f]{32}$/);
  assert.equal(answer.choices[0].message.content, "Hello world");
  assert.equal(answer.choices[0].finish_reason, "stop");
  assert.deepEqual(answer.usage, { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5, prompt_tokens_details: { cached_tokens: 1 } });

  const stream = await client.chat.completions.create({
    model: "gemma", messages: user("hello"), stream: true, stream_options: { include_usage: true },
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
  assert.equal(text, "Hello world");
  assert.equal(roles, 1);
  assert.equal(finish, "stop");
  assert.equal(usage.total_tokens, 5);

  const calls = [];
  const toolStream = await client.chat.completions.create({
    model: "gemma", messages: user("long-tool"), stream: true,
    tools: [{ type: "function", function: { name: "echo", parameters: { type: "object", properties: { text: { type: "string" } } } } }],
  });
  for await (const chunk of toolStream)
    for (const delta of chunk.choices[0]?.delta?.tool_calls ?? []) {
      calls[delta.index] ??= { id: "", name: "", arguments: "" };
      if (delta.id) calls[delta.index].id = delta.id;
      if (delta.function?.name) calls[delta.index].name = delta.function.name;
      calls[delta.index].arguments += delta.function?.arguments ?? "";
    }
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, "echo");
  assert.equal(JSON.parse(calls[0].arguments).text, "x".repeat(2489));

  // The helper that assembles streamed tool calls reads the same deltas.
  const runner = client.chat.completions.stream({ model: "gemma", messages: user("two-tools") });
  const final = await runner.finalChatCompletion();
  assert.deepEqual(final.choices[0].message.tool_calls.map((c) => c.function.name), ["get_weather", "get_time"]);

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
