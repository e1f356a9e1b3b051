"""The user's guide runs as written. README.md and nginx/host/README.md
mark their examples with HTML comments:

    <!-- example: NAME -->    the next ```nginx block: the http{}-level lines
                              of example NAME (nginx runs them as they stand,
                              proxying every location to a demo upstream)
    <!-- run: NAME -->        the next ```console block: commands ("$ ...")
                              run with bash against example NAME, each
                              followed by the output it must print
    <!-- record: NAME -->     the next ```json block: the security event that
                              the first request of example NAME publishes

In a console block `$WAF` is the address nginx listens on, `$ERROR_LOG` its
error log, and `nginx` runs the example's nginx binary with its config.
Expected output lines compare literally, except that `<id>` stands for a
request id (32 hexadecimal digits) and `...` for any text. An example whose
config has broker lines (kwaf_rmq_*) gets the test broker's port, user and
password in them; nothing else is changed.
"""
import base64
import json
import os
import re
import shlex
import subprocess

import pytest

from kwaf_harness import NGINX_BIN, TOP
from test_events_rabbitmq import queues  # noqa: F401  (fixture)

DOCS = [os.path.join(TOP, "README.md"), os.path.join(TOP, "nginx", "host", "README.md")]
MARK = re.compile(r"^<!-- (example|run|record): ([\w-]+) -->$")
PROXY = "location / { proxy_pass {{upstream}}; }"


def read_docs():
    """{name: {"conf": text, "runs": [block, ...], "record": text, "doc": path}}"""
    examples = {}
    for path in DOCS:
        with open(path) as f:
            lines = f.read().splitlines()
        i = 0
        while i < len(lines):
            m = MARK.match(lines[i])
            i += 1
            if not m:
                continue
            kind, name = m.groups()
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            start = i + 1
            i = start
            while i < len(lines) and lines[i] != "```":
                i += 1
            block = "\n".join(lines[start:i])
            ex = examples.setdefault(name, {"conf": None, "runs": [], "record": None,
                                            "doc": path})
            if kind == "example":
                assert ex["conf"] is None, "example %s twice" % name
                ex["conf"] = block
            elif kind == "run":
                ex["runs"].append(block)
            else:
                ex["record"] = block
    for name, ex in examples.items():
        assert ex["conf"] is not None, "runs or record of %s without its example" % name
    return examples


EXAMPLES = read_docs()


def commands(block):
    """[(command, [expected lines])] of a console block."""
    out = []
    for line in block.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        else:
            assert out, "output before the first command: %r" % line
            out[-1][1].append(line)
    return out


def line_rx(expected):
    parts = re.split(r"(<id>|\.\.\.)", expected)
    rx = "".join("[0-9a-f]{32}" if p == "<id>" else ".*" if p == "..." else re.escape(p)
                 for p in parts)
    return re.compile(rx + r"\Z")


def with_broker(conf, rabbitmq):
    for key, value in (("port", rabbitmq.port), ("user", rabbitmq.user),
                       ("password", rabbitmq.password)):
        conf = re.sub(r"(kwaf_rmq_%s )\S+;" % key, r"\g<1>%s;" % value, conf)
    return conf


def run_console(ng, block):
    env = dict(os.environ, WAF="http://127.0.0.1:%d" % ng.port, ERROR_LOG=ng.error_log)
    # `nginx` is the example's own binary and configuration, in the
    # environment it runs in (the sanitizer runtime only for nginx)
    own = ["%s=%s" % (k, shlex.quote(v)) for k, v in ng.env().items()
           if os.environ.get(k) != v]
    prelude = 'nginx() { env %s %s -p %s -c %s "$@"; }\n' % (
        " ".join(own), shlex.quote(NGINX_BIN), shlex.quote(ng.prefix + "/"),
        shlex.quote(ng.conf_path))
    for cmd, expected in commands(block):
        r = subprocess.run(["bash", "-c", prelude + cmd], capture_output=True, text=True,
                           env=env, timeout=60)
        got = r.stdout.splitlines()
        assert len(got) == len(expected), (cmd, got, expected, r.stderr)
        for g, e in zip(got, expected):
            assert line_rx(e).match(g), (cmd, g, e)


def needs_broker(ex):
    return "kwaf_rmq_host" in ex["conf"]


@pytest.mark.parametrize("name", [n for n, ex in EXAMPLES.items() if not needs_broker(ex)])
def test_example_runs_as_written(nginx_factory, upstream, name):
    ex = EXAMPLES[name]
    assert ex["runs"], "example %s has nothing to run" % name
    ng = nginx_factory(http=ex["conf"], server=PROXY)
    for block in ex["runs"]:
        run_console(ng, block)


@pytest.mark.parametrize("name", [n for n, ex in EXAMPLES.items() if needs_broker(ex)])
def test_event_example_publishes_the_record_shown(nginx_factory, upstream, rabbitmq, queues,
                                                  name):
    ex = EXAMPLES[name]
    ng = nginx_factory(http=with_broker(ex["conf"], rabbitmq), server=PROXY)
    for block in ex["runs"]:
        run_console(ng, block)
    records = queues.get_all("api", expect=1)
    assert records, "no record on \"api\""
    got = json.loads(records[0], object_pairs_hook=list)
    shown = json.loads(ex["record"], object_pairs_hook=list)
    # the same 25 keys in the same order
    assert [k for k, _ in got] == [k for k, _ in shown]
    for (key, value), (_, want) in zip(got, shown):
        if isinstance(want, str) and want.startswith("<") and want.endswith(">"):
            # a value the guide cannot know in advance: its form only
            if "base64" in want:
                base64.b64decode(value, validate=True)
            else:
                assert re.fullmatch(r"\d+", value), (key, value)
            continue
        assert value == want, (key, value, want)
