"""smtp_send.py PORT SENDER RECIPIENT[,RECIPIENT...] < MESSAGE

Hands one message over SMTP to 127.0.0.1:PORT; an empty SENDER is the null
sender. Exits 0 when the server accepted it, 1 otherwise."""
import re
import smtplib
import sys


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    port, sender, recipients = int(sys.argv[1]), sys.argv[2], sys.argv[3].split(",")
    # SMTP lines end in CRLF; a message sent with bare newlines would gain an
    # empty last line.
    message = re.sub(rb"(?<!\r)\n", b"\r\n", sys.stdin.buffer.read())
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
            refused = smtp.sendmail(sender, recipients, message)
    except (OSError, smtplib.SMTPException) as error:
        sys.stderr.write(f"smtp_send: {error}\n")
        return 1
    if refused:
        sys.stderr.write(f"smtp_send: refused {refused}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
