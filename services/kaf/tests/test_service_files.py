"""create_kaf: the gunicorn configuration and logging INI of the API-firewall
service, written by compare-and-replace."""
import configparser
import os
import queue
import stat

import pytest

import kaf
from generator_helpers import drain

INI = (
    "[loggers]\nkeys=root, gunicorn.error, gunicorn.access\n\n"
    "[handlers]\nkeys=error_file, access_file\n\n"
    "[formatters]\nkeys=generic, access\n\n"
    "[logger_root]\nlevel=ERROR\nhandlers=error_file\n\n"
    "[logger_gunicorn.error]\nlevel=ERROR\nhandlers=error_file\npropagate=1\n"
    "qualname=gunicorn.error\n\n"
    "[logger_gunicorn.access]\nlevel=INFO\nhandlers=access_file\npropagate=0\n"
    "qualname=gunicorn.access\n\n"
    "[handler_error_file]\nclass=logging.handlers.TimedRotatingFileHandler\n"
    "formatter=generic\n"
    "args=('/var/log/kwaf/kaf/error.log', 'midnight', 1, 10, 'utf-8')\n\n"
    "[handler_access_file]\nclass=logging.handlers.TimedRotatingFileHandler\n"
    "formatter=access\n"
    "args=('/var/log/kwaf/kaf/access.log', 'midnight', 1, 10, 'utf-8')\n\n"
    "[formatter_generic]\n"
    "format=%(asctime)s [%(process)d] [%(levelname)s] %(message)s\n"
    "datefmt=%Y-%m-%d %H:%M:%S\nclass=logging.Formatter\n\n"
    "[formatter_access]\nformat=%(message)s\nclass=logging.Formatter\n")


def gunicorn_conf(host, port, log_fname):
    return ("#!/usr/bin/env python3\n\nimport logging\n"
            "from logging.handlers import RotatingFileHandler\n"
            "from multiprocessing import cpu_count\n\n# Socket Path\n"
            'bind = "%s:%s"\n\n# Worker Options\nworkers = cpu_count() + 1\n\n'
            "# Logging options\nloglevel = 'error'\nlogconfig = '%s'\n"
            % (host, port, log_fname))


@pytest.fixture
def paths(tmp_path):
    return str(tmp_path / "kaf.py"), str(tmp_path / "logging.conf")


def run(paths, host="127.0.0.1", port=5102):
    q = queue.SimpleQueue()
    changed = kaf.create_kaf(paths[0], paths[1], host, port, None, q)
    return changed, drain(q)


def read(p):
    with open(p, encoding="utf-8") as f:
        return f.read()


def tmp_left(paths):
    return [p + ".tmp" for p in paths if os.path.exists(p + ".tmp")]


def test_first_start_writes_both_files_ini_first(paths):
    changed, logs = run(paths)
    assert changed is True
    assert logs == [("info", "os", "File {} has been updated".format(paths[1])),
                    ("info", "os", "File {} has been updated".format(paths[0]))]
    assert read(paths[1]) == INI
    assert read(paths[0]) == gunicorn_conf("127.0.0.1", 5102, paths[1])
    assert tmp_left(paths) == []


def test_written_files_are_what_gunicorn_and_logging_read(paths):
    run(paths, "10.0.0.7", 6000)
    conf = {}
    exec(compile(read(paths[0]), paths[0], "exec"), conf)
    assert conf["bind"] == "10.0.0.7:6000"
    assert conf["workers"] == os.cpu_count() + 1
    assert conf["loglevel"] == "error"
    assert conf["logconfig"] == paths[1]
    ini = configparser.RawConfigParser()
    ini.read(paths[1])
    assert ini.sections() == [
        "loggers", "handlers", "formatters", "logger_root",
        "logger_gunicorn.error", "logger_gunicorn.access",
        "handler_error_file", "handler_access_file", "formatter_generic",
        "formatter_access"]
    assert ini["logger_gunicorn.access"]["propagate"] == "0"
    assert ini["handler_error_file"]["args"].startswith(
        "('/var/log/kwaf/kaf/error.log', 'midnight', 1, 10")


def test_unchanged_second_start_replaces_nothing(paths):
    run(paths)
    before = [os.stat(p).st_mtime_ns for p in paths]
    changed, logs = run(paths)
    assert (changed, logs) == (False, [])
    assert [os.stat(p).st_mtime_ns for p in paths] == before
    assert tmp_left(paths) == []


