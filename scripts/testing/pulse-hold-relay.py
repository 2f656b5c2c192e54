#!/usr/bin/env python3
"""A relay between pulse-protocol clients and a real server that can hang.

Usage: pulse-hold-relay.py LISTEN SERVER HOLD

Listens on the Unix socket LISTEN (a path; clients use
PULSE_SERVER=unix:LISTEN) and, for each client, connects to the server's
native socket SERVER (a path) and passes bytes both ways. HOLD says where the
relay makes the server hang for each client:
  none        never: a plain relay
  after-auth  at the first command after AUTH and SET_CLIENT_NAME, which is
              not passed on: the client's context is ready, the server never
              hears of what comes next
  at-stream   just after CREATE_PLAYBACK_STREAM, which is passed on: the
              server makes the stream, the client never hears the answer
A hold passes no more bytes in either direction (what was already passed on
is delivered) and keeps both sockets open, as a stopped server does, until
the client closes its own.

Prints "ready" on standard output once LISTEN accepts clients; on standard
error, one line for each client ("client 1 connected") and for each hold
("held before command 3 of client 1"). SIGTERM ends it.

Shared memory is declined for every client. The relay passes no file
descriptors, yet each end may see the relay's credentials: both set
SO_PASSCRED, and the kernel then attaches the sender's to every message (the
server sets it once it has accepted, so whether the client's AUTH carries
them races with the relay's first write). An end that has them takes the
other for a local process of the same user and, with both offering memfd,
sends its memfd pool's descriptor; that is lost on the way, and the other end
drops the connection ("Expected 1 memfd fd to be received"). The relay
clears the shm and memfd flags in the version of the client's AUTH, so the
server declines shared memory and audio travels in the socket, as over TCP
(pipewire-pulse declines it anyway).
"""

import os
import select
import signal
import socket
import struct
import sys

DESCRIPTOR = struct.Struct(">IIIII")  # length, channel, offset hi/lo, flags
COMMAND_CHANNEL = 0xFFFFFFFF
TAG_U32 = ord("L")
CREATE_PLAYBACK_STREAM = 3
AUTH = 8
SET_CLIENT_NAME = 9
# PA_PROTOCOL_FLAG_SHM | PA_PROTOCOL_FLAG_MEMFD in the version's top bits.
SHM_FLAGS = 0xC0000000
# The AUTH payload: 'L' command, 'L' tag, 'L' version.
VERSION_OFFSET = 10
CHUNK = 65536


def command_of(payload):
    """The command of a control packet's tagstruct, or None."""
    if len(payload) < 5 or payload[0] != TAG_U32:
        return None
    return struct.unpack_from(">I", payload, 1)[0]


class Link:
    """One client, its connection to the server, and where the hold is."""

    def __init__(self, number, client, server):
        self.number = number
        self.client = client
        self.server = server
        self.from_client = bytearray()  # not yet parsed into whole packets
        self.to_server = bytearray()
        self.to_client = bytearray()
        self.held = False


def next_packet(buffer):
    """The length of the whole packet at buffer's start, or 0 if partial."""
    if len(buffer) < DESCRIPTOR.size:
        return 0
    total = DESCRIPTOR.size + DESCRIPTOR.unpack_from(buffer)[0]
    return total if len(buffer) >= total else 0


def pass_client_packets(link, hold):
    """Moves whole packets from the client to the server until a hold."""
    while not link.held:
        size = next_packet(link.from_client)
        if size == 0:
            return
        packet = link.from_client[:size]
        channel = DESCRIPTOR.unpack_from(packet)[1]
        command = None
        if channel == COMMAND_CHANNEL:
            command = command_of(packet[DESCRIPTOR.size:])
        if command == AUTH and size >= DESCRIPTOR.size + VERSION_OFFSET + 5:
            at = DESCRIPTOR.size + VERSION_OFFSET + 1
            version = struct.unpack_from(">I", packet, at)[0]
            struct.pack_into(">I", packet, at, version & ~SHM_FLAGS)
        if (hold == "after-auth" and command is not None and
                command not in (AUTH, SET_CLIENT_NAME)):
            hold_link(link, "before", command)
            return
        del link.from_client[:size]
        link.to_server += packet
        if hold == "at-stream" and command == CREATE_PLAYBACK_STREAM:
            hold_link(link, "after", command)


def hold_link(link, where, command):
    link.held = True
    print(f"held {where} command {command} of client {link.number}",
          file=sys.stderr, flush=True)


def events_of(link):
    """What to poll for on the client and on the server: while held, only
    for their end, since a hung server reads nothing."""
    watch = select.POLLRDHUP if link.held else select.POLLIN
    client = watch | (select.POLLOUT if link.to_client else 0)
    server = watch | (select.POLLOUT if link.to_server else 0)
    return client, server


def close_link(link, links):
    """Delivers what each end was already passed, then closes both."""
    for end, outgoing in ((link.client, link.to_client),
                          (link.server, link.to_server)):
        try:
            end.settimeout(1.0)
            end.sendall(outgoing)
        except OSError:
            pass
    for end in (link.client, link.server):
        links.pop(end.fileno(), None)
        end.close()


def serve(listen_path, server_path, hold):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(listen_path)
    listener.listen(16)
    print("ready", flush=True)
    links = {}  # fd -> (link, is_client)
    clients = 0
    while True:
        poller = select.poll()
        poller.register(listener, select.POLLIN)
        for fd, (link, is_client) in links.items():
            client_events, server_events = events_of(link)
            poller.register(fd, client_events if is_client else server_events)
        accepting = False
        for fd, events in poller.poll():
            if fd == listener.fileno():
                accepting = True
                continue
            if fd not in links:
                continue  # its link closed earlier in this round
            link, is_client = links[fd]
            end = link.client if is_client else link.server
            outgoing = link.to_client if is_client else link.to_server
            closed = False
            if events & select.POLLOUT and outgoing:
                try:
                    del outgoing[:end.send(outgoing)]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed = True
            if events & select.POLLIN and not link.held and not closed:
                try:
                    data = end.recv(CHUNK)
                    closed = not data
                except (BlockingIOError, InterruptedError):
                    data = b""
                except OSError:
                    data, closed = b"", True
                if is_client:
                    link.from_client += data
                    pass_client_packets(link, hold)
                else:
                    link.to_client += data
            if link.held and events & (select.POLLRDHUP | select.POLLHUP):
                closed = True
            if closed or events & (select.POLLERR | select.POLLNVAL):
                close_link(link, links)
        # Last, so that no new client takes a descriptor closed in this round.
        if accepting:
            clients += 1
            accept(listener, server_path, clients, links)


def accept(listener, server_path, number, links):
    """Takes the next client and connects it to the server."""
    client, _ = listener.accept()
    print(f"client {number} connected", file=sys.stderr, flush=True)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        server.connect(server_path)
    except OSError:
        client.close()
        server.close()
        return
    link = Link(number, client, server)
    for end in (client, server):
        end.setblocking(False)
    links[client.fileno()] = (link, True)
    links[server.fileno()] = (link, False)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("none", "after-auth",
                                                 "at-stream"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listen_path, server_path, hold = sys.argv[1:]
    try:
        os.unlink(listen_path)
    except FileNotFoundError:
        pass
    serve(listen_path, server_path, hold)
    return 0


if __name__ == "__main__":
    sys.exit(main())
