"""server_root.py -- the files every server root holds, and the writers the kinds use.

Documents, the self-signed certificate, templates filled from templates/, and edits of the
distribution's files that fail loudly when the text they replace is missing.
"""

import os
import string
import subprocess

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")

# Documents every server serves; the same bytes with and without the shim.
BIG_BODY_SIZE = 1 << 20

# Documents carry a fixed time in the past: servers mark the validator of a file
# changed within the last second as weak, which would make two runs differ.
DOCUMENT_TIME = 1700000000


def fill_template(name, **values):
    with open(os.path.join(TEMPLATES, name)) as f:
        return string.Template(f.read()).substitute(values)


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    os.chmod(path, mode)
    os.utime(path, (DOCUMENT_TIME, DOCUMENT_TIME))


def edit_file(path, *replacements):
    """Replaces each (old, new) in the file; an old text that is missing is an error, so a
    changed distribution file fails loudly instead of being run unchanged."""
    with open(path) as f:
        text = f.read()
    for old, new in replacements:
        if old not in text:
            raise RuntimeError("%s: %r not found" % (path, old))
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)


def make_certificate(conf_dir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(conf_dir, "server.key"),
                    "-out", os.path.join(conf_dir, "server.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_documents(docroot):
    write_file(os.path.join(docroot, "index.html"), "<html><body>vostrel test page</body></html>\n")
    write_file(os.path.join(docroot, "img/a.gif"), b"GIF89a" + bytes(range(256)) * 4)
    write_file(os.path.join(docroot, "img/b.png"), b"\x89PNG\r\n" + bytes(100))
    write_file(os.path.join(docroot, "shop/x/cart.html"), "<p>cart</p>\n")
    write_file(os.path.join(docroot, "docs/page.html"), "<p>docs</p>\n" * 40)
    write_file(os.path.join(docroot, "big.bin"),
               bytes((i * 7) & 0xFF for i in range(BIG_BODY_SIZE)))
    # mod_asis sends these with the status and headers they carry.
    write_file(os.path.join(docroot, "status/500.asis"),
               "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
               "Content-Length: 5\r\n\r\nboom\n")
    write_file(os.path.join(docroot, "status/vo.asis"),
               "Status: 200 OK\r\nVo-Status: 503\r\nContent-Type: text/plain\r\n"
               "Content-Length: 3\r\n\r\nvo\n")
    # lighttpd's stand-ins (CGI scripts; no mod_asis there).
    write_file(os.path.join(docroot, "status/500.sh"),
               "printf 'Status: 500 Internal Server Error\\r\\nContent-Type: text/plain\\r\\n\\r\\nboom\\n'\n",
               0o755)
    write_file(os.path.join(docroot, "status/vo.html"), "vo\n")
