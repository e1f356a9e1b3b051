# Service control of the API firewall: the gunicorn configuration and
# logging INI of the service `api_firewall`, and bringing the service up.

# Fixed logging setup of the service; the application's logging.error lines
# reach the error log through the root logger.
cdef str _KAF_LOG_DATA = (
    "[loggers]\n"
    "keys=root, gunicorn.error, gunicorn.access\n"
    "\n"
    "[handlers]\n"
    "keys=error_file, access_file\n"
    "\n"
    "[formatters]\n"
    "keys=generic, access\n"
    "\n"
    "[logger_root]\n"
    "level=ERROR\n"
    "handlers=error_file\n"
    "\n"
    "[logger_gunicorn.error]\n"
    "level=ERROR\n"
    "handlers=error_file\n"
    "propagate=1\n"
    "qualname=gunicorn.error\n"
    "\n"
    "[logger_gunicorn.access]\n"
    "level=INFO\n"
    "handlers=access_file\n"
    "propagate=0\n"
    "qualname=gunicorn.access\n"
    "\n"
    "[handler_error_file]\n"
    "class=logging.handlers.TimedRotatingFileHandler\n"
    "formatter=generic\n"
    "args=('/var/log/kwaf/kaf/error.log', 'midnight', 1, 10, 'utf-8')\n"
    "\n"
    "[handler_access_file]\n"
    "class=logging.handlers.TimedRotatingFileHandler\n"
    "formatter=access\n"
    "args=('/var/log/kwaf/kaf/access.log', 'midnight', 1, 10, 'utf-8')\n"
    "\n"
    "[formatter_generic]\n"
    "format=%(asctime)s [%(process)d] [%(levelname)s] %(message)s\n"
    "datefmt=%Y-%m-%d %H:%M:%S\n"
    "class=logging.Formatter\n"
    "\n"
    "[formatter_access]\n"
    "format=%(message)s\n"
    "class=logging.Formatter\n"
)


cdef str _file_md5(fname):
    h = hashlib.md5()
    with open(fname, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


cdef bint _kaf_file_replace(fname, text, q_ec, q_log) except -1:
    """First half of compare-and-replace: writes `text` to fname + ".tmp" and
    copies it over `fname` when the digests differ. Returns whether the
    target was replaced; the caller then removes the temporary file with
    _kaf_file_tmp_remove (two steps, so that a failed removal cannot hide a
    replace from the caller)."""
    fname_tmp = str(fname) + ".tmp"
    with open(fname_tmp, "w", encoding="utf-8") as f:
        f.write(text)
    fname_tmp_hash = _file_md5(fname_tmp)
    if os.path.exists(fname):
        fname_hash = _file_md5(fname)
    else:
        fname_hash = hashlib.md5(b"").hexdigest()
    if fname_tmp_hash != fname_hash:
        shutil.copy(fname_tmp, fname)
        log_processing(q_ec, q_log, "info", "os",
                       "File {} has been updated".format(fname))
        return True
    return False


cdef int _kaf_file_tmp_remove(fname) except -1:
    fname_tmp = str(fname) + ".tmp"
    if os.path.exists(fname_tmp):
        os.remove(fname_tmp)
    return 0


def start_kaf(q_ec, q_log):
    try:
        status = system_service_cmd("api_firewall", "status", q_ec, q_log)
        if status != 0:
            log_processing(q_ec, q_log, "warn", "openapi",
                           "Kestrova API Firewall not running")
            log_processing(q_ec, q_log, "info", "openapi",
                           "Kestrova API Firewall: service restarting")
            system_service_cmd("api_firewall", "restart", q_ec, q_log)
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while receiving the status of "
                       "Kestrova API Firewall: {}".format(e))
    return None


def create_kaf(kaf_fname, kaf_log_fname, api_server_host, api_server_port,
               q_ec, q_log):
    is_restart_kaf = False
    try:
        kaf_data = (
            "#!/usr/bin/env python3\n"
            "\n"
            "import logging\n"
            "from logging.handlers import RotatingFileHandler\n"
            "from multiprocessing import cpu_count\n"
            "\n"
            "# Socket Path\n"
            "bind = \"{}:{}\"\n"
            "\n"
            "# Worker Options\n"
            "workers = cpu_count() + 1\n"
            "\n"
            "# Logging options\n"
            "loglevel = 'error'\n"
            "logconfig = '{}'\n"
        ).format(api_server_host, api_server_port, kaf_log_fname)
        if _kaf_file_replace(kaf_log_fname, _KAF_LOG_DATA, q_ec, q_log):
            is_restart_kaf = True
        _kaf_file_tmp_remove(kaf_log_fname)
        if _kaf_file_replace(kaf_fname, kaf_data, q_ec, q_log):
            is_restart_kaf = True
        _kaf_file_tmp_remove(kaf_fname)
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while generating FastAPI data: "
                       "{}".format(e))
    return is_restart_kaf
