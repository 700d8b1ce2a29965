"""SMTP relay for tests: implicit TLS from the first byte, AUTH PLAIN required.

Usage: smtp_server.py --cert CERT --key KEY --record FILE --user USER --password PASSWORD

Prints "PORT <n>" once listening on 127.0.0.1, then serves until its standard input closes (so
it never outlives the test that started it). Every RCPT and every message is appended to the
record file as one JSON line, written before the reply goes out:
  {"event": "rcpt", "address": ..., "accepted": bool}
  {"event": "message", "helo": ..., "login": ..., "mail_from": ..., "mail_options": [...],
   "rcpt_tos": [...], "data_b64": ..., "accepted": bool}
Senders whose local part is "refuse" and recipients whose local part is "inconnu" are
refused (550); a message containing "REFUSE" is
refused at the end of its data (554).
"""

import argparse
import asyncio
import base64
import json
import logging
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.startswith("refuse@"):
            return "550 5.7.1 Expéditeur refusé"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        accepted = not address.startswith("inconnu@")
        self.recorder.write({"event": "rcpt", "address": address, "accepted": accepted})
        if not accepted:
            return "550 5.1.1 Destinataire inconnu"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        accepted = b"REFUSE" not in data
        self.recorder.write({
            "event": "message",
            "helo": session.host_name,
            "login": session.auth_data,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "data_b64": base64.b64encode(data).decode(),
            "accepted": accepted,
        })
        if not accepted:
            return "554 5.6.0 Message refusé"
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    warnings.simplefilter("ignore")  # AUTH over what it thinks is plain text: it is TLS

    def authenticator(server, session, envelope, mechanism, auth_data):
        # The user, or a "refuse@" sender that gets as far as MAIL FROM, with the password.
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and (auth_data.login == args.user.encode()
                   or auth_data.login.startswith(b"refuse@"))
              and auth_data.password == args.password.encode())
        # handled=False: the library answers 535 itself on failure
        login = auth_data.login.decode() if ok else None
        return AuthResult(success=ok, handled=False, auth_data=login)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(Recorder(args.record))
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        # The whole connection is TLS, which this SMTP class cannot see on its own.
        return SMTP(handler, authenticator=authenticator, auth_required=True,
                    auth_require_tls=False, auth_exclude_mechanism=["LOGIN"],
                    enable_SMTPUTF8=True, hostname="relais.test", loop=loop)

    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=context))
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)

    def wait_for_eof():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