@pytest.mark.parametrize("first,second,expect_changed", [
    # a changed port replaces only the gunicorn configuration
    ((("127.0.0.1", 5102)), ("127.0.0.1", 5109), True),
    # a port given as text writes the same file as the number
    ((("127.0.0.1", 5102)), ("127.0.0.1", "5102"), False),
    (("::1", "80"), ("::1", 80), False),
])
def test_second_start_with_other_address(paths, first, second, expect_changed):
    run(paths, *first)
    changed, logs = run(paths, *second)
    assert changed is expect_changed
    if expect_changed:
        assert logs == [("info", "os",
                         "File {} has been updated".format(paths[0]))]
    else:
        assert logs == []
    assert read(paths[0]) == gunicorn_conf(second[0], second[1], paths[1])


def test_hand_edited_target_is_put_back(paths):
    run(paths)
    with open(paths[1], "a") as f:
        f.write("# edited\n")
    changed, logs = run(paths)
    assert changed is True
    assert logs == [("info", "os", "File {} has been updated".format(paths[1]))]
    assert read(paths[1]) == INI


def test_leftover_temporary_file_is_overwritten_and_removed(paths):
    run(paths)
    with open(paths[0] + ".tmp", "w") as f:
        f.write("stale text of a failed call, longer than the real one " * 50)
    changed, logs = run(paths)
    assert (changed, logs) == (False, [])
    assert tmp_left(paths) == []


def test_missing_directory_logs_error_and_returns_false(tmp_path):
    d = tmp_path / "missing"
    q = queue.SimpleQueue()
    changed = kaf.create_kaf(str(d / "kaf.py"), str(d / "logging.conf"),
                             "127.0.0.1", 5102, None, q)
    logs = drain(q)
    assert changed is False
    assert len(logs) == 1
    level, cat, msg = logs[0]
    assert (level, cat) == ("error", "openapi")
    assert msg.startswith("An error occurred while generating FastAPI data: ")
    assert "No such file or directory" in msg
    assert not d.exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_unwritable_directory_keeps_existing_files(paths, tmp_path):
    run(paths)
    before = [read(p) for p in paths]
    os.chmod(tmp_path, stat.S_IRUSR | stat.S_IXUSR)
    try:
        changed, logs = run(paths, port=7000)
    finally:
        os.chmod(tmp_path, stat.S_IRWXU)
    assert changed is False
    assert [l[:2] for l in logs] == [("error", "openapi")]
    assert [read(p) for p in paths] == before


def test_failure_after_a_replace_still_reports_the_change(paths, tmp_path):
    # The INI is replaced, then the gunicorn configuration cannot be written
    # (its path is a directory): the caller must still learn of the change.
    os.mkdir(paths[0] + ".tmp")
    try:
        changed, logs = run(paths)
    finally:
        os.rmdir(paths[0] + ".tmp")
    assert changed is True
    assert logs[0] == ("info", "os",
                       "File {} has been updated".format(paths[1]))
    assert logs[1][:2] == ("error", "openapi")
    assert logs[1][2].startswith(
        "An error occurred while generating FastAPI data: ")
    assert len(logs) == 2


def test_unwritable_temporary_file_keeps_existing_files(paths):
    # Works as root too: the INI's temporary path is a directory, so nothing
    # can be written; both targets stay as they were.
    run(paths)
    before = [read(p) for p in paths]
    os.mkdir(paths[1] + ".tmp")
    try:
        changed, logs = run(paths, port=7000)
    finally:
        os.rmdir(paths[1] + ".tmp")
    assert changed is False
    assert len(logs) == 1 and logs[0][:2] == ("error", "openapi")
    assert logs[0][2].startswith(
        "An error occurred while generating FastAPI data: ")
    assert [read(p) for p in paths] == before


def test_logging_ini_sets_up_the_service_logs(paths, tmp_path):
    import logging
    import logging.config
    run(paths)
    # the same INI with its two log files moved into the test's directory
    text = read(paths[1]).replace("/var/log/kwaf/kaf/", str(tmp_path) + "/")
    moved = tmp_path / "moved.conf"
    moved.write_text(text)
    saved = logging.root.handlers[:], logging.root.level
    try:
        logging.config.fileConfig(str(moved), disable_existing_loggers=False)
        logging.error("zone rejected")
        logging.getLogger("gunicorn.access").info("GET / 200")
        logging.getLogger("gunicorn.error").info("not at level error")
        for h in logging.root.handlers + logging.getLogger(
                "gunicorn.access").handlers:
            h.flush()
        err = (tmp_path / "error.log").read_text().splitlines()
        acc = (tmp_path / "access.log").read_text().splitlines()
    finally:
        for name in ("", "gunicorn.error", "gunicorn.access"):
            lg = logging.getLogger(name)
            for h in lg.handlers[:]:
                lg.removeHandler(h)
                h.close()
        logging.root.handlers[:] = saved[0]
        logging.root.setLevel(saved[1])
    assert len(err) == 1
    assert err[0].endswith(" [ERROR] zone rejected")
    assert "[%d]" % os.getpid() in err[0]
    assert acc == ["GET / 200"]
