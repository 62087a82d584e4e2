# A scanner daemon written from kelvor(1), section WRITING A SCANNER DAEMON,
# and nothing else: the test holds the page to what kelvor really does.
#
# Usage: page_daemon.py SOCKET GROUP RECORD [UMASK]
# Serves clients one after another until SIGTERM. The verdict is the text of
# the message's "X-Page-Status:" header (default "0"), written as the status
# with a newline;
# an "X-Page-Leave: NAME" header makes it leave a file NAME in the spool
# directory. Each conversation is one line in RECORD:
#   dir <TAB> sender <TAB> recipients joined by "," <TAB> message size <TAB> status
# With UMASK, the socket is bound under that mask and left as it comes out,
# the way the page warns against.
import os
import signal
import socket
import sys

FIELD = 8192 + 1024
END = b"\x03"
REPLY = b"k"


def make_socket(path, group, umask):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if umask is not None:
        old = os.umask(umask)
        server.bind(path)
        os.umask(old)
        server.listen(16)
        return server
    temporary = path + ".new"
    if os.path.exists(temporary):
        os.unlink(temporary)
    server.bind(temporary)
    os.chown(temporary, -1, group)
    os.chmod(temporary, 0o660)
    server.listen(16)
    os.rename(temporary, path)
    return server


def header(message, name):
    for line in message.split(b"\n"):
        if line in (b"", b"\r"):
            break
        if line.lower().startswith(name.lower() + b":"):
            return line[len(name) + 1:].strip()
    return None


def serve(client, record):
    directory = client.recv(FIELD)
    client.sendall(REPLY)
    sender = client.recv(FIELD)
    client.sendall(REPLY)
    recipients = []
    while True:
        field = client.recv(FIELD)
        if field == END or field == b"":
            break
        recipients.append(field)
        client.sendall(REPLY)
    spool = directory.decode()
    with open(os.path.join(spool, "email.txt"), "rb") as f:
        message = f.read()
    status = header(message, b"X-Page-Status") or b"0"
    leave = header(message, b"X-Page-Leave")
    if leave:
        with open(os.path.join(spool, leave.decode()), "w") as f:
            f.write("left by the daemon\n")
    # The record is complete before kelvor can act on the status.
    line = "\t".join([spool, sender.decode(), ",".join(r.decode() for r in recipients),
                      str(len(message)), status.decode()])
    with open(record, "a") as f:
        f.write(line + "\n")
    client.send(status + b"\n")


def main():
    path, group, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    umask = int(sys.argv[4], 8) if len(sys.argv) > 4 else None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = make_socket(path, group, umask)
    while True:
        client, _ = server.accept()
        with client:
            serve(client, record)


main()
