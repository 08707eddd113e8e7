#!/usr/bin/env python3
"""The release test's own time-stamp server: it answers RFC 3161 requests
POSTed over HTTP with `openssl ts -reply`, listens on the loopback address
only, on a port the system picks, and exits by itself after LIFETIME seconds.

    timestamp_server.py PORT_FILE TSA_CONFIG LIFETIME

PORT_FILE receives the port once the server listens; TSA_CONFIG is the
`openssl ts` configuration naming the server's certificate and key.
"""
import http.server
import os
import signal
import subprocess
import sys

port_file, tsa_config, lifetime = sys.argv[1], sys.argv[2], int(sys.argv[3])


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        answer = subprocess.run(
            ["openssl", "ts", "-reply", "-config", tsa_config,
             "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True)
        if answer.returncode != 0:
            sys.stderr.write(answer.stderr.decode(errors="replace"))
            self.send_error(500, "openssl ts could not answer")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(answer.stdout)))
        self.end_headers()
        self.wfile.write(answer.stdout)


# SIGALRM's default action ends the process: a test that never stops the
# server leaves nothing running for long.
signal.alarm(lifetime)
server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
# Written whole and then renamed, so that the test never reads half a number.
with open(port_file + ".new", "w") as f:
    f.write(f"{server.server_address[1]}\n")
os.replace(port_file + ".new", port_file)
server.serve_forever()
