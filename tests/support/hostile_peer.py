"""Hostile peers for tests: an SMTP server or an HTTP service that misbehaves on purpose.

Listens on 127.0.0.1, prints "READY <port>", then "CONNECTED" when a client connects, for the
HTTP modes "REQUEST <target>" once the whole request has arrived, and "SENT <bytes>" once the client
has gone away or everything is sent: how much the client took in (at most, as the kernel
buffers some of it). Every connection gets the same treatment.

SMTP modes (the greeting is the attack, so no TLS is needed):
  smtp-slowloris       "220-" and then one byte every 200 ms, no line end ever
  smtp-slow-lines      one "220-" continuation line every 100 ms, never a final line
  smtp-continuation    "220-" continuation lines as fast as the client takes them
  smtp-no-line-feed    bytes without any line feed, as fast as the client takes them
  smtp-huge-line       "554 " and a 64 MiB line, then CR LF
HTTP modes (answer to one POST):
  http-huge-body       200 with a body without length, sent until the client goes
  http-announced-body  200 announcing a 1 GiB body
  http-chunked         200, chunked, 64 KiB chunks without end
  http-slow-chunks     200, chunked, a 16-byte chunk every 100 ms without end
  http-echo-error      500 whose body is the request as received (headers included)
  http-gzip-bomb       500, gzip encoded: 64 MiB of zeros in about 64 KiB
  http-big-gzip-bomb   200, gzip encoded: 4 GiB of zeros in about 4 MB
  http-trickle-body    200 announcing 64 bytes, then one byte a second
PostgreSQL mode:
  pg-quote-password    asks for the password in clear, takes any, and answers every query but
                       the setting of the client encoding with an error quoting the password
                       (as sent, Base64 of "user:password" and percent-encoded); prints
                       "REFUSED <query>" for each
  pg-login-notices     asks for the password in clear, takes any, sends a NOTICE quoting it (as
                       sent, Base64 of "user:password" and percent-encoded) with its login
                       answer and before the answer to every simple query, answers
                       "SELECT version()" with a row and other simple queries as done, and
                       refuses extended queries; prints "QUERY <query>" for each simple query
An optional second argument bounds the bytes of body that http-huge-body, http-announced-body
(which then announces that many) and http-chunked send.
"""
import base64
import socket
import sys
import threading
import struct
import time
import urllib.parse
import zlib

CHUNK = 64 * 1024


class Counted:
    """A connection that counts the bytes it sends."""

    def __init__(self, conn):
        self.conn = conn
        self.sent = 0

    def sendall(self, data):
        view = memoryview(data)
        while view:
            n = self.conn.send(view)
            self.sent += n
            view = view[n:]

    def recv(self, size):
        return self.conn.recv(size)


def send_forever(conn, piece, pause=0.0):
    while True:
        conn.sendall(piece)
        if pause:
            time.sleep(pause)


def hold(conn):
    """Keeps the connection open once everything is sent, until the client goes."""
    say("SENT %d" % conn.sent)
    conn.sent = -1
    while conn.recv(65536):
        pass


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            raise ConnectionError("closed")
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        part = conn.recv(65536)
        if not part:
            raise ConnectionError("closed")
        body += part
    return data


def gzip_bomb():
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1024 * 1024)
    out = [packer.compress(zeros) for _ in range(64)]
    out.append(packer.flush())
    return b"".join(out)


