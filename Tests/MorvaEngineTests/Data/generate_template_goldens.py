#!/usr/bin/python3
"""Writes template_goldens.json: Python Jinja2's renderings (sandboxed, trim_blocks and
lstrip_blocks on, loop controls) of feature snippets and of the Gemma 4 chat template.

    /usr/bin/python3 generate_template_goldens.py > template_goldens.json

The chat template is read from the shared fixtures folder beside the repository."""

import json
import sys

from jinja_oracle import environment, gemma4_chat_template


def render(source, variables):
    try:
        return {"output": environment().from_string(source).render(**variables)}
    except Exception as error:  # the engine must refuse these too
        return {"error": type(error).__name__ + ": " + str(error)}


SNIPPETS = [
    # whitespace control
    ("trim_blocks", "{% if true %}\nyes\n{% endif %}\nafter", {}),
    ("lstrip_blocks", "line\n    {% if true %}\n    inner\n    {% endif %}\nend", {}),
    ("lstrip_first_line", "   {% if true %}x{% endif %}", {}),
    ("lstrip_not_after_text", "text {% if true %}x{% endif %}", {}),
    ("minus_markers", "a  \n  {%- if true -%}  \n  b  \n  {%- endif -%}  \n  c", {}),
    ("plus_marker", "a\n    {%+ if true %}b{% endif %}", {}),
    ("variable_minus", "x   {{- 1 -}}   y\n{{ 2 }}\n", {}),
    ("comments", "a{# comment #}b\n  {# own line #}\nc{#- tight -#}  d", {}),
    ("trailing_newline_dropped", "text\n", {}),
    ("crlf_newlines", "a\r\nb\r{% if true %}\r\nc{% endif %}", {}),
    ("raw_block", "{% raw %}{{ not evaluated }}{% endraw %}!", {}),
    ("block_plus_end", "{% if true +%}\nkept newline{% endif %}", {}),
    # printing values as Python does
    ("print_values", "{{ none }} {{ true }} {{ 1 }} {{ 1.0 }} {{ 1.5 }} {{ 'a' }} {{ [1, 'b', none, true] }} {{ {'k': 'v', 'n': [1.25]} }}", {}),
    ("print_floats", "{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 0.00001 }} {{ 1 / 3 }} {{ -2.5e-7 }} {{ 2.0 ** 70 }} {{ 3.0 * 2 }}", {}),
    ("print_tuples", "{{ (1, 2) }} {{ (1,) }} {{ () }}", {}),
    ("print_string_repr", "{{ ['it\\'s', 'say \"hi\"', 'both \\' \"', 'tab\\there', 'nl\\n', 'é', '\\x01'] }}", {}),
    ("print_undefined", "[{{ missing }}][{{ missing.attr if false }}]", {}),
    ("print_dict_var", "{{ d }} {{ d.a }} {{ d['b'] }}", {"d": {"a": 1, "b": [True, None]}}),
    # expressions
    ("arithmetic", "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 1 + 2 * 3 - 4 }} {{ -(3) }} {{ 7.5 // 2 }} {{ 7.5 % 2 }}", {}),
    ("concatenation", "{{ 'a' + 'b' }} {{ 'a' ~ 1 ~ none }} {{ [1] + [2, 3] }} {{ 'ab' * 3 }} {{ [0] * 2 }}", {}),
    ("comparisons", "{{ 1 < 2 }} {{ 2 <= 1 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ true == 1 }} {{ [1, 2] == [1, 2] }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 5 }} {{ 'x' != 'y' }}", {}),
    ("membership", "{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 'z' not in 'cat' }} {{ 3 not in [1] }}", {}),
    ("logic", "{{ true and 'x' }} {{ false or 'y' }} {{ not none }} {{ 0 or [] or 'last' }} {{ not 1 == 2 }}", {}),
    ("conditional_expression", "{{ 'yes' if 1 else 'no' }} {{ 'yes' if 0 else 'no' }} [{{ 'only' if false }}]", {}),
    ("subscripts_and_slices", "{{ s[0] }} {{ s[-1] }} {{ s[1:3] }} {{ s[::-1] }} {{ s[::2] }} {{ l[1:] }} {{ l[:-1] }} {{ l[::-2] }} {{ l[5:] }} {{ s[10:] }}", {"s": "héllo", "l": [1, 2, 3, 4]}),
    ("attribute_item_fallback", "{{ d.key }} {{ d['key'] }} {{ d.items() | list | length }} {{ d['items'] }} {{ d.missing is defined }} {{ l.0 }}", {"d": {"key": "v", "items": "shadowed"}, "l": ["first"]}),
    ("string_methods", "{{ ' a b '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'abc'.startswith('ab') }}|{{ 'abc'.endswith(('x', 'c')) }}|{{ 'Hi'.upper() }}|{{ 'Hi'.lower() }}|{{ 'a-b-c'.replace('-', '+') }}|{{ 'hello world'.title() }}|{{ 'hELLO'.capitalize() }}|{{ 'banana'.find('n') }}|{{ 'banana'.count('a') }}|{{ '-'.join(['a', 'b']) }}|{{ ' x '.lstrip() }}|{{ ' x '.rstrip() }}|{{ 'a b c'.split(' ', 1) }}", {}),
    ("dict_methods", "{{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 'dflt') }} {{ d.keys() | list }} {{ d.values() | list }} {% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", {"d": {"b": 2, "a": 1}}),
    ("list_append", "{% set l = [] %}{% set _ = l.append(1) %}{{ l.append(2) }}{{ l }}", {}),
    ("unicode_strings", "{{ s | length }} {{ s | upper }} {{ s[2] }} {{ s.split('é') }}", {"s": "ßéx 東京 😀"}),
    ("string_escapes", "{{ 'a\\nb' }}|{{ \"q\\\"q\" }}|{{ 'u\\u00e9' }}|{{ 'back\\\\slash' }}|{{ 'adjacent' 'strings' }}", {}),
    # statements
    ("if_elif_else", "{% for x in [1, 2, 3] %}{% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %} {% endfor %}", {}),
    ("for_loop_variables", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.previtem }}{{ loop.nextitem }}{{ loop.cycle('o', 'e') }}|{% endfor %}", {}),
    ("for_unpacking", "{% for a, b in [[1, 2], (3, 4)] %}{{ a }}-{{ b }} {% endfor %}{% for k, v in {'x': 1}.items() %}{{ k }}{{ v }}{% endfor %}", {}),
    ("for_else_and_filter", "{% for x in [] %}x{% else %}empty{% endfor %} {% for x in range(10) if x is odd %}{{ x }}{{ ',' if not loop.last }}{% endfor %}", {}),
    ("for_over_dict", "{% for k in d %}{{ k }}{% endfor %}", {"d": {"z": 1, "a": 2, "m": 3}}),
    ("break_continue", "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 5 %}{% break %}{% endif %}{{ x }}{% endfor %}", {}),
    ("loop_scoping", "{% set x = 'outer' %}{% for i in [1] %}{% set x = 'inner' %}{{ x }}{% endfor %} {{ x }}", {}),
    ("if_does_not_scope", "{% if true %}{% set y = 'set in if' %}{% endif %}{{ y }}", {}),
    ("namespace", "{% set ns = namespace(count=0, found=false) %}{% for x in [1, 2, 3] %}{% set ns.count = ns.count + x %}{% if x == 2 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.count }} {{ ns.found }}", {}),
    ("set_tuple_and_block", "{% set a, b = 1, 2 %}{{ a }}{{ b }} {% set block %}captured {{ a }}{% endset %}[{{ block }}]", {}),
    ("macro_defaults_keywords", "{% macro greet(name, greeting='Hello', punct='!') %}{{ greeting }}, {{ name }}{{ punct }}{% endmacro %}{{ greet('Ann') }} {{ greet('Bob', punct='?') }} {{ greet(greeting='Hi', name='Cy') }}", {}),
    ("macro_recursion", "{% macro walk(v) %}{% if v is mapping %}{{ '{' }}{% for k, x in v | dictsort %}{{ k }}:{{ walk(x) }}{{ ',' if not loop.last }}{% endfor %}{{ '}' }}{% elif v is sequence and v is not string %}[{% for x in v %}{{ walk(x) }}{% endfor %}]{% else %}{{ v }}{% endif %}{% endmacro %}{{ walk(data) }}", {"data": {"b": [1, {"c": "d"}], "a": None}}),
    ("macro_missing_argument", "{% macro m(a, b) %}[{{ a }}][{{ b }}][{{ b is defined }}]{% endmacro %}{{ m(1) }}", {}),
    ("macro_output_trimmed", "{% macro m() %}\n  text  \n{% endmacro %}[{{ m() | trim }}]", {}),
    # filters
    ("filter_dictsort", "{{ d | dictsort }} {{ d | dictsort(reverse=true) }} {{ d | dictsort(by='value') }} {{ d | dictsort(true) }}", {"d": {"b": 2, "A": 3, "c": 1}}),
    ("filter_trim_upper_lower", "[{{ '  x y \n' | trim }}] {{ 'MiXeD' | upper }} {{ 'MiXeD' | lower }} {{ 'xxhixx' | trim('x') }}", {}),
    ("filter_default", "{{ missing | default('dflt') }} {{ none | default('dflt') }} {{ '' | default('dflt', true) }} {{ 0 | default(5) }} {{ missing | default([]) }} {{ missing | d('short') }}", {}),
    ("filter_length_count", "{{ [1, 2] | length }} {{ 'héllo' | length }} {{ {'a': 1} | length }} {{ missing | length }} {{ 'abc' | count }}", {}),
    ("filter_map_list_join", "{{ ['a', 'b'] | map('upper') | list }} {{ users | map(attribute='name') | join(', ') }} {{ [1, 2, 3] | join }} {{ 'abc' | list }} {{ {'k': 1} | list }}", {"users": [{"name": "x"}, {"name": "y"}]}),
    ("filter_tojson", "{{ v | tojson }}|{{ v | tojson(indent=2) }}|{{ 'a<b>&\\'c\"' | tojson }}|{{ 'é😀' | tojson }}|{{ [] | tojson }}|{{ {} | tojson }}|{{ 1.0 | tojson }}", {"v": {"z": [1, 2.5, None, True], "a": {"nested": "x"}, "m": ""}}),
    ("filter_first_last", "{{ [1, 2, 3] | first }} {{ [1, 2, 3] | last }} {{ 'abc' | first }} [{{ [] | first }}]", {}),
    ("filter_replace_string_int", "{{ 'aaa' | replace('a', 'b', 2) }} {{ 1 | string }} {{ none | string }} {{ '42' | int + 1 }} {{ 'x' | int }} {{ '3.9' | int }} {{ 4.7 | int }} {{ 'x' | int(7) }} {{ '0x1A' | int(0, 16) }}", {}),
    ("filter_misc", "{{ [3, 1, 2] | sort }} {{ [3, 1, 2] | sort(reverse=true) }} {{ [1, 1, 2] | unique | list }} {{ [1, 2, 3] | sum }} {{ [1, 5, 3] | max }} {{ [4, 2] | min }} {{ -3 | abs }} {{ 2.567 | round(2) }} {{ 'ab' | reverse }} {{ [1, 2] | reverse | list }} {{ 'a b' | wordcount }} {{ 'hello world' | capitalize }} {{ 'x' | safe }} {{ '3.5' | float }}", {}),
    ("filter_select_reject", "{{ [1, 2, 3, 4] | select('odd') | list }} {{ [1, 2, 3, 4] | reject('odd') | list }} {{ users | selectattr('admin') | map(attribute='name') | list }} {{ users | rejectattr('admin') | map(attribute='name') | list }} {{ users | selectattr('name', 'equalto', 'y') | list | length }}", {"users": [{"name": "x", "admin": True}, {"name": "y", "admin": False}]}),
    ("filter_items_indent", "{% for k, v in d | items %}{{ k }}{{ v }}{% endfor %} [{{ 'a\nb\n\nc' | indent(2) }}] [{{ 'a\nb' | indent(2, true) }}]", {"d": {"q": 1, "p": 2}}),
    ("filter_precedence", "{{ 'a' + name | default('unknown') + 'z' }} {{ -2 | abs }} {{ (1, 2) | length }}", {}),
    # tests
    ("tests_types", "{% for v in values %}{{ v is string }}{{ v is mapping }}{{ v is sequence }}{{ v is boolean }}{{ v is number }}{{ v is none }}{{ v is iterable }}{{ v is integer }}{{ v is float }}|{% endfor %}", {"values": ["s", {"a": 1}, [1], True, 3, 2.5, None]}),
    ("tests_defined", "{{ x is defined }} {{ x is undefined }} {{ y is defined }} {{ y is none }} {{ missing is sequence }} {{ missing is iterable }}", {"y": None}),
    ("tests_with_arguments", "{{ 6 is divisibleby 3 }} {{ 7 is divisibleby(3) }} {{ 1 is sameas true }} {{ true is sameas true }} {{ 'a' is in 'cat' }} {{ 3 is eq 3 }} {{ 2 is lt 3 }} {{ 4 is even }} {{ 'abc' is lower }} {{ 'ABC' is upper }} {{ x is not none }}", {"x": 1}),
    # globals
    ("range_and_namespace", "{{ range(3) | list }} {{ range(1, 7, 2) | list }} {{ range(5, 0, -2) | list }} {{ namespace(a=1).a }} {{ dict(a=1, b=2) }}", {}),
    # errors that must be refused
    ("error_raise_exception", "{{ raise_exception('Only user and assistant roles are supported!') }}", {}),
    ("error_undefined_attribute", "{{ missing.attr }}", {}),
    ("error_undefined_arithmetic", "{{ missing + 1 }}", {}),
    ("error_add_str_int", "{{ 'a' + 1 }}", {}),
    ("error_unknown_filter", "{{ x | nosuchfilter }}", {}),
    ("error_unknown_tag", "{% nosuchtag %}", {}),
    ("error_unclosed_block", "{% if true %}never closed", {}),
    ("error_range_too_big", "{{ range(200000) | length }}", {}),
    ("error_set_attribute_on_dict", "{% set d = {} %}{% set d.x = 1 %}", {}),
    ("error_iterate_none", "{% for x in none %}{% endfor %}", {}),
    ("error_index_undefined", "{{ missing[0] }}", {}),
]

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Get weather",
        "parameters": {
            "type": "object",
            "properties": {"city": {"type": "string", "description": "City"}},
            "required": ["city"],
        },
    },
}

