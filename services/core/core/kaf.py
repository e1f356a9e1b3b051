"""The core names the API firewall (`kaf`) binds: base64 decoding of the
stored OpenAPI documents, the MD5 key of a host list, IDNA normalisation of
host lists and the system service command.
"""
import base64
import hashlib
import re
import subprocess

__all__ = ["b64d", "get_md5", "idna_vhost_list_normalization",
           "system_service_cmd"]


def b64d(text, urlsafe, q_ec, q_log):
    """Decodes base64 `text` into UTF-8 text; `urlsafe` selects the URL-safe
    alphabet. Raises on malformed input: callers catch and log."""
    if isinstance(text, str):
        text = text.encode("ascii")
    raw = base64.urlsafe_b64decode(text) if urlsafe else base64.b64decode(text)
    return raw.decode("utf-8")


def get_md5(text, q_ec, q_log):
    """32 lower-case hex digits of the MD5 of the UTF-8 bytes of `text`; the
    nginx side digests the same bytes of the same key."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return hashlib.md5(text).hexdigest()


# Host lists are separated by blanks, commas or semicolons; separators are
# kept as written so only the host names change.
_SEP = re.compile(r"([\s,;]+)")
_PORT = re.compile(r"^(.*?)(:\d+)$")


def _idna_host(host):
    m = _PORT.match(host)
    name, port = (m.group(1), m.group(2)) if m else (host, "")
    labels = []
    for label in name.split("."):
        if label.isascii():
            labels.append(label.lower())
        else:
            labels.append(label.encode("idna").decode("ascii"))
    return ".".join(labels) + port


def idna_vhost_list_normalization(text, q_ec, q_log):
    """Host names of a host list in lower-case IDNA form. A host that IDNA
    refuses is kept lower-cased rather than dropping the whole list."""
    out = []
    for part in _SEP.split(text):
        if not part or _SEP.fullmatch(part):
            out.append(part)
            continue
        try:
            out.append(_idna_host(part))
        except UnicodeError:
            out.append(part.lower())
    return "".join(out)


def system_service_cmd(service, action, q_ec, q_log):
    """Runs the machine's `service` command for `service` and `action` and
    returns its exit status (0: running, for "status"). The command gets an
    argument list, never a shell line, so names cannot inject commands; its
    output is discarded. A missing command raises (callers catch and log)."""
    done = subprocess.run(["service", str(service), str(action)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, check=False)
    return done.returncode
