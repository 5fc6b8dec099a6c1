#!/usr/bin/env python3
"""Sends one command to a QEMU monitor over its QMP socket and prints the
answer: qmp_command.py SOCKET COMMAND [NAME=VALUE ...] [--until EVENT].
With --until it then waits for the event EVENT (of the device the command
named by id=, when it names one) and prints it too. Ends 1 when QEMU
answers with an error, or the event does not come within 60 s."""
import json
import socket
import sys


def main():
    argv = sys.argv[1:]
    until = None
    if "--until" in argv:
        at = argv.index("--until")
        if at + 1 >= len(argv):
            argv = []
        else:
            until = argv[at + 1]
            del argv[at:at + 2]
    if len(argv) < 2:
        print("usage: qmp_command.py SOCKET COMMAND [NAME=VALUE ...] [--until EVENT]", file=sys.stderr)
        return 2
    path, command = argv[0], argv[1]
    arguments = dict(a.split("=", 1) for a in argv[2:])
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(path)
        stream = s.makefile("rw")
        json.loads(stream.readline())  # the greeting
        events = []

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
                events.append(answer)

        def wanted(message):
            if message.get("event") != until:
                return False
            return "id" not in arguments or message.get("data", {}).get("device") == arguments["id"]

        execute("qmp_capabilities")
        answer = execute(command, arguments)
        print(json.dumps(answer))
        if "error" in answer:
            return 1
        if until:
            try:
                event = next((e for e in events if wanted(e)), None)
                while event is None:
                    message = json.loads(stream.readline())
                    if wanted(message):
                        event = message
            except (socket.timeout, ValueError):
                print(f"qmp_command.py: no {until} event within 60 s", file=sys.stderr)
                return 1
            print(json.dumps(event))
    return 0


if __name__ == "__main__":
    sys.exit(main())
