"""Runs a command where every name lookup hangs: in a network and mount namespace of its own
(made by `unshare`, as root), with a name server on its loopback that takes every query and never
answers, and a resolv.conf that waits 10 s for it.

    unshare --net --mount python3 slow_dns.py COMMAND [ARG...]

Exits with the command's status. `wrapper()` gives the prefix; `available()` says why it cannot
run here, or None. With SLOW_DNS_SERVE=FOLDER:PORT in its environment, the files of FOLDER are
served on 127.0.0.1:PORT inside the namespace too (a page there can name hosts that hang)."""
import functools
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.abspath(__file__)
WAIT = 10  # seconds a lookup hangs


def available():
    if os.geteuid() != 0:
        return "name servers in a namespace of their own need root"
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "no unshare or ip here"
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "unshare cannot make namespaces here"
    return None


def wrapper():
    return ("/usr/bin/unshare", "--net", "--mount", "--", sys.executable, HERE)


def swallow(kind):
    """Takes every query on 127.0.0.1:53 and answers none."""
    sock = socket.socket(socket.AF_INET, kind)
    sock.bind(("127.0.0.1", 53))
    if kind == socket.SOCK_DGRAM:
        while True:
            sock.recvfrom(4096)
    sock.listen(16)
    held = []
    while True:
        held.append(sock.accept()[0])


def main():
    # Terminal signals are the command's business; this process only waits for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf = tempfile.NamedTemporaryFile("w", prefix="slow-dns-", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % WAIT)
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        threading.Thread(target=swallow, args=(kind,), daemon=True).start()
    serve = os.environ.pop("SLOW_DNS_SERVE", "")
    if serve:
        folder, port = serve.rsplit(":", 1)
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
        handler.log_message = lambda *args: None
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    def terminal_signals_back():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    child = subprocess.Popen(sys.argv[1:], preexec_fn=terminal_signals_back)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: child.send_signal(number))
    status = child.wait()
    os.unlink(conf.name)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