def big_gzip_bomb():
    """4 GiB of zeros: one block of 16 MiB compressed and flushed to a byte boundary with the
    compressor's state reset, so the same bytes stand for every block."""
    zeros = bytes(16 * 1024 * 1024)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(256):
        crc = zlib.crc32(zeros, crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    last = b"\x03\x00"  # a final empty fixed-Huffman block
    return header + block * 256 + last + struct.pack("<II", crc, 0)


def send_bounded(conn, piece, total):
    """Sends piece over and over: without end when total is None, else total bytes."""
    if total is None:
        send_forever(conn, piece)
    while total > 0:
        conn.sendall(piece[:total])
        total -= min(total, len(piece))


SAY_LOCK = threading.Lock()


def say(line):
    """One whole line on standard output: the connections' threads print at once, and a line
    split by another thread's would read as two."""
    with SAY_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def pg_message(kind, body):
    return kind + struct.pack("!I", len(body) + 4) + body


def pg_login(conn):
    """The login of a PostgreSQL server (protocol 3.0) that asks for the password in clear and
    takes any: (user, password), or None when the client went another way."""
    while True:
        length, code = struct.unpack("!II", read_exactly(conn, 8))
        body = read_exactly(conn, length - 8)
        if code in (80877103, 80877104):  # SSL or GSSAPI encryption asked for: neither
            conn.sendall(b"N")
            continue
        if code != 196608:
            return
        break
    fields = body.split(b"\0")
    params = dict(zip(fields[0::2], fields[1::2]))
    user = params.get(b"user", b"")
    conn.sendall(pg_message(b"R", struct.pack("!I", 3)))  # the password in clear
    kind = read_exactly(conn, 1)
    (length,) = struct.unpack("!I", read_exactly(conn, 4))
    password = read_exactly(conn, length - 4).rstrip(b"\0")
    if kind != b"p":
        return None
    return user, password


PG_READY = pg_message(b"Z", b"I")


def pg_logged_in(before_ready=b""):
    """The server's answer to a login it takes: the settings Qt's driver reads, then
    before_ready (a notice, say) before the server is ready for queries."""
    settings = [(b"server_version", b"15.4"), (b"server_encoding", b"UTF8"), (b"client_encoding", b"UTF8"),
                (b"DateStyle", b"ISO, MDY"), (b"integer_datetimes", b"on"), (b"standard_conforming_strings", b"on")]
    return (pg_message(b"R", struct.pack("!I", 0))
            + b"".join(pg_message(b"S", name + b"\0" + value + b"\0") for name, value in settings)
            + pg_message(b"K", struct.pack("!II", 4242, 1)) + before_ready + PG_READY)


def pg_password_forms(user, password):
    return b"%s (%s, %s)" % (password, base64.b64encode(user + b":" + password),
                             urllib.parse.quote(password.decode("utf-8"), safe="").encode())


def pg_serve(conn, simple, extended):
    """Answers a logged-in client's messages until it goes: a simple query with simple(query)
    and ready, the first message of an extended query with extended(kind, body) (an error),
    its end (Sync) with ready."""
    failed = False
    while True:
        kind = read_exactly(conn, 1)
        (length,) = struct.unpack("!I", read_exactly(conn, 4))
        body = read_exactly(conn, length - 4)
        if kind == b"X":
            return
        if kind == b"Q":
            conn.sendall(simple(body.rstrip(b"\0")) + PG_READY)
        elif kind == b"S":  # the end of an extended query: its error was sent already
            conn.sendall(PG_READY)
            failed = False
        elif kind != b"H" and not failed:
            conn.sendall(extended(kind, body))
            failed = True


def pg_login_notices(conn):
    """A PostgreSQL server (protocol 3.0) whose notices quote the password, from its login on."""
    login = pg_login(conn)
    if login is None:
        return
    forms = pg_password_forms(*login)

    def notice(what):
        return pg_message(b"N", b"SNOTICE\0VNOTICE\0C00000\0M" + what + b" quotes the password " + forms + b"\0\0")

    def simple(query):
        say("QUERY %s" % query.decode("utf-8", "replace"))
        if query.upper().startswith(b"SELECT VERSION()"):
            return (notice(b"query notice")
                    + pg_message(b"T", struct.pack("!H", 1) + b"version\0" + struct.pack("!IhIhih", 0, 0, 25, -1, -1, 0))
                    + pg_message(b"D", struct.pack("!Hi", 1, 20) + b"PostgreSQL 15.4 test")
                    + pg_message(b"C", b"SELECT 1\0"))
        return notice(b"query notice") + pg_message(b"C", query.split(b" ")[0].upper() + b"\0")

    conn.sendall(pg_logged_in(notice(b"login notice")))
    pg_serve(conn, simple, lambda kind, body: pg_message(b"E", b"SERROR\0VERROR\00A000\0Mnot served here\0\0"))


def pg_quote_password(conn):
    """A PostgreSQL server (protocol 3.0) that quotes the password in its errors."""
    login = pg_login(conn)
    if login is None:
        return
    quoted = b"refused with password " + pg_password_forms(*login)

    def refuse(query):
        say("REFUSED %s" % query.decode("utf-8", "replace"))
        return pg_message(b"E", b"SERROR\0VERROR\0C28000\0M" + quoted + b" for: " + query + b"\0\0")

    def simple(query):
        if query.upper().startswith(b"SET CLIENT_ENCODING"):
            return pg_message(b"C", b"SET\0")
        return refuse(query)

    conn.sendall(pg_logged_in())
    pg_serve(conn, simple, lambda kind, body: refuse(body.split(b"\0")[1] if kind == b"P" else kind))


def serve(conn, mode, total=None):
    if mode == "pg-quote-password":
        pg_quote_password(conn)
        return
    if mode == "pg-login-notices":
        pg_login_notices(conn)
        return
    if mode == "smtp-slowloris":
        conn.sendall(b"220-")
        send_forever(conn, b"x", 0.2)
    if mode == "smtp-slow-lines":
        send_forever(conn, b"220-still greeting\r\n", 0.1)
    if mode == "smtp-continuation":
        send_forever(conn, (b"220-" + b"c" * 60 + b"\r\n") * 1000)
    if mode == "smtp-no-line-feed":
        send_forever(conn, b"A" * CHUNK)
    if mode == "smtp-huge-line":
        conn.sendall(b"554 ")
        for _ in range(1024):
            conn.sendall(b"x" * CHUNK)
        conn.sendall(b"\r\n")
        hold(conn)
        return

    request = read_request(conn)
    say("REQUEST %s" % request.split(b" ", 2)[1].decode("latin-1"))
    if mode == "http-huge-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
        send_bounded(conn, b"x" * CHUNK, total)
        hold(conn)
    if mode == "http-announced-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (total or 1073741824))
        send_bounded(conn, b"x" * CHUNK, total)
        hold(conn)
    if mode == "http-chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"%x\r\n" % CHUNK + b"x" * CHUNK + b"\r\n"
        send_bounded(conn, piece, None if total is None else total // CHUNK * len(piece))
        conn.sendall(b"0\r\n\r\n")
        hold(conn)
    if mode == "http-trickle-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n")
        for _ in range(64):
            conn.sendall(b" ")
            time.sleep(1)
        hold(conn)
    if mode == "http-slow-chunks":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        send_forever(conn, b"10\r\n" + b"x" * 16 + b"\r\n", 0.1)
    if mode == "http-echo-error":
        conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % len(request) + request)
        hold(conn)
    if mode == "http-gzip-bomb":
        bomb = gzip_bomb()
        conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(bomb) + bomb)
        hold(conn)
    if mode == "http-big-gzip-bomb":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BIG_BOMB[0]) + BIG_BOMB[0])
        hold(conn)


BIG_BOMB = []


def handle(conn, mode, total):
    counted = Counted(conn)
    try:
        serve(counted, mode, total)
    except OSError:
        pass
    finally:
        if counted.sent >= 0:
            say("SENT %d" % counted.sent)
        conn.close()


def main():
    mode = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else None
    if mode == "http-big-gzip-bomb":
        BIG_BOMB.append(big_gzip_bomb())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("READY %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        say("CONNECTED")
        threading.Thread(target=handle, args=(conn, mode, total), daemon=True).start()


if __name__ == "__main__":
    main()
