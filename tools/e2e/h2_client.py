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
CANCEL = 0x8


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
    def __init__(self, port, authority, tls=True, timeout=10):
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
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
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
