"""Drives kelvor behind Postfix, inside the world that postfix_chaos.sh has
built. Each run sends COUNT messages over SMTP through a bounded pool of
clients, a tenth of them marked for dropping, flushes the queue until it is
empty (within SECONDS) and counts what each mailbox got, by Message-ID and a
hash of the body. The first run is calm; during the second the stand-in daemon
is killed and restarted and the spool file system filled at random moments.

usage: postfix_chaos.py COUNT CLIENTS SECONDS
Environment: WORLD_ROOT, WORLD_PORT, WORLD_MAILLOG, WORLD_SYSLOG, SPOOL (from
world.sh)."""
import hashlib
import os
import random
import re
import signal
import smtplib
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.environ["WORLD_ROOT"]
PORT = int(os.environ["WORLD_PORT"])
MAILLOG = os.environ["WORLD_MAILLOG"]
SYSLOG = os.environ["WORLD_SYSLOG"]
SPOOL = os.environ["SPOOL"]
SOCKET = SPOOL + "/kelvord.sock"
FILL = SPOOL + "/.fill"
RECIPIENTS = ["alice", "bob"]
SENDER = "carol@test.example"  # bounces, if any, land in carol's mailbox
MARKER = b"X-Kelvord-Verdict: drop"


class Daemon:
    def __init__(self):
        self.process = None

    def start(self):
        # A killed daemon leaves its socket behind; wait for the new one's.
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        log = open(ROOT + "/kelvord.log", "ab")
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=kelvord", "--regid=kelvord", "--init-groups", ROOT + "/bin/kelvord", "-p"],
            stderr=log, start_new_session=True)
        log.close()
        for _ in range(500):
            if os.path.exists(SOCKET):
                return
            time.sleep(0.01)
        raise SystemExit("the daemon did not come up")

    def kill(self, how):
        # SIGKILL to the group ends conversations in flight as well.
        if how == signal.SIGKILL:
            os.killpg(self.process.pid, signal.SIGKILL)
        else:
            self.process.send_signal(how)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"the daemon did not end within 60 s of signal {how}")


def make_message(name, i, rng):
    marked = i % 10 == 0
    lines = [f"Line {n} of message {i}: " + "".join(rng.choice("abcdefgh .,") for _ in range(rng.randint(0, 70)))
             for n in range(rng.randint(3, 40))]
    if rng.random() < 0.2:
        lines.insert(1, ".")
    body = ("\r\n".join(lines) + "\r\n").encode()
    head = (f"From: {SENDER}\r\nTo: many\r\nSubject: {name} {i}\r\nMessage-ID: <{name}-{i}@bench>\r\n").encode()
    if marked:
        head += MARKER + b"\r\n"
    stored_body = body.replace(b"\r\n", b"\n")
    return {"id": f"{name}-{i}", "data": head + b"\r\n" + body, "marked": marked,
            "to": RECIPIENTS[i % len(RECIPIENTS)], "hash": hashlib.sha256(stored_body).hexdigest()}


def send_share(messages, failures):
    smtp = None
    for m in messages:
        for _ in range(5):
            try:
                if smtp is None:
                    smtp = smtplib.SMTP("127.0.0.1", PORT, timeout=60)
                smtp.sendmail(SENDER, [m["to"] + "@test.example"], m["data"])
                m["sent"] = True
                break
            except (OSError, smtplib.SMTPException):
                smtp = None
                time.sleep(0.2)
        else:
            failures.append(m["id"])
    if smtp is not None:
        try:
            smtp.quit()
        except (OSError, smtplib.SMTPException):
            pass


def fill_spool():
    try:
        with open(FILL, "wb") as f:
            block = b"\0" * 65536
            while True:
                f.write(block)
                f.flush()
    except OSError:
        pass


def chaos(daemon, stop, rng, counts):
    while not stop.is_set():
        stop.wait(rng.uniform(0.2, 1.5))
        if stop.is_set():
            break
        if rng.random() < 0.6:
            daemon.kill(rng.choice([signal.SIGKILL, signal.SIGTERM]))
            counts["daemon kills"] += 1
            time.sleep(rng.uniform(0.0, 0.8))
            daemon.start()
        else:
            fill_spool()
            counts["spool fills"] += 1
            time.sleep(rng.uniform(0.1, 1.0))
            os.unlink(FILL)


def queue_size():
    out = subprocess.run(["postqueue", "-j"], capture_output=True, text=True).stdout
    return out.count('"queue_id"')


def mailbox(user):
    found = []
    for sub in ("new", "cur"):
        d = f"{ROOT}/home/{user}/Maildir/{sub}"
        if os.path.isdir(d):
            found += [os.path.join(d, f) for f in os.listdir(d)]
    return found


