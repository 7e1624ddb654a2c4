"""The reference renderer of the golden generators: Python Jinja2 as chat templates are rendered,
sandboxed, with trim_blocks and lstrip_blocks on, the loop controls and raise_exception."""

import os

from jinja2.exceptions import TemplateError
from jinja2.sandbox import SandboxedEnvironment


def raise_exception(message):
    raise TemplateError(message)


def environment():
    env = SandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
    env.globals["raise_exception"] = raise_exception
    return env


def gemma4_chat_template():
    """The Gemma 4 chat template of the shared fixtures folder beside the repository."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "..", "..", "shared", "fixtures", "gemma4", "chat_template.jinja")
    with open(os.path.normpath(path), encoding="utf-8") as f:
        return f.read()
