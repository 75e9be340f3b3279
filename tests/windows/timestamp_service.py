#!/usr/bin/python3
"""A local RFC 3161 time-stamping service over HTTP, for the signing tests: each POSTed
time-stamp query is answered by `openssl ts -reply`, signed with the TSA certificate and
key in DIR. Writes DIR/port once it listens, and logs every answered query to
DIR/queries.log.

usage: timestamp_service.py DIR
"""
import http.server
import subprocess
import sys
import tempfile
from pathlib import Path

DIR = Path(sys.argv[1]).resolve()
CONFIG = f"""
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {DIR}/serial
crypto_device = builtin
signer_cert = {DIR}/tsa.pem
certs = {DIR}/tsa-chain.pem
signer_key = {DIR}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "query.tsq").write_bytes(query)
            result = subprocess.run(["openssl", "ts", "-reply", "-config", str(DIR / "tsa.cnf"),
                                     "-queryfile", f"{work}/query.tsq", "-out", f"{work}/reply.tsr"],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                self.send_error(500, result.stderr.strip().splitlines()[-1] if result.stderr else "openssl ts")
                return
            reply = (Path(work) / "reply.tsr").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        with open(DIR / "queries.log", "a") as log:
            log.write(f"{self.headers.get('Content-Type')} {len(query)}\n")

    def log_message(self, *args):
        pass


def main():
    (DIR / "tsa.cnf").write_text(CONFIG)
    (DIR / "serial").write_text("01\n")
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    (DIR / "port").write_text(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