# kelvor's reasons for a temporary failure, by the first error it logged.
FAILURES = [("no daemon", "failed to connect()"),
            ("daemon gone mid-conversation", "failed to send()"),
            ("daemon gone mid-conversation", "failed to recv()"),
            ("daemon gone mid-conversation", "Failed to recv() final result"),
            ("spool full", "failed to write a_tmp_file"),
            ("spool full", "Failed to create temp dir"),
            ("spool full", "failed to open a_tmp_file")]


def log_since(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def kelvor_failures(log):
    counts = {}
    for line in log.splitlines():
        if "failing with EX_TEMPFAIL" in line:
            continue
        for reason, text in FAILURES:
            if text in line:
                counts[reason] = counts.get(reason, 0) + 1
                break
    return ", ".join(f"{n} {reason}" for reason, n in sorted(counts.items())) or "none"


def run(name, count, clients, seconds, faults):
    rng = random.Random(name)
    messages = [make_message(name, i, rng) for i in range(count)]
    log_start = os.path.getsize(MAILLOG)
    syslog_start = os.path.getsize(SYSLOG)
    daemon = Daemon()
    daemon.start()
    counts = {"daemon kills": 0, "spool fills": 0}
    stop = threading.Event()
    chaos_thread = threading.Thread(target=chaos, args=(daemon, stop, random.Random(name + "chaos"), counts))

    began = time.monotonic()
    if faults:
        chaos_thread.start()
    failures = []
    shares = [messages[k::clients] for k in range(clients)]
    with ThreadPoolExecutor(clients) as pool:
        for share in shares:
            pool.submit(send_share, share, failures)
    sent_at = time.monotonic()
    if faults:
        # Faults go on while Postfix works through the queue, until only a
        # twentieth of the messages is left in it.
        chaos_end = time.monotonic() + seconds / 2
        while time.monotonic() < chaos_end and queue_size() > count // 20:
            time.sleep(0.5)
        stop.set()
        chaos_thread.join()
    flushes = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if queue_size() == 0:
            time.sleep(0.5)
            if queue_size() == 0:
                break
        subprocess.run(["postqueue", "-f"])
        flushes += 1
        time.sleep(1)
    ended = time.monotonic()
    left = queue_size()
    daemon.kill(signal.SIGTERM)

    copies = {}
    for user in RECIPIENTS:
        for path in mailbox(user):
            data = open(path, "rb").read()
            found = re.search(rb"^Message-ID: <([^>@]*)@bench>", data, re.M)
            if not found:
                continue
            head_end = data.find(b"\n\n")
            body_hash = hashlib.sha256(data[head_end + 2:]).hexdigest()
            copies.setdefault(found.group(1).decode(), []).append((user, body_hash))
    sent = [m for m in messages if m.get("sent")]
    once = dup = lost = marked_delivered = dropped = altered = 0
    for m in sent:
        got = copies.get(m["id"], [])
        if m["marked"]:
            if got:
                marked_delivered += 1
            else:
                dropped += 1
            continue
        right = [c for c in got if c == (m["to"], m["hash"])]
        if len(got) == 0:
            lost += 1
        elif len(got) > 1:
            dup += 1
        elif len(right) == 1:
            once += 1
        else:
            altered += 1
    log = log_since(MAILLOG, log_start)
    deferrals = len(re.findall(r"relay=kelvor.* status=deferred", log))
    suspended = len(re.findall(r"status=deferred \(delivery temporarily suspended", log))
    bounced = len(re.findall(r"status=bounced", log))
    clean = sum(1 for m in sent if not m["marked"])
    marked = len(sent) - clean
    took = ended - began
    print(f"run: {name} ({'daemon killed {daemon kills} times, spool filled {spool fills} times'.format(**counts) if faults else 'no faults'})")
    print(f"  sent {len(sent)} of {count} ({clean} clean, {marked} marked; {len(failures)} refused) "
          f"in {sent_at - began:.1f} s through {clients} SMTP clients")
    print(f"  delivered exactly once {once} of {clean}, dropped as marked {dropped} of {marked}")
    print(f"  duplicates {dup}, lost {lost}, body altered {altered}, marked delivered {marked_delivered}, "
          f"bounced {bounced}, still queued {left}")
    print(f"  deferrals in Postfix's log {deferrals} by kelvor, {suspended} while the transport was suspended; "
          f"{flushes} flushes")
    print(f"  kelvor's temporary failures: {kelvor_failures(log_since(SYSLOG, syslog_start))}")
    print(f"  end to end {took:.1f} s, {len(sent) / took:.1f} msgs/s")
    good = len(sent) == count and once == clean and dropped == marked and left == 0 and bounced == 0
    return good, len(sent) / took


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    count, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    calm_good, calm_rate = run("calm", count, clients, seconds, False)
    chaos_good, chaos_rate = run("chaos", count, clients, seconds, True)
    print(f"throughput under chaos / calm: {chaos_rate / calm_rate:.2f}")
    return 0 if calm_good and chaos_good else 1


if __name__ == "__main__":
    sys.exit(main())
