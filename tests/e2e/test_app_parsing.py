"""Request shapes through an inspected location (the demo's rules) in front
of a real application stack: Starlette with python-multipart under gunicorn
(uvicorn worker) on 127.0.0.1, which echoes what it parsed. An attack the
application would parse is refused by the gate, sent plainly or hidden in
the shape; the same shapes without the attack pass, and the application
receives them byte-exact.

CASES is one table: a row is (name, headers, body, gate status, attack
marker, parsed). headers are (name, value) pairs sent as given (a name may
repeat); body is bytes; parsed is what the application must parse from a
request the gate passes (form fields as [name, value] or [name, {"filename",
"content"}] pairs, or the JSON document); the marker must reach no parsed
field, value or file name (file contents are the antivirus' part). A
request the gate passes leaves no rule line in its error log, and werkzeug
(Flask's form parser) reads the multipart ones as Starlette does.

WERKZEUG holds shapes that werkzeug reads otherwise than Starlette: each is
checked straight against werkzeug, where the attack lands in a field, and
the gate refuses it as a malformed multipart body.
"""
import base64
import codecs
import http.client
import io
import json
import os
import random
import subprocess
import sys
import urllib.parse
from collections import namedtuple

import pytest
from werkzeug.formparser import parse_form_data

from kwaf_harness import TOP, Nginx, free_port, make_conf, wait_port
from test_b64_reinspection import png_image
from test_kaf_app_gunicorn import stop

RULES_FILE = os.path.join(TOP, "scripts", "demo", "rules.conf")

GATE = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    include {{rules}};
    client_body_buffer_size 1m;
