"""A certificate authority of the tests' own, and a certificate for 127.0.0.1 signed by it."""
import os
import shutil
import subprocess


def make_test_ca(folder, addresses=("127.0.0.1",), names=()):
    """Writes ca.pem, server.pem (for `addresses` and the host `names`) and server.key into `folder`, the system's
    bundle with the test CA added as bundle.pem, and a hashed folder certs/ holding the test CA.
    Returns the paths of the bundle and the hashed folder."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=crawler test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as out:
        out.write("subjectAltName=%s\n" % ",".join(["IP:" + a for a in addresses] +
                                                   ["DNS:" + n for n in names]))
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    bundle = os.path.join(folder, "bundle.pem")
    with open(bundle, "wb") as out:
        for source in ["/etc/ssl/certs/ca-certificates.crt", os.path.join(folder, "ca.pem")]:
            if os.path.exists(source):
                with open(source, "rb") as f:
                    out.write(f.read())
    hashed = os.path.join(folder, "certs")
    os.makedirs(hashed)
    shutil.copy(os.path.join(folder, "ca.pem"), hashed)
    openssl("rehash", hashed)
    return bundle, hashed
