# Self-restart, failure checks and small helpers of the main loop.

cdef tuple _FATAL_TEXTS = ("Cannot allocate memory", "Too many open files")


cdef _service_restart():
    # The service manager stops this process and starts the service again;
    # the exit status is of no use to a process that is about to go away.
    subprocess.call(["service", "zeq_main", "restart"], stdout=subprocess.DEVNULL)


cdef _restart_sequence(q_ec, q_log):
    log_processing(q_ec, q_log, "info", "os", "Kestrova AI ZEQ will be restarted")
    sleep(5)
    _service_restart()
    sleep(5)


cdef _fatal_check(text, q_ec, q_log):
    # Exhausted memory or descriptors: only a fresh process recovers.
    for fatal in _FATAL_TEXTS:
        if fatal in text:
            msg = _redact_text(text) + ": " + "Kestrova AI ZEQ will be restarted"
            print(msg, flush=True)
            log_processing(q_ec, q_log, "fatal", "os", msg)
            sleep(5)
            _service_restart()
            sleep(5)
            return


cdef _stronger(current, action):
    # "restart" outranks every other action; otherwise the latest one wins.
    if current != "restart" and action:
        return action
    return current


cdef _close_group(websrv_action, q_ec, q_log):
    if websrv_action:
        websrv_mgmt(websrv_action, q_ec, q_log)
    return None


cdef _redact(url):
    # Proxy and API addresses may carry user:password; logs must not.
    if not isinstance(url, str):
        return url
    return re.sub(r"^((?:[A-Za-z][A-Za-z0-9+.\-]*:)?//)?[^/@\s]*@", r"\1", url, count=1)


cdef _redact_text(text):
    # Credentials inside any URL of a free text (exception messages).
    return re.sub(r"([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]*@", r"\1", text)


cdef _start_feeds(ns, dyn_cc_db, dyn_tor_db, dyn_prx_db, dyn_crwl_db,
                  dyn_b64wl_db, dyn_crprl_db, zeq_b64wl_db, dyn_db_dir,
                  geo_token, sys_proxy, headers, q_ec, q_log, bint threaded):
    feeds = (
        (cc_data_update, (dyn_cc_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log)),
        (geoprx_get, (dyn_tor_db, dyn_prx_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log)),
        (geocrwl_get, (dyn_crwl_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log)),
        (b64wl_get, (zeq_b64wl_db, dyn_b64wl_db, dyn_db_dir, sys_proxy, headers, q_ec, q_log)),
        (crprl_get, (dyn_crprl_db, dyn_db_dir, sys_proxy, headers, q_ec, q_log)),
    )
    for target, args in feeds:
        if threaded:
            Thread(target=target, args=args).start()
        else:
            target(*args)