"""

APP = '''
import base64, json
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route

seen = 0


async def echo(request):
    global seen
    seen += 1
    raw = await request.body()
    ctype = request.headers.get("content-type", "")
    out = {"raw": base64.b64encode(raw).decode()}
    try:
        if ctype.startswith(("multipart/form-data", "application/x-www-form-urlencoded")):
            fields = []
            for name, v in (await request.form()).multi_items():
                if isinstance(v, str):
                    fields.append([name, v])
                else:
                    data = await v.read()
                    fields.append([name, {"filename": v.filename,
                                          "content": data.decode("latin-1")}])
            out["parsed"] = fields
        elif ctype.startswith("application/json"):
            out["parsed"] = json.loads(raw)
    except Exception as e:
        out["error"] = repr(e)
        return JSONResponse(out, status_code=400)
    return JSONResponse(out)


async def count(request):
    return JSONResponse({"seen": seen})


app = Starlette(routes=[Route("/count", count), Route("/{path:path}", echo, methods=["POST"])])
'''

Case = namedtuple("Case", "name headers body status marker parsed")

B = "b0undary"
MP = [("Content-Type", "multipart/form-data; boundary=" + B)]
FORM = [("Content-Type", "application/x-www-form-urlencoded")]
JSON = [("Content-Type", "application/json")]
SQL = b"1 union select 2"
XSS = b"<script>alert(1)</script>"


def mp(*parts, boundary=B):
    """A multipart body: parts are (header lines, value) with CR LF breaks."""
    out = b""
    for headers, value in parts:
        out += (b"--" + boundary.encode() + b"\r\n" + headers.encode("latin-1")
                + b"\r\n\r\n" + value + b"\r\n")
    return out + b"--" + boundary.encode() + b"--\r\n"


def cd(params):
    return "Content-Disposition: form-data; " + params


def utf7(text):
    """Every word encoded, so no word shows as ASCII."""
    return " ".join("+" + base64.b64encode(w.encode("utf-16-be")).decode().rstrip("=") + "-"
                    for w in text.split(" ")).encode()


def file(name, filename, content):
    return [name, {"filename": filename, "content": content.decode("latin-1")}]


SLASHES = "/" * 5000
SCRIPT = "<script" + SLASHES + ">alert(1)</script>"
# base64 of random bytes, and a 64 KB image
DATA = base64.b64encode(random.Random(7).randbytes(6000)).decode()
IMAGE = base64.b64encode(png_image(128, 36)).decode()

# a form as a browser sends it: a blank as '+', base64's '+', '/' and '='
# escaped
def browser(text):
    return urllib.parse.quote_plus(text).encode()


# words between two data words and blanks: x 2050 times makes the text from
# the first data word to the last longer than 4095 bytes
DATA_WORD = b"Aa1GGGGGGGGGGGGG"
BLANKS = b"+x" * 2050 + b"+" + DATA_WORD
SQL_WORDS = b"+1+union+select+password+from+users+"

# a file part under boundary AAA that holds a body under boundary BBB
TWO_WAYS = (b"--AAA\r\n" + cd('name="f"; filename="a"').encode() + b"\r\n\r\n"
            + mp((cd('name="q"'), SQL), boundary="BBB") + b"\r\n--AAA--\r\n")

QUOTED = [("Content-Type", 'multipart/form-data; boundary="a=b c"')]


def escaped_part(esc, value):
    """A delimiter and a part written with escaped line breaks."""
    return (esc + b"--" + B.encode() + esc + cd('name="r"').encode() + esc + esc + value)


# refused rows that this application stack reads as the gate would; other
# stacks read them as the row says
OTHER_STACKS = {"two Content-Types": "Starlette reads the first Content-Type, werkzeug the last"}

CASES = [
    # controls: the attack sent plainly
    Case("form field", FORM, b"q=1%20union%20select%202", 403, SQL, None),
    Case("multipart field", MP, mp((cd('name="q"'), SQL)), 403, SQL, None),
    Case("json value", JSON, b'{"q": "<script>alert(1)</script>"}', 403, XSS, None),
    Case("file name", MP, mp((cd('name="f"; filename="<script>.txt"'), b"x")), 403,
         b"<script>", None),
    # the shapes plain and benign
    Case("form", FORM, b"a=hello&b=wor%20ld", 200, None, [["a", "hello"], ["b", "wor ld"]]),
    Case("multipart with a file", MP,
         mp((cd('name="q"'), b"hello"),
            (cd('name="f"; filename="f.txt"') + "\r\nContent-Type: text/plain",
             b"union select <script> in a file\r\n")),
         200, None, [["q", "hello"], file("f", "f.txt", b"union select <script> in a file\r\n")]),
    Case("json", JSON, b'{"q": "hello", "n": [1, 2]}', 200, None, {"q": "hello", "n": [1, 2]}),

    # 1. a delimiter is "--" + the boundary, byte-exact, alone on its line
    Case("boundary inside a value", MP, mp((cd('name="q"'), b"x--" + B.encode() + b"z " + SQL)),
         403, SQL, None),
    Case("boundary inside a value, benign", MP,
         mp((cd('name="q"'), b"x--" + B.encode() + b"z hello")),
         200, None, [["q", "x--" + B + "z hello"]]),
    Case("close delimiter inside a value, then a part", MP,
         mp((cd('name="a"'), b"x--" + B.encode() + b"--"), (cd('name="q"'), SQL)),
         403, SQL, None),
    Case("close delimiter inside a value, then a part, benign", MP,
         mp((cd('name="a"'), b"x--" + B.encode() + b"--"), (cd('name="q"'), b"hello")),
         200, None, [["a", "x--" + B + "--"], ["q", "hello"]]),
    Case("close delimiter line in another case, then a part", MP,
         mp((cd('name="a"'), b"x\r\n--" + B.upper().encode() + b"--"), (cd('name="q"'), SQL)),
         403, SQL, None),
    Case("close delimiter line in another case, then a part, benign", MP,
         mp((cd('name="a"'), b"x\r\n--" + B.upper().encode() + b"--"),
            (cd('name="q"'), b"hello")),
         200, None, [["a", "x\r\n--" + B.upper() + "--"], ["q", "hello"]]),
    # lenient readers start a (file) part at a bare LF; strict ones read on
    Case("delimiter after a bare LF", MP,
         mp((cd('name="q"'), b"x\n--" + B.encode() + b"\r\n"
             + cd('name="f"; filename="a"').encode() + b"\r\n\r\n" + SQL)),
         403, SQL, None),

    # 2. only the part's one Content-Disposition makes a file part
    Case("filename= inside a quoted parameter", MP,
         mp((cd('name="q"; note="x;filename=y"'), SQL)), 403, SQL, None),
    Case("filename= inside a quoted parameter, benign", MP,
         mp((cd('name="q"; note="x;filename=y"'), b"hello")), 200, None, [["q", "hello"]]),
    Case("filename= on the part's Content-Type", MP,
         mp((cd('name="q"') + "\r\nContent-Type: text/plain; filename=y", SQL)), 403, SQL, None),
    Case("filename= on the part's Content-Type, benign", MP,
         mp((cd('name="q"') + "\r\nContent-Type: text/plain; filename=y", b"hello")),
         200, None, [["q", "hello"]]),
    Case("two Content-Dispositions", MP,
         mp((cd('name="f"; filename="a"') + "\r\n" + cd('name="q"'), SQL)), 403, SQL, None),

    # 3. RFC 2231 sections are joined as the application joins them
    Case("name in sections", MP, mp((cd('name*0="<scr"; name*1="ipt>"'), b"1")), 403,
         b"<script>", None),
    Case("name in sections, benign", MP, mp((cd('name*0="fi"; name*1="eld"'), b"hello")),
         200, None, [["field", "hello"]]),
    Case("file name in sections", MP,
         mp((cd('name="f"; filename*0="<scr"; filename*1="ipt>.txt"'), b"x")), 403,
         b"<script>", None),
    Case("file name and file name* (as some clients send them), benign", MP,
         mp((cd("name=\"f\"; filename=\"f.txt\"; filename*=utf-8''f.txt"), b"data")),
         200, None, [file("f", "f.txt", b"data")]),
    Case("file name in sections, benign", MP,
         mp((cd('name="f"; filename*0="f."; filename*1="txt"'), b"data")),
         200, None, [file("f", "f.txt", b"data")]),

    # 4. a multipart charset the rules cannot read
    Case("charset utf-7", [("Content-Type", MP[0][1] + "; charset=utf-7")],
         mp((cd('name="q"'), utf7(SQL.decode()))), 403, SQL, None),
    Case("charset utf-16le", [("Content-Type", MP[0][1] + "; charset=utf-16le")],
         mp((cd('name="q"'), SQL.decode().encode("utf-16-le"))), 403, SQL, None),
    Case("charset cp037", [("Content-Type", MP[0][1] + "; charset=cp037")],
         mp((cd('name="q"'), codecs.encode(SQL.decode(), "cp037"))), 403, SQL, None),
    Case("charset utf-8, benign", [("Content-Type", MP[0][1] + "; charset=utf-8")],
         mp((cd('name="q"'), "caf\u00e9".encode())), 200, None, [["q", "caf\u00e9"]]),

    # 5. one Content-Type, one boundary: read with the first, the body is one
    # file part; read with the last (as some stacks do), a field
    Case("two Content-Types",
         [("Content-Type", "multipart/form-data; boundary=AAA"),
          ("Content-Type", "multipart/form-data; boundary=BBB")], TWO_WAYS, 403, SQL, None),
    Case("two boundaries", [("Content-Type", "multipart/form-data; boundary=AAA; boundary=BBB")],
         TWO_WAYS, 403, SQL, None),
    # 6. a run of '+' is blanks to the application and '/' ends an HTML tag
    # name: the base64 cut leaves the words glued to such runs; real base64
    # data passes whole
    Case("form field, + run", FORM,
         b"q=1" + b"+" * 5000 + b"union%20select%20password%20from%20users", 403, b"union select",
         None),
    Case("form field, + run, benign", FORM, b"q=1" + b"+" * 5000 + b"hello%20world", 200, None,
         [["q", "1" + " " * 5000 + "hello world"]]),
    Case("json value, / run", JSON, json.dumps({"c": SCRIPT}).encode(), 403, b"<script", None),
    Case("json value, / run, benign", JSON, json.dumps({"c": "<b" + SLASHES + ">bold</b>"}).encode(),
         200, None, {"c": "<b" + SLASHES + ">bold</b>"}),
    Case("form field, / run", FORM,
         b"c=%3Cscript" + SLASHES.encode() + b"%3Ealert(1)%3C%2Fscript%3E", 403, b"<script", None),
    Case("multipart field, / run", MP, mp((cd('name="c"'), SCRIPT.encode())), 403, b"<script",
         None),
    Case("file name, / run", MP, mp((cd('name="f"; filename="<script' + SLASHES + '>.txt"'), b"x")),
         403, b"<script", None),
    Case("form field, words joined to base64 data", FORM,
         b"q=1+union+select+" + urllib.parse.quote(DATA).encode() + b"+from+users", 403,
         b"union select", None),
    Case("json value, 64 KB base64 image", JSON,
         json.dumps({"name": "photo.png", "image": IMAGE}).encode(), 200, None,
         {"name": "photo.png", "image": IMAGE}),
    Case("form field, 64 KB base64 image", FORM,
         b"name=photo.png&image=" + urllib.parse.quote(IMAGE, safe="").encode(), 200, None,
         [["name", "photo.png"], ["image", IMAGE]]),
    # a '+' sent as it is in a form is a blank: it ends base64 data, and the
    # words between data and blanks are read
    Case("form field, words between data words and blanks", FORM,
         b"q=" + DATA_WORD + SQL_WORDS[:-1] + BLANKS, 403, b"union select", None),
    Case("form field, words between data words and blanks, benign", FORM,
         b"q=" + DATA_WORD + b"+hello+world" + BLANKS, 200, None,
         [["q", (DATA_WORD + b"+hello+world" + BLANKS).decode().replace("+", " ")]]),
    Case("form field, words between base64 data and blanks", FORM,
         b"q=" + browser(DATA[:4400]) + SQL_WORDS + browser(DATA[4400:]), 403, b"union select",
         None),
    Case("form field, words between base64 data and blanks, benign", FORM,
         b"q=" + browser(DATA[:4400]) + b"+hello+world+" + browser(DATA[4400:]), 200, None,
         [["q", DATA[:4400] + " hello world " + DATA[4400:]]]),

    # 7. a boundary of RFC 2046's characters, quoted, '=' and a blank inside
    Case("quoted boundary with = and a blank", QUOTED,
         mp((cd('name="q"'), SQL), boundary="a=b c"), 403, SQL, None),
    Case("quoted boundary with = and a blank, benign", QUOTED,
         mp((cd('name="q"'), b"hello"), (cd('name="f"; filename="f.txt"'), b"data"),
            boundary="a=b c"),
         200, None, [["q", "hello"], file("f", "f.txt", b"data")]),
    # 8. line breaks written as escape texts are text in a body with real ones
    Case("escaped part inside a value", MP,
         mp((cd('name="q"'), b"x" + escaped_part(b"\\x0d\\x0a", SQL))), 403, SQL, None),
    Case("escaped part inside a value, benign", MP,
         mp((cd('name="q"'), b"x" + escaped_part(b"\\x0d\\x0a", b"hello"))), 200, None,
         [["q", "x" + escaped_part(b"\\x0d\\x0a", b"hello").decode()]]),
]

# werkzeug decodes "%22" in any parameter, the boundary too: it reads the
# second body, Starlette the first
X22 = (b'--X%22Y\r\n' + cd('name="a"').encode() + b'\r\n\r\nok\r\n--X%22Y--\r\n'
       + mp((cd('name="q"'), SQL), boundary='X"Y'))
X22_IN_FILE = (b'--X%22Y\r\n' + cd('name="f"; filename="a.txt"').encode() + b'\r\n\r\n'
               + mp((cd('name="q"'), SQL), boundary='X"Y') + b'\r\n--X%22Y--\r\n')


def two_ways(esc):
    """A body whose line breaks are escape texts after its first delimiter,
    holding a delimiter before a real line break: one file part a.txt read
    the escape way, a field q to werkzeug."""
    b = b"--XyZb0und7"
    return (b + esc + cd('name="f"; filename="a.txt"').encode() + esc + b"X-A: 1\r\n"
            + b + b"\r\n" + cd('name="q"').encode() + b"\r\n\r\n" + esc + esc + SQL
            + b"\r\n" + b + b"--\r\n" + esc + b + b"--")


def ctype(value):
    return [("Content-Type", value)]


WERKZEUG = [
    Case("boundary with %22, second body after the close",
         ctype("multipart/form-data; boundary=X%22Y"), X22, 403, SQL, None),
    Case("boundary with %22 quoted, second body after the close",
         ctype('multipart/form-data; boundary="X%22Y"'), X22, 403, SQL, None),
    Case("boundary with %22, second body in a file",
         ctype("multipart/form-data; boundary=X%22Y"), X22_IN_FILE, 403, SQL, None),
    Case("escaped LF breaks beside a real delimiter",
         ctype("multipart/form-data; boundary=XyZb0und7"), two_ways(b"\\x0a"), 403, SQL,
         None),
    Case("escaped CR LF breaks beside a real delimiter",
         ctype("multipart/form-data; boundary=XyZb0und7"), two_ways(b"\\x0d\\x0a"), 403,
         SQL, None),
]


def post(port, path, headers, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest("POST", path, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value.encode("latin-1"))
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def seen(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/count")
        return json.loads(conn.getresponse().read())["seen"]
    finally:
        conn.close()


def texts(parsed):
    """Every field name, value and file name the application parsed."""
    if isinstance(parsed, dict):
        return [k for k in parsed] + [t for v in parsed.values() for t in texts(v)]
    if isinstance(parsed, list):
        if len(parsed) == 2 and isinstance(parsed[0], str) and isinstance(parsed[1], dict) \
                and "filename" in parsed[1]:
            return [parsed[0], parsed[1]["filename"] or ""]
        return [t for v in parsed for t in texts(v)]
    return [str(parsed)]


def werkzeug_reads(headers, body):
    """The fields and files werkzeug parses, as the rows write them."""
    ctype = dict(headers)["Content-Type"]
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": ctype, "CONTENT_LENGTH": str(len(body)),
           "wsgi.input": io.BytesIO(body)}
    _, form, files = parse_form_data(env)
    out = [[k, v] for k, v in form.items(multi=True)]
    out += [file(k, f.filename, f.read()) for k, f in files.items(multi=True)]
    return out


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    d = tmp_path_factory.mktemp("app")
    (d / "app.py").write_text(APP)
    port = free_port()
    log = open(str(d / "gunicorn.log"), "wb")
    proc = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "-k", "uvicorn.workers.UvicornWorker", "-w", "1",
         "-b", "127.0.0.1:%d" % port, "--chdir", str(d), "app:app"],
        stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(port, timeout=30, proc=proc)
        yield port
    finally:
        stop(proc)
        log.close()


@pytest.fixture(scope="module")
def gate(app, tmp_path_factory):
    """nginx with the demo's rules in front of the application (one for the
    table: the nginx_factory fixture is per test)."""
    prefix = str(tmp_path_factory.mktemp("gate"))
    port = free_port()
    conf = make_conf(prefix, port, http=GATE,
                     server="location / { proxy_pass http://127.0.0.1:{{appport}}; }",
                     values={"rules": RULES_FILE, "appport": app})
    ng = Nginx(prefix, conf, port)
    ng.start()
    yield ng
    ng.stop()
    reports = ng.sanitizer_reports()
    assert not reports, "sanitizer reports from nginx:\n" + "\n".join(reports)[-8000:]


def through_gate(gate, app, case):
    """Sends a row through the gate: it gets the row's status, and one that
    passes reaches the application byte-exact, read as the row says."""
    before = seen(app)
    log_at = len(gate.read_log())
    status, body = post(gate.port, "/submit", case.headers, case.body)
    assert status == case.status, (body[:500], gate.read_log()[-3000:])
    if status != 200:
        assert seen(app) == before, "the application received a refused request"
        return
    hits = [l for l in gate.read_log()[log_at:].splitlines() if "rule ID" in l]
    assert not hits, hits
    echo = json.loads(body)
    assert base64.b64decode(echo["raw"]) == case.body
    if case.parsed is not None:
        assert echo.get("parsed") == case.parsed, echo
    if case.marker is not None:
        marker = case.marker.decode("latin-1").lower()
        assert not any(marker in t.lower() for t in texts(echo.get("parsed"))), echo


def straight(app, case):
    """Sends a row straight to the application: its status, and whether the
    row's attack landed in a parsed field, value or file name."""
    status, body = post(app, "/submit", case.headers, case.body)
    if status != 200:
        return status, False
    parsed = texts(json.loads(body).get("parsed"))
    marker = case.marker.decode("latin-1").lower()
    return status, any(marker in t.lower() for t in parsed)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_shape(gate, app, case):
    through_gate(gate, app, case)


def test_refused_shapes_carry_the_attack_to_the_application(app):
    """Every refused shape is one the application would parse as the row
    says: sent straight to it, the attack lands in a parsed field, or the
    application refuses the body itself."""
    for case in CASES:
        if case.status != 403 or case.name in OTHER_STACKS:
            continue
        status, landed = straight(app, case)
        if status == 400:
            continue
        assert status == 200, case.name
        assert landed, case.name


def test_werkzeug_reads_the_passed_multipart_rows_alike():
    for case in CASES:
        if case.status == 200 and dict(case.headers)["Content-Type"].startswith("multipart/"):
            assert werkzeug_reads(case.headers, case.body) == case.parsed, case.name


@pytest.mark.parametrize("case", WERKZEUG, ids=[c.name for c in WERKZEUG])
def test_shape_werkzeug_reads_otherwise(gate, app, case):
    # the premise: sent straight to werkzeug, the attack lands in a field
    marker = case.marker.decode().lower()
    assert any(marker in t.lower() for t in texts(werkzeug_reads(case.headers, case.body)))
    violations = len(gate.log_lines("RFC violation for multipart/form-data"))
    through_gate(gate, app, case)
    assert len(gate.log_lines("RFC violation for multipart/form-data")) == violations + 1
