"""Argument binding of zeq.main and the names the module binds."""
import ctypes
import traceback

import pytest

import zeq
from zeq_harness import STOPPED

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

COUNT = "main() takes exactly 5 positional arguments ({} given)"


@pytest.mark.parametrize("args,kwargs,message", [
    ((1, 2, 3, 4), {}, COUNT.format(4)),
    ((), {}, COUNT.format(0)),
    ((1, 2, 3, 4, 5, 6), {}, COUNT.format(6)),
    ((1, 2, 3, 4, 5, 6), {"ns": 1}, COUNT.format(6)),
    ((1, 2, 3, 4, 5), {"ns": 1}, "main() got multiple values for keyword argument 'ns'"),
    ((1, 2, 3), {"q_mt": 1}, "main() got multiple values for keyword argument 'q_mt'"),
    ((1, 2, 3, 4, 5), {"zz": 1}, "main() got an unexpected keyword argument 'zz'"),
    ((1,), {"Q_MT": 1}, "main() got an unexpected keyword argument 'Q_MT'"),
    # q_log is the first parameter still unbound: its position is the count
    ((1, 2), {"q_ec": 1, "q_botgate": 2}, COUNT.format(3)),
    ((), {"q_mt": 1, "q_ec": 2, "q_log": 3, "q_botgate": 4}, COUNT.format(0)),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as ei:
        zeq.main(*args, **kwargs)
    assert str(ei.value) == message
    names = [f.name for f in traceback.extract_tb(ei.value.__traceback__)]
    assert names[-1] == "zeq.main"


def _call_fastcall(func, args, kwnames):
    """Calls the entry's C function with a keyword-name tuple as given, the
    way the interpreter passes keywords, without its own string check."""
    class PyCFunctionObject(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                    ("m_ml", ctypes.c_void_p)]

    class PyMethodDef(ctypes.Structure):
        _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                    ("ml_flags", ctypes.c_int)]

    fo = PyCFunctionObject.from_address(id(func))
    md = PyMethodDef.from_address(fo.m_ml)
    assert md.ml_name == b"main"
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object,
                              ctypes.POINTER(ctypes.py_object), ctypes.c_ssize_t,
                              ctypes.py_object)
    arr = (ctypes.py_object * (len(args) + len(kwnames)))(*args)
    return proto(md.ml_meth)(None, arr, len(args) - len(kwnames), kwnames)


def test_keyword_that_is_not_text():
    with pytest.raises(TypeError) as ei:
        _call_fastcall(zeq.main, (1, 2, 3, 4, 5), (7,))
    assert str(ei.value) == "main() keywords must be strings"


@pytest.mark.parametrize("style", ["positional", "keywords", "mixed"])
def test_arguments_reach_the_body_in_parameter_order(daemon, style):
    """The body puts "START" on q_log with q_ec and hands the log writer
    q_log; the namespace is reset on ns."""
    daemon.configure()
    d = daemon
    objs = dict(ns=d.ns, q_mt=d.q_mt, q_ec=d.q_ec, q_log=d.q_log, q_botgate=d.q_botgate)
    d.max_passes = 0
    from zeq_harness import StopDaemon
    try:
        if style == "positional":
            zeq.main(d.ns, d.q_mt, d.q_ec, d.q_log, d.q_botgate)
        elif style == "keywords":
            zeq.main(q_botgate=d.q_botgate, q_log=d.q_log, ns=d.ns, q_ec=d.q_ec, q_mt=d.q_mt)
        else:
            zeq.main(d.ns, d.q_mt, q_log=d.q_log, q_botgate=d.q_botgate, q_ec=d.q_ec)
    except StopDaemon:
        pass
    assert d.messages()[0] == "START"
    assert d.procs[0] == ("q_log_processing", ("/var/log/kwaf/zeq.log", objs["q_log"]))
    assert d.ns.b64wl == [] and d.ns.mt_data == {}
    bg = d.proc("botgate_server_run")
    assert bg[3] is objs["q_botgate"] and bg[4] is objs["q_ec"] and bg[5] is objs["q_log"]
    inf = d.proc("infer_server_run")
    assert inf[0] is objs["ns"] and inf[12] is objs["q_mt"]


def test_body_exception_reaches_the_caller_with_entry_in_traceback(daemon, monkeypatch):
    # a web server name that is not text fails while the paths are formed
    monkeypatch.setattr(zeq, "web_server", None)
    with pytest.raises(TypeError) as ei:
        daemon.run()
    names = [f.name for f in traceback.extract_tb(ei.value.__traceback__)]
    assert "zeq.main" in names
    # only the log writer was started, after which "START" was logged
    assert [p[0] for p in daemon.procs] == ["q_log_processing"]
    assert daemon.messages() == ["START"]


def test_module_binds_exactly_its_names():
    expected = {
        "configparser", "hashlib", "json", "os", "re", "subprocess", "zipfile",
        "literal_eval", "b64decode", "glob", "Process", "socket", "AF_INET",
        "SOCK_DGRAM", "Thread", "time", "sleep", "func_timeout", "FunctionTimedOut",
        "url_normalize", "amd_processing", "botgate_queue_processing",
        "asa_oa_nginx_processing", "b64e", "b64wl_get", "b64wl_load", "bind_socket",
        "cc_data_update", "create_directory", "crprl_get", "geocrwl_get", "geoprx_get",
        "get_api_and_proxy", "get_auth", "get_models_dict", "init_session", "load",
        "log_and_event_collector", "log_processing", "mt_data_get", "mt_data_load",
        "mt_data_send", "nginx_web_servers", "proxy_normalization",
        "q_log_processing", "vhost_normalization", "vhosts_list_get",
        "vhosts_list_load", "web_server", "websrv_mgmt", "botgate_server_run",
        "mgmt_server_run", "infer_server_run", "api_generator", "create_kaf",
        "start_kaf", "main"}
    names = {n for n in vars(zeq) if not n.startswith("__")}
    assert names == expected
    import core
    for n in ("web_server", "nginx_web_servers", "load", "bind_socket"):
        assert n in vars(core)


@pytest.mark.parametrize("module,present", [
    ("mgmt", []),
    ("kaf", ["api_generator", "create_kaf"]),
    ("infer", []),
])
def test_loading_fails_without_a_bound_name(tmp_path, module, present):
    """A provider lacking one of the names makes importing zeq fail."""
    import os
    import subprocess
    import sys
    stub = tmp_path / (module + ".py")
    stub.write_text("".join("def {}(*a): pass\n".format(n) for n in present))
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), os.path.join(top, "build", "py"),
                                         os.path.join(top, "services", "core"),
                                         os.path.join(top, "services", "mgmt")])
    code = ("import sys; sys.path.insert(0, {!r}); import {}; import zeq"
            .format(str(tmp_path), module))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode != 0
    assert "ImportError: cannot import name" in out.stderr
