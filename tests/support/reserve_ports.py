#!/usr/bin/env python3
"""Ports for the page tests (tests/ui/harness.mjs) that no other test takes: the same
reservations as the C++ tests' FreePort (free_port.h) and the voice-bridge harness take, a
lock on a file named after the port in a folder per user. Node has no such locks, so a
page test keeps this helper as its child: each line on its input asks for a port, each
answer is a port (0 when none is left), and the ports stay reserved until the input ends,
which it does when the test's process ends."""
import fcntl
import os
import random
import socket
import sys


def low_end():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def program_default(port):
    return 24400 <= port < 25700 or port == 27333


held = {}  # port -> descriptor; closing one would drop its lock


def reserve(folder, port):
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    held[port] = fd
    return True


def bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port(folder):
    low = low_end()
    first = max(1024, low - 10000)
    for _ in range(1000):
        port = random.randrange(first, low)
        if port in held or program_default(port):
            continue
        if reserve(folder, port) and bindable(port):
            return port
    return 0


def main():
    folder = "/tmp/tarnhold-test-ports-%d" % os.getuid()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for _ in sys.stdin:
        print(free_port(folder), flush=True)


if __name__ == "__main__":
    main()
