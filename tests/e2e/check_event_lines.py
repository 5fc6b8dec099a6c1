#!/usr/bin/env python3
"""Checks a file of zolk_qex event lines against a JSON Schema.

    check_event_lines.py SCHEMA EVENTS

Every line must be one JSON object that the schema (draft 2020-12) accepts.
Prints one line per fault ("line N: ...") and ends with 1 when there is any,
0 otherwise.
"""
import json
import sys

import jsonschema


def main():
    schema_path, events_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    with open(events_path, encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        print("the last line has no line end")
        faults += 1
    for number, line in enumerate(text.splitlines(), 1):
        try:
            document = json.loads(line)
        except ValueError as error:
            print(f"line {number}: not JSON: {error}")
            faults += 1
            continue
        for error in validator.iter_errors(document):
            print(f"line {number}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
