#!/usr/bin/env python3
"""A hostile client of the agent's port, run as another account by the server
tests and by scripts/bench-server.sh.

  hostile_peer.py slow HOST PORT COUNT HOLD_SECONDS [reconnect]
      opens COUNT connections, each sending a request head a byte at a time,
      and holds them for HOLD_SECONDS; prints "ready", once all are open,
      then "closed C of N": how many the server had closed by the end. With
      "reconnect" each closed connection is opened again at once, so that
      COUNT stay in flight; it then prints "reconnected R times".
  hostile_peer.py endless HOST PORT MEBIBYTES
      sends one header line of MEBIBYTES MiB without a line end; prints
      "sent B": how many bytes the server took before it closed.
"""
import resource
import socket
import sys
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def connect_quietly(host, port):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((host, port))
    return s


def slow(host, port, count, hold, reconnect):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    socks = []
    for _ in range(count):
        s = socket.socket(family(host), socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect((host, port))
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        socks.append(s)
    print("ready", flush=True)
    head = b"GET /api/results HTTP/1.1\r\nHost: 127.0.0.1:19080\r\nX-Slow: "
    closed = set()
    reconnects = 0
    end = time.monotonic() + hold
    sent = 0
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            if i in closed:
                continue
            gone = False
            try:
                # A closed connection shows as an end of stream or a reset.
                gone = s.recv(4096) == b""
            except BlockingIOError:
                pass
            except OSError:
                gone = True
            if not gone:
                try:
                    s.send(head[sent % len(head):sent % len(head) + 1])
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if gone and reconnect:
                s.close()
                socks[i] = connect_quietly(host, port)
                reconnects += 1
            elif gone:
                closed.add(i)
        sent += 1
        if not reconnect:
            time.sleep(0.05)
    if reconnect:
        print("reconnected %d times" % reconnects, flush=True)
    else:
        print("closed %d of %d" % (len(closed), len(socks)), flush=True)


def endless(host, port, mebibytes):
    s = socket.create_connection((host, port), timeout=10)
    total = 0
    piece = b"a" * (1 << 20)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:19080\r\nX-Endless: ")
        for _ in range(mebibytes):
            s.sendall(piece)
            total += len(piece)
    except OSError:
        pass
    print("sent %d" % total, flush=True)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "slow":
        slow(host, port, int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:7] == ["reconnect"])
    elif mode == "endless":
        endless(host, port, int(sys.argv[4]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
