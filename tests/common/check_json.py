#!/usr/bin/env python3
"""Checks JSON that zolk_qex wrote against a JSON Schema (draft 2020-12).

    check_json.py SCHEMA FILE            FILE is one JSON document
    check_json.py --lines SCHEMA FILE    FILE holds one JSON document per line

The reading is strict: text that is not UTF-8, a key given twice, NaN or
Infinity, or (--lines) a last line without its line end is a fault. Prints
one line per fault ("line N: ..." for --lines, "$.path: ..." for a whole
document) and ends with 1 when there is any, 0 otherwise.
"""
import json
import sys

import jsonschema


def no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError(f"the key {key!r} is given twice")
        seen[key] = value
    return seen


def no_constant(name):
    raise ValueError(f"{name} is no JSON number")


def whole_code_points(value):
    """A \\uD800 escape without its pair reads as a lone surrogate, which no
    UTF-8 text can hold."""
    if isinstance(value, str):
        value.encode("utf-8")
    elif isinstance(value, dict):
        for key, member in value.items():
            whole_code_points(key)
            whole_code_points(member)
    elif isinstance(value, list):
        for member in value:
            whole_code_points(member)


def parse(text):
    value = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)
    try:
        whole_code_points(value)
    except UnicodeEncodeError as error:
        raise ValueError(f"a lone surrogate: {error}") from None
    return value


def where(error):
    return "$" + "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path)


def main():
    args = sys.argv[1:]
    lines = args[:1] == ["--lines"]
    if lines:
        args = args[1:]
    schema_path, path = args
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = []
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        print(f"not UTF-8: {error}")
        return 1
    if lines:
        if text and not text.endswith("\n"):
            faults.append("the last line has no line end")
        documents = [(f"line {n}: ", line) for n, line in enumerate(text.splitlines(), 1)]
    else:
        documents = [("", text)]
    for prefix, document in documents:
        try:
            value = parse(document)
        except ValueError as error:
            faults.append(f"{prefix}not JSON: {error}")
            continue
        for error in validator.iter_errors(value):
            faults.append(f"{prefix}{where(error)}: {error.message}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
