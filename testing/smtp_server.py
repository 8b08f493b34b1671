"""A submission server for the mail tests (python3-aiosmtpd).

    smtp_server.py OUT_DIR MODE [--cert C --key K] [--login USER:PASSWORD] [--refuse ADDRESS]

MODE: "starttls" (STARTTLS offered and required before mail), "implicit"
(TLS from the first byte) or "plain" (no TLS at all). Prints "PORT n" once
it listens. Every accepted message is written to OUT_DIR/N.eml (the bytes
as received) and OUT_DIR/N.rcpt (the envelope's recipients, one a line), each whole when it appears,
the .rcpt last.
"""
import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_whole(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("mode", choices=["starttls", "implicit", "plain"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--login")
    parser.add_argument("--refuse", action="append", default=[])
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    count = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 No such mailbox here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            base = os.path.join(args.out, str(count[0]))
            # Each file appears whole (the reader may look at any moment),
            # the recipients last: their file says the message is there.
            write_whole(base + ".eml", envelope.original_content or envelope.content)
            write_whole(base + ".rcpt", "".join(r + "\n" for r in envelope.rcpt_tos).encode())
            return "250 Message accepted"

    def authenticate(server, session, envelope, mechanism, auth_data):
        if not args.login or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, password = args.login.split(":", 1)
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False)

    def factory():
        kwargs = dict(decode_data=False, hostname="velmora-test")
        if args.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        if args.login:
            kwargs.update(authenticator=authenticate, auth_required=True, auth_require_tls=args.mode == "starttls")  # implicit TLS: the socket is TLS already
        return SMTP(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=context if args.mode == "implicit" else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
