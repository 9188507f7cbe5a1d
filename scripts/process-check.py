#!/usr/bin/env python3
"""The real binary on the real kernel, as an operator and its clients see it.

    scripts/process-check.py BINARY

Needs TCP port 8080 of this host free: the macOS workflow runs it on the
runner itself; .ci/run runs it on Linux in a private network namespace.
Checks, each with a fresh process unless said otherwise:
  - nothing answers on port 8080 before the binary starts;
  - GET /health answers "HTTP/1.1 200 OK" on 127.0.0.1 and on ::1;
  - peers that reset their connections in the middle of many pipelined
    replies, while other clients keep probing: every probe is answered, the
    process stays up, and standard error stays empty;
  - a second process, while the first holds the port, writes the fatal line
    "listen tcp :8080: bind: address already in use" and exits with status 1;
  - SIGINT and SIGTERM end it by that signal; SIGQUIT ends it with status 2
    after a dump on standard error.
On a failure the server's standard error is printed before the check fails.
"""

import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8080
PROBE = b"GET /health HTTP/1.1\r\nHost: check\r\n\r\n"
FATAL_LINE = re.compile(
    r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :8080: bind: address already in use\n")


class Failed(Exception):
    pass


class Server:
    """The binary, started with SIGINT and SIGQUIT at their default actions
    (a shell starts background jobs with them ignored), standard error kept."""

    def __init__(self, binary):
        self.log = tempfile.TemporaryFile()
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [binary], stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.log,
            preexec_fn=default_signal_actions)

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def running(self):
        return self.process.poll() is None

    def wait_serving(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not self.running():
                raise Failed(f"the server ended with status {self.process.returncode} before serving")
            try:
                if status_line("127.0.0.1") == "HTTP/1.1 200 OK":
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Failed("no 200 reply on 127.0.0.1 within 30 s")

    def end(self, how=signal.SIGTERM):
        if self.running():
            self.process.send_signal(how)
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failed(f"still running 30 s after signal {how}")


def default_signal_actions():
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)


def connect(host, timeout=5):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    peer = socket.socket(family, socket.SOCK_STREAM)
    peer.settimeout(timeout)
    try:
        peer.connect((host, PORT))
    except OSError:
        peer.close()
        raise
    return peer


def read_reply(peer, pending=b""):
    """One reply to a GET /health (its body is empty): the head, and what
    came after it."""
    while b"\r\n\r\n" not in pending:
        data = peer.recv(4096)
        if not data:
            raise Failed(f"connection closed after {pending!r}")
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode(errors="replace"), rest


def status_line(host):
    with connect(host) as peer:
        peer.sendall(PROBE)
        head, _ = read_reply(peer)
        return head.split("\r\n", 1)[0]


def check_port_free():
    for host in ("127.0.0.1", "::1"):
        try:
            connect(host, timeout=2).close()
        except ConnectionRefusedError:
            continue
        except OSError as error:  # no such address here: nothing answers either
            print(f"  {host}: {error}")
            continue
        raise Failed(f"something already answers on {host} port {PORT}")
    print("ok: nothing answers on port 8080 before the server starts")


def check_both_families():
    for host in ("127.0.0.1", "::1"):
        line = status_line(host)
        if line != "HTTP/1.1 200 OK":
            raise Failed(f"GET /health on {host}: {line!r}")
        print(f"ok: GET /health on {host}: {line}")


