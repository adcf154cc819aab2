#!/usr/bin/env python3
"""Drops or stalls archive responses of the local download service part-way, as a lost Wi-Fi link
or a dead peer would.

service.sh runs it between nginx's TLS front and an inner nginx server that serves the archives
with ranges and ETags as it always does. Two faults, each read from its file for every response,
so that `service.sh cut N` and `service.sh stall N` take effect at once:

- cut: a response passes through unchanged until it has carried PERCENT % of the archive's bytes;
  then the connection drops. A ranged request for the rest gets its own PERCENT %.
- stall: nothing beyond PERCENT % of the archive is ever sent, counted from the archive's start, so
  a ranged request for the rest stalls at once. The connection then stays open and silent until
  the client gives up: only the client's own stall limit can end the download.

    cutter.py LISTEN_SOCKET UPSTREAM_SOCKET CUT_FILE STALL_FILE
"""

import os
import re
import socket
import socketserver
import sys

HEAD_LIMIT = 64 * 1024


def read_head(sock):
    """The bytes up to and including the blank line that ends a head, and what came after."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None, b""
        piece = sock.recv(65536)
        if not piece:
            return None, b""
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def header(head, name):
    match = re.search(rb"^" + name + rb":[ \t]*([^\r\n]*)", head, re.IGNORECASE | re.MULTILINE)
    return match.group(1).strip() if match else None


def archive_span(head):
    """The first byte this response carries and the whole archive's size: from a Content-Range,
    else 0 and the Content-Length."""
    content_range = header(head, b"content-range")
    if content_range:
        match = re.match(rb"bytes (\d+)-\d+/(\d+)$", content_range)
        return (int(match.group(1)), int(match.group(2))) if match else (0, None)
    length = header(head, b"content-length")
    return 0, int(length) if length and length.isdigit() else None


def percent(path):
    try:
        with open(path) as f:
            value = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return value if 0 < value < 100 else None


def hold(front):
    """Keeps the connection open without a byte more, until the client hangs up."""
    try:
        while front.recv(65536):
            pass
    except OSError:
        pass


class Cutter(socketserver.BaseRequestHandler):
    def handle(self):
        front = self.request
        request_head, rest = read_head(front)
        if request_head is None:
            return
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as inner:
            inner.connect(self.server.upstream)
            # nginx asks its upstreams in HTTP/1.0 with "Connection: close": the answer ends with
            # the connection, and a GET or HEAD carries no body to pass on.
            inner.sendall(request_head + rest)
            response_head, data = read_head(inner)
            if response_head is None:
                return
            front.sendall(response_head)
            cut, stall = percent(self.server.cut_file), percent(self.server.stall_file)
            start, size = archive_span(response_head)
            cut_budget = max(1, size * cut // 100) if cut and size else None
            stall_budget = max(0, size * stall // 100 - start) if stall and size else None
            sent = 0
            # The head may come alone: the body is read until the upstream closes, not only what
            # arrived with the head.
            while True:
                if not data:
                    data = inner.recv(65536)
                    if not data:
                        return
                if stall_budget is not None and sent + len(data) >= stall_budget:
                    front.sendall(data[: stall_budget - sent])
                    break
                if cut_budget is not None and sent + len(data) >= cut_budget:
                    front.sendall(data[: cut_budget - sent])
                    return  # closing without the rest is the cut
                front.sendall(data)
                sent += len(data)
                data = b""
        hold(front)


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    listen, upstream, cut_file, stall_file = sys.argv[1:]
    if os.path.exists(listen):
        os.unlink(listen)
    with Server(listen, Cutter) as server:
        server.upstream = upstream
        server.cut_file = cut_file
        server.stall_file = stall_file
        server.serve_forever()


if __name__ == "__main__":
    main()
