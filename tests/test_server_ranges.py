"""Downloads ignore Range headers, whatever they hold: 200 and the whole file."""

import pytest

from test_server_helpers import request, submit, upload_output

RANGES = [
    "bytes=0-9",  # valid
    "bytes=10-1",  # inverted
    "bytes=0-1,5-6",  # several
    "bytes=-5",
    "bytes=100000-",  # beyond the end
    "garbage",
    "bytes=a-b",
    "",
]


@pytest.fixture
def archive():
    return b"PK\x05\x06" + bytes(range(256)) * 8


@pytest.mark.parametrize("value", RANGES)
def test_a_download_with_a_range_gets_the_whole_file(server, archive, value):
    task = submit(server.url, archive=archive)[1]["task_id"]
    assert upload_output(server.url, task, archive[::-1]) == (204, b"")
    for path, content in [(f"/download_output/{task}", archive[::-1]), (f"/download/{task}", archive)]:
        status, headers, body = request(server.url, "GET", path, headers={"Range": value})
        assert (status, len(body)) == (200, len(content)), (path, value)
        assert body == content and "Content-Range" not in headers
