"""A real SMTP server for tests (aiosmtpd), on 127.0.0.1.

Modes: "starttls" (plain greeting, STARTTLS offered and required before AUTH),
"implicit" (TLS from the first byte), "plain" (no TLS at all, so STARTTLS is refused).
AUTH LOGIN with one user and password. Prints "READY <port>" once listening, then one JSON
line per accepted message: {"mail_from", "rcpt_tos", "data"} (data as UTF-8 text).
Misbehaviours: --code-only answers the end of DATA with "250" and no text;
--hang-at MAIL|RCPT|DATA never answers that command (DATA: the end of the message); --close-at
MAIL|RCPT|DATA closes the connection there, without a reply, and takes nothing; --close-after
closes it right after the reply; --garble-at sends bytes that are no TLS record before it.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, args):
        self.args = args

    async def _maybe_hang(self, command, server):
        """True when the connection was closed here: the command is then not carried out."""
        if self.args.hang_at == command:
            await asyncio.sleep(3600)
        if self.args.close_at == command:
            server.transport.close()
            return True
        if self.args.close_after == command:
            # After the reply, which is written before the loop runs this.
            asyncio.get_running_loop().call_soon(server.transport.close)
        if self.args.garble_at == command:
            # Bytes that are no TLS record, past the TLS layer onto the connection itself.
            os.write(server.transport.get_extra_info("socket").fileno(), b"no TLS record here\r\n")
        return False

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if await self._maybe_hang("MAIL", server):
            return "421 closing"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if await self._maybe_hang("RCPT", server):
            return "421 closing"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if await self._maybe_hang("DATA", server):
            return "421 closing"
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
        return "250" if self.args.code_only else "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["starttls", "implicit", "plain"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--code-only", action="store_true")
    parser.add_argument("--hang-at", choices=["MAIL", "RCPT", "DATA"])
    parser.add_argument("--close-at", choices=["MAIL", "RCPT", "DATA"])
    parser.add_argument("--close-after", choices=["MAIL", "RCPT", "DATA"])
    parser.add_argument("--garble-at", choices=["MAIL", "RCPT", "DATA"])
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False)

    def factory():
        return SMTP(Handler(args), hostname="localhost", authenticator=authenticator,
                    auth_require_tls=args.mode == "starttls",
                    tls_context=context if args.mode == "starttls" else None,
                    require_starttls=args.mode == "starttls")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", args.port, ssl=context if args.mode == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
