"""h2_client.py -- a small HTTP/2 client that writes its own frames, for what the stock clients
cannot be told to do: open streams and reset or abandon them before their answers.

Header blocks are HPACK literals without indexing and without Huffman (RFC 7541 6.2.2), so
the frames are exactly what is written here. Over TLS with ALPN h2, or h2c with prior
knowledge. Standard library only.
"""

import socket
import ssl
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL, REFUSED_STREAM = 0x8, 0x7


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def _string(text):
    data = text.encode()
    assert len(data) < 127, "short literals only"
    return bytes([len(data)]) + data


def header_block(fields):
    """Each (name, value) as a literal without indexing, new name."""
    return b"".join(b"\x00" + _string(name) + _string(value) for name, value in fields)


class H2Connection:
    def __init__(self, port, authority, tls=True, timeout=10, initial_window=None):
        self.authority = authority
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(raw, server_hostname="localhost")
            if self.sock.selected_alpn_protocol() != "h2":
                raise AssertionError("the server did not select h2")
        else:
            self.sock = raw
        self.next_stream = 1
        # SETTINGS_INITIAL_WINDOW_SIZE when given: a small one keeps answers from finishing.
        settings = b"" if initial_window is None else struct.pack(">HI", 4, initial_window)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
        self.received = b""

    def request(self, path, method="GET", end_stream=True):
        """Opens a stream with a request head; answers its id."""
        stream = self.next_stream
        self.next_stream += 2
        block = header_block([(":method", method), (":scheme", "https"),
                              (":authority", self.authority), (":path", path)])
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.sock.sendall(frame(HEADERS, flags, stream, block))
        return stream

    def requests_at_once(self, paths):
        """Opens a stream for each path, their HEADERS in one write (one TLS record): the
        server reads them together. Answers their ids."""
        streams, out = [], b""
        for path in paths:
            stream = self.next_stream
            self.next_stream += 2
            block = header_block([(":method", "GET"), (":scheme", "https"),
                                  (":authority", self.authority), (":path", path)])
            out += frame(HEADERS, END_HEADERS | END_STREAM, stream, block)
            streams.append(stream)
        self.sock.sendall(out)
        return streams

    def frames(self):
        """(kind, flags, stream, payload) of every whole frame received so far."""
        out, at = [], 0
        while at + 9 <= len(self.received):
            length = int.from_bytes(self.received[at:at + 3], "big")
            if at + 9 + length > len(self.received):
                break
            kind, flags = self.received[at + 3], self.received[at + 4]
            stream = int.from_bytes(self.received[at + 5:at + 9], "big") & 0x7FFFFFFF
            out.append((kind, flags, stream, self.received[at + 9:at + 9 + length]))
            at += 9 + length
        return out

    def ended(self, stream):
        """'end' when the server ended the stream, 'refused' or 'reset' when it reset it, else
        None (so far)."""
        for kind, flags, at, payload in self.frames():
            if at != stream:
                continue
            if kind == RST_STREAM:
                return "refused" if struct.unpack(">I", payload)[0] == REFUSED_STREAM else "reset"
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                return "end"
        return None

    def wait_ended(self, streams, timeout=10):
        """Reads until each stream ended; answers {stream: how}."""
        end = time.monotonic() + timeout
        while True:
            done = {stream: self.ended(stream) for stream in streams}
            if all(done.values()) or time.monotonic() > end:
                return done
            chunk = self.sock.recv(65536)
            if not chunk:
                return done
            self.received += chunk

    def wait_head(self, stream, timeout=10):
        """Reads until the server sent the stream's response HEADERS; answers whether it did."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(kind == HEADERS and at == stream for kind, _, at, _ in self.frames()):
                return True
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.received += chunk
        return False

    def reset(self, stream):
        self.sock.sendall(frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))

    def ping_pong(self, timeout=10):
        """A PING answered: every frame sent before it was read by the server."""
        self.sock.sendall(frame(PING, 0, 0, b"vostrel!"))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            at = 0
            while at + 9 <= len(self.received):
                length = int.from_bytes(self.received[at:at + 3], "big")
                kind, flags = self.received[at + 3], self.received[at + 4]
                payload = self.received[at + 9:at + 9 + length]
                if kind == PING and flags & ACK and payload == b"vostrel!":
                    return True
                at += 9 + length
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.received += chunk
        return False

    def goaway_and_close(self):
        try:
            self.sock.sendall(frame(GOAWAY, 0, 0, struct.pack(">II", self.next_stream - 2, 0)))
        except OSError:
            pass
        self.sock.close()

    def close(self):
        self.sock.close()
