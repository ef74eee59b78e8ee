#!/usr/bin/env python3
"""A read-only FTPS server with explicit TLS that answers MLSD and MLST, for loopback tests.

TLS is required for login and for every data connection, TLS 1.2 at least. The served folder is
the root ("/") of the FTP name space. After binding its port the process runs as the test user,
so it can read only what that user can read.
"""
import argparse
import logging
import os
import pwd
import sys

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class DataHandler(TLS_DTPHandler):
    """A data connection that the client may secure before it sends the transfer command, and may
    give up unused.

    libcurl (and so the client under test) starts the data connection's TLS handshake as soon as it
    connects, before it sends RETR or MLSD. The stock handler takes input on a data connection that
    has no transfer yet for a hang-up and closes it, which breaks every such transfer; so this one
    waits for the handshake instead.

    The client also opens a data connection after EPSV and then closes it unused when a later
    command fails (SIZE shows the offset is past the end). Such a connection carried no transfer,
    so its end gets no reply: the stock handler would answer "226 Transfer complete." on the
    control connection, where the client reads it as the reply to its next command. And its
    hang-up must be watched for: a readable socket left unwatched keeps the one-process server's
    event loop spinning until the next EPSV.
    """

    def _transfer_started(self):
        return self.receive or self._initialized

    def readable(self):
        if self._ssl_accepting or not self._transfer_started():
            return True
        return super().readable()

    def handle_read_event(self):
        if self._ssl_accepting or self._transfer_started():
            super().handle_read_event()
            return
        # Nothing is due from the client here before a transfer command: this is its hang-up.
        try:
            self.socket.recv(1)
        except SSL.WantReadError:
            return
        except (SSL.Error, OSError):
            pass
        self._close_unused()

    def handle_close(self):
        if self._transfer_started():
            super().handle_close()
        else:
            self._close_unused()

    def _close_unused(self):
        # The peer is gone: no TLS close to exchange, and no reply on the control connection.
        self._error = True
        self._resp = ()
        self.close()


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--passive", required=True, help="FIRST-LAST")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state", required=True, help="state folder (identifies this process)")
    return parser.parse_args()


def tls_context(cert: str, key: str) -> SSL.Context:
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.set_min_proto_version(SSL.TLS1_2_VERSION)
    context.set_options(SSL.OP_NO_COMPRESSION)
    context.use_certificate_chain_file(cert)
    context.use_privatekey_file(key)
    context.check_privatekey()
    return context


def drop_privileges(user: str) -> None:
    entry = pwd.getpwnam(user)
    os.setgroups([])
    os.setgid(entry.pw_gid)
    os.setuid(entry.pw_uid)
    os.environ["HOME"] = entry.pw_dir


def main() -> int:
    args = parse_arguments()
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(message)s")
    first, last = (int(p) for p in args.passive.split("-"))

    authorizer = DummyAuthorizer()
    # e: change folder, l: list, r: retrieve. Nothing that writes.
    authorizer.add_user(args.user, args.password, homedir=args.root, perm="elr")

    handler = TLS_FTPHandler
    handler.authorizer = authorizer
    handler.dtp_handler = DataHandler
    handler.ssl_context = tls_context(args.cert, args.key)
    handler.tls_control_required = True
    handler.tls_data_required = True
    handler.masquerade_address = args.host
    handler.passive_ports = range(first, last + 1)
    handler.permit_foreign_addresses = False
    handler.banner = "Quillmere loopback test server (MLSD, explicit TLS)"
    handler.timeout = 300

    server = FTPServer((args.host, args.port), handler)
    server.max_cons = 0
    server.max_cons_per_ip = 0
    if os.geteuid() == 0:
        drop_privileges(args.user)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