def reset_in_the_middle(requests):
    """Pipelines `requests` probes on a connection with a small receive side,
    takes a few replies, and resets the connection while the server is still
    writing the rest."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    peer.settimeout(5)
    peer.connect(("127.0.0.1", PORT))
    peer.setblocking(False)
    burst = PROBE * requests
    sent = 0
    while sent < len(burst):
        try:
            sent += peer.send(burst[sent:])
        except BlockingIOError:
            # The server has stopped reading: it is held up writing replies.
            if not select.select([], [peer], [], 0.3)[1]:
                break
    select.select([peer], [], [], 5)
    try:
        peer.recv(2048)
    except BlockingIOError:
        pass
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()


def check_resets_while_others_probe(server, rounds=12):
    failures = []
    answered = [0]
    stop = threading.Event()

    def probe_on(host):
        try:
            with connect(host) as peer:
                rest = b""
                while not stop.is_set():
                    peer.sendall(PROBE)
                    head, rest = read_reply(peer, rest)
                    if not head.startswith("HTTP/1.1 200 OK\r\n"):
                        failures.append(f"{host}: {head!r}")
                        return
                    answered[0] += 1
                    time.sleep(0.005)
        except (OSError, Failed) as error:
            failures.append(f"{host}: {error}")

    probers = [threading.Thread(target=probe_on, args=(host,)) for host in ("127.0.0.1", "::1")]
    for prober in probers:
        prober.start()
    try:
        for round_number in range(rounds):
            reset_in_the_middle(20000 if round_number % 2 == 0 else 2000)
            if not server.running():
                raise Failed(f"the server ended after reset {round_number + 1}")
    finally:
        stop.set()
        for prober in probers:
            prober.join()
    if failures:
        raise Failed("probes failed while peers reset: " + "; ".join(failures))
    check_both_families()
    if not server.running():
        raise Failed("the server ended")
    if server.stderr():
        raise Failed("the server wrote to standard error")
    print(f"ok: {rounds} peers reset in the middle of their replies; {answered[0]} probes "
          "answered meanwhile on 127.0.0.1 and ::1; the server is up and silent")


def check_port_taken(binary):
    second = Server(binary)
    if not wait_ended(second):
        second.end(signal.SIGKILL)
        raise Failed("a second server kept running while the first held the port")
    status = second.process.returncode
    if status != 1:
        raise Failed(f"the second server's status is {status}, not 1; standard error:\n{second.stderr()}")
    if not FATAL_LINE.fullmatch(second.stderr()):
        raise Failed(f"the second server's standard error is {second.stderr()!r}")
    if second.stdout():
        raise Failed(f"the second server wrote to standard output: {second.stdout()!r}")
    print(f"ok: port taken: exit status 1, standard error {second.stderr()!r}")


def wait_ended(server, patience=30):
    try:
        server.process.wait(timeout=patience)
        return True
    except subprocess.TimeoutExpired:
        return False


def check_signal(binary, how):
    server = Server(binary)
    try:
        server.wait_serving()
    except Failed:
        print(server.stderr(), file=sys.stderr)
        server.end(signal.SIGKILL)
        raise
    status = server.end(how)
    if how == signal.SIGQUIT:
        if status != 2 or "SIGQUIT" not in server.stderr():
            raise Failed(f"SIGQUIT: status {status}, standard error {server.stderr()!r}")
        print(f"ok: SIGQUIT: exit status 2 after a dump ({server.stderr().splitlines()[0]!r})")
    else:
        if status != -how:
            raise Failed(f"{how.name}: status {status}, not ended by the signal; "
                         f"standard error {server.stderr()!r}")
        if server.stderr():
            raise Failed(f"{how.name}: standard error {server.stderr()!r}")
        print(f"ok: {how.name}: ended by the signal, nothing written")


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} BINARY")
    binary = os.path.abspath(sys.argv[1])
    check_port_free()
    server = Server(binary)
    try:
        server.wait_serving()
        check_both_families()
        check_resets_while_others_probe(server)
        check_port_taken(binary)
        if not server.running() or server.stderr():
            raise Failed("the first server did not stay up and silent while a second one failed")
    except (Failed, OSError) as error:
        print(f"FAIL: {error}\n---- the server's standard error ----\n{server.stderr()}"
              "---- end ----", file=sys.stderr)
        server.end(signal.SIGKILL)
        sys.exit(1)
    server.end(signal.SIGKILL)
    try:
        for how in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            check_signal(binary, how)
    except Failed as error:
        print(f"FAIL: {error}", file=sys.stderr)
        sys.exit(1)
    print("process check: all passed")


if __name__ == "__main__":
    main()
