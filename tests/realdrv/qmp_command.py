#!/usr/bin/env python3
"""Sends one command to a QEMU monitor over its QMP socket and prints the
answer: qmp_command.py SOCKET COMMAND [NAME=VALUE ...]. Ends 1 when QEMU
answers with an error."""
import json
import socket
import sys


def main():
    if len(sys.argv) < 3:
        print("usage: qmp_command.py SOCKET COMMAND [NAME=VALUE ...]", file=sys.stderr)
        return 2
    path, command = sys.argv[1], sys.argv[2]
    arguments = dict(a.split("=", 1) for a in sys.argv[3:])
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(20)
        s.connect(path)
        stream = s.makefile("rw")
        json.loads(stream.readline())  # the greeting

        def execute(name, args=None):
            message = {"execute": name}
            if args:
                message["arguments"] = args
            stream.write(json.dumps(message) + "\n")
            stream.flush()
            while True:
                answer = json.loads(stream.readline())
                if "return" in answer or "error" in answer:
                    return answer

        execute("qmp_capabilities")
        answer = execute(command, arguments)
    print(json.dumps(answer))
    return 1 if "error" in answer else 0


if __name__ == "__main__":
    sys.exit(main())
