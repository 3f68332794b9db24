"""The pictures' server of the delayed-link benchmark, run in the server's network namespace:
serves the files of a folder over HTTP/1.1 with keep-alive, on http or https, with an ETag and a
Last-Modified date for each and "304 Not Modified" to a conditional request for a file the
client holds, and prints its port when it listens.

usage: link_server.py FOLDER ADDRESS [CERTIFICATE KEY]"""
import email.utils
import http.server
import os
import ssl
import sys


class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(sys.argv[1], self.path.split("?")[0].lstrip("/"))
        try:
            with open(path, "rb") as f:
                body = f.read()
            status = os.stat(path)
        except OSError:
            self.send_error(404)
            return
        # Validators, and "304 Not Modified" to a request that holds the file already.
        etag = '"%x-%x"' % (status.st_mtime_ns, status.st_size)
        modified = email.utils.formatdate(int(status.st_mtime), usegmt=True)
        since = self.headers.get("If-Modified-Since")
        try:
            fresh = since is not None and email.utils.parsedate_to_datetime(since).timestamp() >= int(status.st_mtime)
        except (TypeError, ValueError):
            fresh = False
        if self.headers.get("If-None-Match") == etag or (fresh and "If-None-Match" not in self.headers):
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/html" if path.endswith(".html") else "image/jpeg")
        self.end_headers()
        self.wfile.write(body)


def main():
    httpd = http.server.ThreadingHTTPServer((sys.argv[2], 0), Files)
    httpd.daemon_threads = True
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        # Each connection's handshake in its own thread, at its first read: one done in accept()
        # would hold every other connection up behind it.
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True,
                                           do_handshake_on_connect=False)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
