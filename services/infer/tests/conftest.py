"""Fixtures of the infer tests: the trained model and fakes for core calls."""
import os

import pytest

import infer_helpers  # noqa: F401  (puts train_model on sys.path)
import infer
import train_model


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    train_model.train(str(d), ["example.com", ".shop.test"])
    return str(d)


@pytest.fixture(scope="session")
def model(model_dir):
    import joblib
    return (joblib.load(os.path.join(model_dir, "example.com_rf.infer")),
            joblib.load(os.path.join(model_dir, "example.com_vect.infer")))


@pytest.fixture
def capture(monkeypatch):
    """Replaces core's verdict call by a recorder returning a "0" verdict."""
    calls = []

    def fake(*args):
        calls.append(args)
        return {"request_id": args[1], "result": "0"}
    monkeypatch.setattr(infer, "infer_processing", fake)
    return calls


@pytest.fixture
def no_sleep(monkeypatch):
    waits = []
    monkeypatch.setattr(infer, "sleep", waits.append)
    return waits
