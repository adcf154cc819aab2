#!/usr/bin/env python3
"""Drops archive responses of the local download service part-way, as a lost Wi-Fi link would.

service.sh runs it between nginx's TLS front and an inner nginx server that serves the archives
with ranges and ETags as it always does. A response passes through unchanged until it has carried
PERCENT % of the archive's bytes; then the connection drops. The percentage is read from
PERCENT_FILE for every response, so `service.sh cut N` takes effect at once.

    cutter.py LISTEN_SOCKET UPSTREAM_SOCKET PERCENT_FILE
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


def archive_size(head):
    """The whole archive's size: the total of a Content-Range, else the Content-Length."""
    content_range = header(head, b"content-range")
    if content_range:
        match = re.match(rb"bytes \d+-\d+/(\d+)$", content_range)
        return int(match.group(1)) if match else None
    length = header(head, b"content-length")
    return int(length) if length and length.isdigit() else None


def percent(path):
    try:
        with open(path) as f:
            value = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return value if 0 < value < 100 else None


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
            share, size = percent(self.server.percent_file), archive_size(response_head)
            budget = max(1, size * share // 100) if share and size else None
            sent = 0
            # The head may come alone: the body is read until the upstream closes, not only what
            # arrived with the head.
            while True:
                if not data:
                    data = inner.recv(65536)
                    if not data:
                        return
                if budget is not None and sent + len(data) >= budget:
                    front.sendall(data[: budget - sent])
                    return  # closing without the rest is the cut
                front.sendall(data)
                sent += len(data)
                data = b""


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    listen, upstream, percent_file = sys.argv[1:]
    if os.path.exists(listen):
        os.unlink(listen)
    with Server(listen, Cutter) as server:
        server.upstream = upstream
        server.percent_file = percent_file
        server.serve_forever()


if __name__ == "__main__":
    main()
