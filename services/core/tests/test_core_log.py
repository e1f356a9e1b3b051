import queue

import pytest

from core.log import LOG_STOP, log_processing, q_log_processing


@pytest.mark.parametrize("level,category,message", [
    ("info", "os", "START"),
    ("error", "infer", "INFER: an error occurred while submitting request r1"),
    ("warn", "dyn", "multi\nline"),
])
def test_records_reach_the_file_in_order(tmp_path, level, category, message):
    q = queue.Queue()
    assert log_processing(None, q, "debug", "misc", "first") is True
    assert log_processing(None, q, level, category, message) is True
    q.put(LOG_STOP)
    path = tmp_path / "sub" / "zeq.log"
    q_log_processing(str(path), q)
    lines = path.read_text().splitlines()
    assert len(lines) == 2
    assert lines[0].endswith(" debug misc first")
    assert lines[1].endswith(" {} {} {}".format(level, category,
                                                message.replace("\n", "\\n")))


def test_broken_queue_does_not_raise():
    class Broken:
        def put(self, item):
            raise OSError("gone")
    assert log_processing(None, Broken(), "info", "os", "x") is False
