#!/usr/bin/python3
"""Writes prompt_goldens.json: chat conversations as the engine hands them to its prompt renderers,
and Python Jinja2's rendering (sandboxed, trim_blocks and lstrip_blocks on, loop controls) of the
Gemma 4 chat template for each, with the maps and extra variables the tool-template path passes.
For text-only conversations the hand-built turn markup must give the same text.

    /usr/bin/python3 generate_prompt_goldens.py > prompt_goldens.json

The chat template is read from the shared fixtures folder beside the repository."""

import json
import sys

from jinja_oracle import environment, gemma4_chat_template


def message_map(message):
    out = {"role": message["role"], "content": message.get("content")}
    if message.get("toolCalls"):
        out["tool_calls"] = [
            {"id": c["id"], "type": "function", "function": {"name": c["name"], "arguments": c["arguments"]}}
            for c in message["toolCalls"]
        ]
    if "toolCallID" in message:
        out["tool_call_id"] = message["toolCallID"]
    if "name" in message:
        out["name"] = message["name"]
    return out


def tool_map(tool):
    return {
        "type": "function",
        "function": {"name": tool["name"], "description": tool["description"], "parameters": tool["parameters"]},
    }


WEATHER = {
    "name": "get_weather",
    "description": "Get weather",
    "parameters": {
        "type": "object",
        "properties": {"city": {"type": "string", "description": "City"}, "days": {"type": "integer"}},
        "required": ["city"],
    },
}

SEARCH = {
    "name": "search",
    "description": "Search the web",
    "parameters": {
        "type": "object",
        "properties": {
            "query": {"type": "string"},
            "filters": {
                "type": "object",
                "properties": {"site": {"type": "string"}, "recent": {"type": "boolean"}},
            },
        },
        "required": ["query"],
    },
}

# Text-only conversations: the hand-built markup and the template agree on these.
TEXT = [
    ("system then user", [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "  Hi \n"}]),
    ("multi-turn", [
        {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": "Hi there!"},
        {"role": "user", "content": "\tHow are you?\n\n"},
    ]),
    ("unicode spaces trimmed", [{"role": "user", "content": "\u3000Bonjour \u00e0 tous\u00a0\u2028"}]),
    ("content that trims to nothing", [{"role": "user", "content": " \n "}]),
    ("system only", [{"role": "system", "content": "Rules."}]),
]

# Conversations for the template path.
TOOLS = [
    ("tools offered", [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Weather in Paris?"}],
     [WEATHER]),
    ("no tools but a developer message", [
        {"role": "developer", "content": "  Answer in French. "},
        {"role": "user", "content": "Hello"},
    ], []),
    ("tool call and tool result", [
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "toolCalls": [{"id": "call_1", "name": "get_weather", "arguments": {"city": "Paris", "days": 3}}]},
        {"role": "tool", "content": "{\"temp\": 21}", "toolCallID": "call_1", "name": "get_weather"},
    ], [WEATHER]),
    ("two calls with nested arguments", [
        {"role": "system", "content": "Use tools."},
        {"role": "user", "content": "Find news and weather"},
        {"role": "assistant", "content": "Looking.", "toolCalls": [
            {"id": "a", "name": "search", "arguments": {"query": "news \"today\"", "filters": {"site": "x.org", "recent": True}}},
            {"id": "b", "name": "get_weather", "arguments": {"city": "Z\u00fcrich"}},
        ]},
        {"role": "tool", "content": "headlines", "toolCallID": "a"},
        {"role": "tool", "content": "cold", "toolCallID": "b"},
        {"role": "assistant", "content": "Done: cold."},
        {"role": "user", "content": "Thanks"},
    ], [SEARCH, WEATHER]),
]


def main():
    chat_template = environment().from_string(gemma4_chat_template())

    def rendered(messages, tools):
        return chat_template.render(**{
            "messages": [message_map(m) for m in messages],
            "tools": [tool_map(t) for t in tools],
            "add_generation_prompt": True,
            "bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>",
            "enable_thinking": False,
        })

    out = {"text": [], "tools": []}
    for name, messages in TEXT:
        out["text"].append({"name": name, "messages": messages, "text": rendered(messages, [])})
    for name, messages, tools in TOOLS:
        out["tools"].append({"name": name, "messages": messages, "tools": tools, "text": rendered(messages, tools)})
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


main()
