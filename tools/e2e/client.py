"""client.py -- HTTP clients that know exactly what they sent and received.

Every byte is counted at the socket, so a test can compare the measurement's byte
counters with the truth; TLS goes through a memory BIO so that the counts are the
encrypted bytes on the wire. No pipelining: each response is read whole before the
next request is sent, so bytes are attributed to requests exactly.
"""

import socket
import ssl
import threading
import time


class Response:
    def __init__(self, status, headers, body, raw):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body
        self.raw = raw  # every byte of the response as received

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def counted_status(self):
        """The status the measurement counts: an exact "Vo-Status:" line wins when not 0."""
        vo = 0
        for line in self.raw.split(b"\r\n\r\n", 1)[0].split(b"\n")[1:]:
            line = line.lstrip()
            if line.startswith(b"Vo-Status:"):
                digits = line[len(b"Vo-Status:"):].strip()
                n = b""
                for ch in digits:
                    if 48 <= ch <= 57:
                        n += bytes([ch])
                    else:
                        break
                vo = int(n) if n else 0
        return vo if vo else self.status


class Connection:
    """One client connection; `sent` and `received` count bytes on the wire, `plain_sent` and
    `plain_received` the HTTP bytes inside TLS (the same as on the wire without it)."""

    def __init__(self, port, host="127.0.0.1", tls=False, timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sent = 0
        self.received = 0
        self.plain_sent = 0
        self.plain_received = 0
        self.buffer = b""
        self.eof = False  # the server ended the connection
        self.tls = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self.incoming = ssl.MemoryBIO()
            self.outgoing = ssl.MemoryBIO()
            self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            self._handshake()

    # -- wire ---------------------------------------------------------------
    def _send_raw(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def _recv_raw(self):
        data = self.sock.recv(65536)
        self.received += len(data)
        return data

    def _flush_tls(self):
        data = self.outgoing.read()
        if data:
            self._send_raw(data)

    def _handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self._flush_tls()
                return
            except ssl.SSLWantReadError:
                self._flush_tls()
                data = self._recv_raw()
                if not data:
                    raise ConnectionError("server closed during the TLS handshake")
                self.incoming.write(data)

    def send(self, data):
        self.plain_sent += len(data)
        if self.tls:
            self.tls.write(data)
            self._flush_tls()
        else:
            self._send_raw(data)

    def _fill(self):
        """Reads more application bytes into the buffer; False at end of stream."""
        if self.eof:
            return False
        while True:
            if self.tls:
                try:
                    data = self.tls.read(65536)
                    if data:
                        self.plain_received += len(data)
                        self.buffer += data
                        return True
                    self.eof = True
                    return False
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    self.eof = True
                    return False
                raw = self._recv_raw()
                if not raw:
                    self.eof = True
                    return False
                self.incoming.write(raw)
            else:
                data = self._recv_raw()
                if not data:
                    self.eof = True
                    return False
                self.plain_received += len(data)
                self.buffer += data
                return True

    def _take(self, n):
        while len(self.buffer) < n:
            if not self._fill():
                raise ConnectionError("connection ended %d bytes short" % (n - len(self.buffer)))
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _take_line(self):
        while b"\r\n" not in self.buffer:
            if not self._fill():
                raise ConnectionError("connection ended inside a header")
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    # -- HTTP ---------------------------------------------------------------
    def request(self, path, host="localhost", method="GET", headers=(), body=b"", close=False):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % host]
        lines += ["%s: %s" % h for h in headers]
        if body:
            lines.append("Content-Length: %d" % len(body))
        if close:
            lines.append("Connection: close")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        before_sent, before_received = self.sent, self.received
        before_plain = (self.plain_sent, self.plain_received)
        self.send(data)
        response = self.read_response(head=(method == "HEAD"), close=close)
        response.bytes_out = self.sent - before_sent
        response.bytes_in = self.received - before_received
        # Inside TLS: what the server's TLS library handed it and was handed.
        response.plain_out = self.plain_sent - before_plain[0]
        response.plain_in = self.plain_received - before_plain[1]
        return response

    def read_response(self, head=False, close=False):
        raw = b""
        status_line = self._take_line()
        raw += status_line
        status = int(status_line.split()[1])
        headers = []
        while True:
            line = self._take_line()
            raw += line
            if line == b"\r\n":
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        response = Response(status, headers, b"", b"")
        length = response.header("Content-Length")
        chunked = (response.header("Transfer-Encoding") or "").lower() == "chunked"
        body = b""
        if head or status in (204, 304) or 100 <= status < 200:
            pass
        elif chunked:
            while True:
                size_line = self._take_line()
                raw += size_line
                size = int(size_line.split(b";")[0], 16)
                chunk = self._take(size + 2)
                raw += chunk
                body += chunk[:-2]
                if size == 0:
                    break
        elif length is not None:
            body = self._take(int(length))
            raw += body
        else:
            while self._fill():
                pass
            body, self.buffer = self.buffer, b""
            raw += body
        if close or (response.header("Connection") or "").lower() == "close":
            self.wait_for_close()
        response.body = body
        response.raw = raw
        return response

    def wait_for_close(self):
        """Reads until the server closes, so every byte it wrote is counted."""
        while self._fill():
            pass
        self.buffer = b""

    def close(self):
        self.sock.close()


def load(port, path="/index.html", requests=1000, concurrency=10, host="localhost",
         keepalive=True, deadline=120):
    """Sends exactly `requests` requests over `concurrency` connections; answers
    (completed, statuses): completed counts responses read whole."""
    lock = threading.Lock()
    state = {"left": requests, "done": 0, "errors": []}
    statuses = {}

    def worker():
        conn = None
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            with lock:
                if state["left"] == 0:
                    break
                state["left"] -= 1
            try:
                if conn is None:
                    conn = Connection(port)
                response = conn.request(path, host=host, close=not keepalive)
                with lock:
                    state["done"] += 1
                    statuses[response.status] = statuses.get(response.status, 0) + 1
                if not keepalive:
                    conn.close()
                    conn = None
            except (OSError, ConnectionError) as error:
                with lock:
                    state["errors"].append(repr(error))
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return state["done"], statuses, state["errors"]
