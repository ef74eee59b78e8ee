#!/usr/bin/env python3
"""Merges the env.d/*.env fragments of a state folder into servers.env and servers.json.

A fragment holds KEY=VALUE lines; the value is everything after the first '=' and is taken
verbatim. servers.env is for shells (every key exported with a QM_ prefix, values quoted);
servers.json is one flat object of strings for the tests.
"""
import json
import os
import sys


def shell_quote(value: str) -> str:
    return "'" + value.replace("'", "'\\''") + "'"


def write_atomically(path: str, text: str) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())
    os.replace(tmp, path)


def main() -> int:
    state = sys.argv[1]
    fragments = os.path.join(state, "env.d")
    values = {}
    for name in sorted(os.listdir(fragments)):
        if not name.endswith(".env") or name.startswith("."):
            continue
        with open(os.path.join(fragments, name), encoding="utf-8") as f:
            for line in f.read().splitlines():
                if not line or line.startswith("#"):
                    continue
                key, sep, value = line.partition("=")
                if not sep:
                    raise SystemExit(f"{name}: malformed line {line!r}")
                values[key] = value
    env_lines = ["# Loopback test servers; generated, do not edit."]
    env_lines += [f"export QM_{key}={shell_quote(values[key])}" for key in sorted(values)]
    write_atomically(os.path.join(state, "servers.env"), "\n".join(env_lines) + "\n")
    write_atomically(
        os.path.join(state, "servers.json"),
        json.dumps(values, indent=2, sort_keys=True, ensure_ascii=False) + "\n",
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
