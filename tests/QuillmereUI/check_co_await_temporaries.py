#!/usr/bin/env python3
"""Finds temporaries that g++ 12 destroys twice: an aggregate made inside an expression that co_awaits.

A lambda that captures by value, Type{...} and a non-empty braced argument, written between a co_await and the
end of its statement, are released twice (a shared_ptr's count goes wrong, a string is freed twice). Name such
a value in a statement of its own first. Prints each finding as file:line and fails when there is any.

usage: check_co_await_temporaries.py FOLDER...
"""
import pathlib
import re
import sys

# A lambda's head, up to the brace that opens its body: the body runs elsewhere and is not looked at.
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\([^()]*\))?\s*(?:mutable\b)?\s*(?:->[^{;]*)?\{")
AGGREGATE = re.compile(r"\b[A-Z]\w*(?:<[^<>;]*>)?\{")
BRACED_ARGUMENT = re.compile(r"[(,]\s*\{\s*[^}\s]")
STRING_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\])*"|//[^\n]*|/\*.*?\*/', re.S)


def captures_by_value(captures):
    for capture in (part.strip() for part in captures.split(",")):
        if capture and not capture.startswith("&") and capture not in ("this", "*this"):
            return True
    return False


def findings(path):
    text = STRING_OR_COMMENT.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), path.read_text())
    for match in re.finditer(r"\bco_await\b", text):
        end = text.find(";", match.end())
        statement = text[match.end() : end if end >= 0 else len(text)]
        line = text.count("\n", 0, match.start()) + 1
        lambda_head = LAMBDA.search(statement)
        if lambda_head:
            statement = statement[: lambda_head.end()]
            if captures_by_value(lambda_head.group(1)):
                yield line, "a lambda capturing by value"
        if AGGREGATE.search(statement):
            yield line, "a Type{...} temporary"
        if BRACED_ARGUMENT.search(statement):
            yield line, "a braced argument"


def main(folders):
    count = 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                for line, what in findings(path):
                    print(f"{path}:{line}: {what} inside an expression that co_awaits")
                    count += 1
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
