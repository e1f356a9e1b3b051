"""Request shapes of real API documents through the generated application,
in-process: the cases of shapes.py, and the schema file they come from."""
import pytest

import kaf
import shapes
from generator_helpers import call, generated, load_app, zone_check


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    g, logs = generated(tmp_path_factory, "shapes", shapes.DOCS)
    return load_app(g.app), logs


def test_the_document_is_kept_whole(app):
    mod, logs = app
    # the self-referencing component costs no operation, and says so once
    assert logs[0] == ("warn", "openapi",
                       "OpenAPI schema for tree.example is recursive: its "
                       "references are followed 3 levels deep and accept "
                       "any value deeper (#/components/schemas/Node)")
    assert [l[0] for l in logs[1:]] == ["info", "info"]
    assert [list(h) for h in mod.oa_schema.values()] == [
        ["/calls", "/charges", "/files", "/accounts/{ACCOUNTSID}"],
        ["/tree"]]


@pytest.mark.parametrize("case", shapes.CASES,
                         ids=[c[0] for c in shapes.CASES])
def test_request_shapes(app, case):
    _, host, method, uri, (headers, body), expected = case
    zone_check(app[0].app, host, method, uri, headers, body, expected)


def test_validators_are_built_once_per_schema(app, monkeypatch):
    mod, _ = app
    built = []
    real = mod.oa_validator_cls.check_schema
    monkeypatch.setattr(mod.oa_validator_cls, "check_schema",
                        lambda sd: built.append(id(sd)) or real(sd))
    mod.oa_validators.clear()
    for _ in range(3):
        for case in shapes.CASES:
            _, host, method, uri, (headers, body), expected = case
            digest = kaf.get_md5(host, None, None)
            status = call(mod.app, method, "/" + digest + uri, headers,
                          body)[0]
            assert status == (200 if expected is None else 422)
    # one build per zone schema met, however often it is met
    assert len(built) == len(set(built)) == len(mod.oa_validators)
    assert 5 <= len(built) <= 12