NESTED_TOOL = {
    "type": "function",
    "function": {
        "name": "book_trip",
        "description": "Book a trip with travellers and options",
        "parameters": {
            "type": "object",
            "properties": {
                "destination": {"type": "string", "description": "Where to", "enum": ["Paris", "Rome"]},
                "nights": {"type": "integer", "description": "How many nights"},
                "budget": {"type": ["number", "null"], "nullable": True},
                "travellers": {
                    "type": "array",
                    "description": "People travelling",
                    "items": {
                        "type": "object",
                        "properties": {
                            "name": {"type": "string"},
                            "age": {"type": "integer", "description": "Age in years"},
                        },
                        "required": ["name"],
                    },
                },
                "options": {
                    "type": "object",
                    "description": "Extras",
                    "properties": {"breakfast": {"type": "boolean"}, "tags": {"type": "array", "items": {"type": "string"}}},
                    "required": ["breakfast"],
                },
            },
            "required": ["destination", "travellers"],
        },
        "response": {"type": "object", "description": "Booking confirmation"},
    },
}

CONVERSATIONS = [
    ("readme_example", {
        "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Weather in Paris?"}],
        "tools": [WEATHER_TOOL],
    }),
    ("plain_user", {"messages": [{"role": "user", "content": "Hello there"}]}),
    ("no_generation_prompt", {"messages": [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello!"}], "add_generation_prompt": False}),
    ("system_trimmed", {"messages": [{"role": "system", "content": "  Rules:\n- be kind  \n"}, {"role": "user", "content": "  padded  "}]}),
    ("developer_role", {"messages": [{"role": "developer", "content": "Dev says hi"}, {"role": "user", "content": "ok"}]}),
    ("multi_turn_thinking_stripped", {"messages": [
        {"role": "user", "content": "What is 2+2?"},
        {"role": "assistant", "content": "<|channel>thought\nadding<channel|>It is 4."},
        {"role": "user", "content": "And 3+3?"}]}),
    ("nested_tool_schema", {"messages": [{"role": "user", "content": "Book Paris"}], "tools": [NESTED_TOOL, WEATHER_TOOL]}),
    ("replayed_tool_call_and_response", {
        "messages": [
            {"role": "user", "content": "Weather in Paris?"},
            {"role": "assistant", "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris", "units": {"temp": "C", "wind": ["kmh", 2.5, True, None]}}}}]},
            {"role": "tool", "tool_responses": [{"name": "get_weather", "response": {"temperature": 21, "sky": "clear"}}]},
        ],
        "tools": [WEATHER_TOOL],
    }),
    ("tool_response_scalar_and_string_arguments", {
        "messages": [
            {"role": "user", "content": "Go"},
            {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "echo", "arguments": "{\"raw\": 1}"}}]},
            {"role": "tool", "tool_responses": [{"name": "echo", "response": "plain text"}, {"response": 42}]},
            {"role": "assistant", "content": "Done."},
        ],
    }),
    ("multi_part_content", {"messages": [
        {"role": "system", "content": "sys"},
        {"role": "user", "content": [{"type": "text", "text": " first part "}, {"type": "image"}, {"type": "text", "text": "second"}, {"type": "audio"}]},
        {"role": "assistant", "content": [{"type": "text", "text": "<|channel>x<channel|>answer"}]}]}),
    ("enable_thinking", {"messages": [{"role": "user", "content": "Think"}], "enable_thinking": True}),
    ("tools_without_system", {"messages": [{"role": "user", "content": "Use tools"}], "tools": [WEATHER_TOOL]}),
]


def main():
    out = {"snippets": [], "gemma4": []}
    for name, source, variables in SNIPPETS:
        entry = {"name": name, "template": source, "variables": variables}
        entry.update(render(source, variables))
        out["snippets"].append(entry)
    chat_template = gemma4_chat_template()
    for name, conversation in CONVERSATIONS:
        variables = {"bos_token": "<bos>", "add_generation_prompt": True}
        variables.update(conversation)
        entry = {"name": name, "variables": variables}
        entry.update(render(chat_template, variables))
        if "error" in entry:
            sys.exit(name + " failed: " + entry["error"])
        out["gemma4"].append(entry)
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


main()
