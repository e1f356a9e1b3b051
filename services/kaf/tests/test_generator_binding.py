"""Argument binding of kaf.api_generator: the seven parameters by position
or keyword, the interpreter's TypeError texts, the traceback entry of a
refused call, and the reference counts of the caller's arguments."""
import ctypes
import sys
import traceback

import pytest

import kaf

NAMES = ("is_restart_kaf", "kaf_dir", "oa_schemas_fname", "api_app_fname",
         "api_schemas_fname", "q_ec", "q_log")


def count_msg(n):
    return ("api_generator() takes exactly 7 positional arguments "
            "(%d given)" % n)


@pytest.fixture
def run(monkeypatch, tmp_path):
    """Runs the real generator in tmp_path and reports what it was given:
    the service command sees the restart flag, q_ec and q_log, and the
    output files land at the given paths."""
    seen = []

    def svc(service, action, q_ec, q_log):
        seen.append((action, q_ec, q_log))
        return 1

    monkeypatch.setattr(kaf, "system_service_cmd", svc)
    vals = {
        "is_restart_kaf": True,
        "kaf_dir": str(tmp_path),
        "oa_schemas_fname": str(tmp_path / "missing.json"),
        "api_app_fname": str(tmp_path / "app.py"),
        "api_schemas_fname": str(tmp_path / "hosts.json"),
        "q_ec": object(),
        "q_log": None,
    }
    return vals, seen, tmp_path


def test_function_object():
    f = kaf.api_generator
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "api_generator", "api_generator", "kaf", None)


@pytest.mark.parametrize("pos,kw", [
    (7, ()),
    (6, ("q_log",)),
    (0, NAMES),
    (0, tuple(reversed(NAMES))),
    (3, ("q_log", "api_schemas_fname", "q_ec", "api_app_fname")),
])
def test_accepted_bindings_reach_the_run_in_parameter_order(run, pos, kw):
    vals, seen, tmp = run
    args = [vals[n] for n in NAMES[:pos]]
    kwargs = {n: vals[n] for n in kw}
    assert kaf.api_generator(*args, **kwargs) is None
    # Files at the paths given for api_app_fname and api_schemas_fname,
    # restart flag true -> status query with the given q_ec and q_log.
    assert (tmp / "app.py").read_text().startswith("#!/usr/bin/env python3")
    assert (tmp / "hosts.json").read_text() == "{}"
    assert seen == [("status", vals["q_ec"], vals["q_log"])]


def test_empty_keyword_dict_is_a_positional_call(run):
    vals, seen, _ = run
    assert kaf.api_generator(*[vals[n] for n in NAMES], **{}) is None
    assert len(seen) == 1


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, count_msg(0)),
    ((1,) * 6, {}, count_msg(6)),
    ((1,) * 8, {}, count_msg(8)),
    ((1,) * 8, {"q_log": 1}, count_msg(8)),
    ((1,) * 6, {"kaf_dir": 1},
     "api_generator() got multiple values for keyword argument 'kaf_dir'"),
    ((1,) * 7, {"is_restart_kaf": 1},
     "api_generator() got multiple values for keyword argument "
     "'is_restart_kaf'"),
    ((1,) * 7, {"bogus": 1},
     "api_generator() got an unexpected keyword argument 'bogus'"),
    ((1,) * 6, {"Q_LOG": 1},
     "api_generator() got an unexpected keyword argument 'Q_LOG'"),
    ((), {n: 1 for n in NAMES[1:]}, count_msg(0)),
    ((1,), {n: 1 for n in NAMES[1:] if n != "oa_schemas_fname"},
     count_msg(2)),
    ((), {n: 1 for n in NAMES[:6]}, count_msg(6)),
    # the first faulty keyword in call order is the one named
    ((1,) * 6, {"zeta": 1, "kaf_dir": 1},
     "api_generator() got an unexpected keyword argument 'zeta'"),
    ((1,) * 6, {"kaf_dir": 1, "zeta": 1},
     "api_generator() got multiple values for keyword argument 'kaf_dir'"),
])
def test_refused_bindings(monkeypatch, args, kwargs, message):
    calls = []
    monkeypatch.setattr(kaf, "system_service_cmd",
                        lambda *a: calls.append(a))
    monkeypatch.setattr(kaf, "log_processing", lambda *a: calls.append(a))
    with pytest.raises(TypeError) as ei:
        kaf.api_generator(*args, **kwargs)
    assert str(ei.value) == message
    last = traceback.extract_tb(ei.value.__traceback__)[-1]
    assert (last.name, last.filename, last.lineno) == (
        "kaf.api_generator", "kaf.py", 226)
    assert calls == []  # the run never started


def test_refused_binding_leaves_reference_counts():
    objs = [object() for _ in range(7)]
    before = [sys.getrefcount(o) for o in objs]
    for args, kw in [(objs[:6], {"kaf_dir": objs[6]}),
                     (objs[:5], {"q_ec": objs[5], "nope": objs[6]}),
                     (objs, {"q_log": objs[0]}),
                     (objs[:1], {"q_log": objs[6]})]:
        with pytest.raises(TypeError):
            kaf.api_generator(*args, **kw)
    del args, kw
    assert [sys.getrefcount(o) for o in objs] == before


def test_non_string_keyword_name():
    # The interpreter itself refuses non-text names in f(**d), so the entry
    # is called through its method table, as a C caller could.
    f = kaf.api_generator
    ml = ctypes.c_void_p.from_address(id(f) + 2 * ctypes.sizeof(
        ctypes.c_void_p)).value
    meth = ctypes.c_void_p.from_address(ml + ctypes.sizeof(
        ctypes.c_void_p)).value
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p,
                              ctypes.POINTER(ctypes.py_object),
                              ctypes.c_ssize_t, ctypes.py_object)
    vals = (ctypes.py_object * 7)(*([1] * 7))
    with pytest.raises(TypeError) as ei:
        proto(meth)(None, vals, 6, (5,))
    assert str(ei.value) == "api_generator() keywords must be strings"


class Stop(BaseException):
    pass


def test_run_failure_passes_through_and_releases_arguments(monkeypatch,
                                                           tmp_path):
    # An exception outside Exception escapes the run's catch-all.
    def svc(*a):
        raise Stop("halt")

    monkeypatch.setattr(kaf, "system_service_cmd", svc)
    q_ec, q_log = object(), object()
    before = (sys.getrefcount(q_ec), sys.getrefcount(q_log))
    with pytest.raises(Stop) as ei:
        kaf.api_generator(True, str(tmp_path), str(tmp_path / "none"),
                          str(tmp_path / "a.py"), str(tmp_path / "s.json"),
                          q_ec, q_log)
    assert str(ei.value) == "halt"
    names = [f.name for f in traceback.extract_tb(ei.value.__traceback__)]
    assert "kaf.api_generator" in names
    assert not any(f.filename == "kaf.py" and f.lineno == 226
                   for f in traceback.extract_tb(ei.value.__traceback__))
    del ei
    assert (sys.getrefcount(q_ec), sys.getrefcount(q_log)) == before
