"""Logging of the Python side: records go on `q_log`, one writer process
appends them to the log file.

A record is a dict with "time", "level", "category" and "message"; the
writer turns it into one line "<time> <level> <category> <message>".
"""
import datetime
import os
import sys

__all__ = ["LOG_LEVELS", "log_processing", "q_log_processing",
           "format_log_record", "make_log_record", "LOG_STOP"]

LOG_LEVELS = ("debug", "info", "warn", "error")

# Put on q_log to make q_log_processing return (tests, orderly shutdown).
LOG_STOP = None


def _now():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


def make_log_record(level, category, message):
    return {"time": _now(), "level": str(level), "category": str(category),
            "message": str(message)}


def format_log_record(rec):
    """One line of the log file; newlines in the message are escaped so a
    record never spans lines."""
    msg = str(rec.get("message", "")).replace("\r", "\\r").replace("\n", "\\n")
    return "{} {} {} {}".format(rec.get("time", _now()), rec.get("level", ""),
                                rec.get("category", ""), msg)


def log_processing(q_ec, q_log, level, category, message):
    """Queues one log record. Never raises: logging must not break a caller.
    `q_ec` is accepted for the call shape only; log records are not events."""
    try:
        rec = make_log_record(level, category, message)
        if q_log is None:
            sys.stderr.write(format_log_record(rec) + "\n")
            return False
        q_log.put(rec)
        return True
    except Exception:
        return False


def q_log_processing(log_file, q_log):
    """Writer process: appends every record of `q_log` to `log_file`, one
    line each, flushed at once so a killed writer loses nothing already
    taken. Returns when it takes LOG_STOP (None)."""
    d = os.path.dirname(log_file)
    if d:
        try:
            os.makedirs(d, exist_ok=True)
        except OSError:
            pass
    while True:
        try:
            rec = q_log.get()
        except (EOFError, OSError, KeyboardInterrupt):
            return
        if rec is LOG_STOP:
            return
        try:
            if not isinstance(rec, dict):
                rec = {"message": rec}
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(format_log_record(rec) + "\n")
        except Exception as e:
            try:
                sys.stderr.write("log writer: {}\n".format(e))
            except Exception:
                pass
