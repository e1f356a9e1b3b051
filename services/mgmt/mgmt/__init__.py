"""Stand-in for the product module `mgmt` (see ../README.md)."""
import json
import os
import time

__all__ = ["mgmt_server_run"]


def mgmt_server_run(mgmt_server_host, mgmt_server_port, geo_token, sys_proxy,
                    headers, q_ec, q_log, debug, _idle=True):
    record = os.environ.get("MGMT_RECORD")
    if record:
        line = json.dumps({"host": mgmt_server_host, "port": mgmt_server_port,
                           "geo_token": geo_token, "sys_proxy": sys_proxy,
                           "headers": headers, "debug": debug,
                           "pid": os.getpid()})
        with open(record, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    while _idle:
        time.sleep(3600)
