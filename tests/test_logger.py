"""vantle.logger: the 'qv_streaming' logger hierarchy, per-URL loggers and password redaction."""

import logging
import os
import string

import pytest

from tests.child import run_python
from vantle import logger as vlog

ABC = string.ascii_lowercase


def url_of_length(length, prefix="rtsp://camera.local/"):
    return prefix + (ABC * 10)[: length - len(prefix)]


def test_root_logger_has_no_handler():
    assert vlog.logger is logging.getLogger("qv_streaming") and vlog.logger.handlers == []


@pytest.mark.parametrize("value, level", [(None, logging.INFO), ("DEBUG", 10), ("warning", 30), ("40", 40)])
def test_level_from_environment(value, level):
    result = run_python("from vantle import logger; print(logger.logger.level)", env={"STREAMING_LOGLEVEL": value})
    assert result.returncode == 0 and int(result.stdout) == level, result.stderr


@pytest.mark.skipif("STREAMING_LOGLEVEL" in os.environ, reason="needs the default level")
def test_default_level_drops_debug(caplog):
    stream_logger = vlog.get_stream_logger("rtsp://camera/level")
    for target in (vlog.logger, stream_logger):
        target.debug("dropped")
        target.info("kept")
    records = [(r.name, r.getMessage()) for r in caplog.records if r.name.startswith("qv_streaming")]
    assert records == [("qv_streaming", "kept"), (stream_logger.name, "kept")]


@pytest.mark.parametrize(
    "url, shown",
    [
        ("rtsp://camera/stream", "rtsp://camera/stream"),
        ("rtsp://user:secret@camera/stream", "rtsp://user:***@camera/stream"),
        ("rtsp://Token123@camera/stream", "rtsp://***@camera/stream"),  # a user alone may be a token
        ("videotestsrc ! fakesink", "videotestsrc ! fakesink"),
        (url_of_length(80), url_of_length(80)),
        (url_of_length(81), url_of_length(81)[:38] + "..." + url_of_length(81)[-39:]),
        # 82 characters with the password, 80 once it reads ***: redaction comes before shortening.
        (url_of_length(82, "rtsp://u:secret@cam/"), url_of_length(82, "rtsp://u:secret@cam/").replace("secret", "***")),
    ],
)
def test_stream_logger_name(url, shown):
    stream_logger = vlog.get_stream_logger(url)
    assert stream_logger.name == f"qv_streaming.url({shown})"
    assert stream_logger.parent is vlog.logger


def test_urls_shortened_alike_share_a_logger():
    first = url_of_length(150)
    second = first[:38] + "X" * 80 + first[-39:]
    assert vlog.get_stream_logger(first) is vlog.get_stream_logger(second) is vlog.get_stream_logger(first)
    assert vlog.get_stream_logger("rtsp://camera/a") is not vlog.get_stream_logger("rtsp://camera/b")


@pytest.mark.parametrize(
    "text, max_length, expected",
    [
        (ABC, 10, "abc...wxyz"),
        (ABC, 11, "abc...wxyz"),
        (ABC, 4, "...z"),
        (ABC, 26, ABC),
        ("", 0, ""),
        ("äöüßéèêëçñ€☃", 10, "äöü...çñ€☃"),  # code points, not UTF-8 bytes
        ("🎥" * 20, 8, "🎥🎥...🎥🎥🎥"),
        ("日本語" + ABC, 1, ("日本語" + ABC)[:-2] + "..."),  # negative slice bound, as Python reads it
    ],
)
def test_truncate_middle(text, max_length, expected):
    assert vlog._truncate_middle(text, max_length) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("rtsp://admin:hunter2@cam.local:554/live", "rtsp://admin:***@cam.local:554/live"),
        ("https://u:p@host", "https://u:***@host"),
        ("rtsp://cam.local/live", "rtsp://cam.local/live"),
        ("no password in rtsp://cam/s or http://h/x?user=me", "no password in rtsp://cam/s or http://h/x?user=me"),
        ("at rtsp://a:pw1@one/x, 'http://b:pw2@b:80/y' failed", "at rtsp://a:***@one/x, 'http://b:***@b:80/y' failed"),
        # Passwords typed without percent-encoding: everything up to the last '@' before the host.
        ("rtsp://admin:Se;cr,et!Pw@cam/live", "rtsp://admin:***@cam/live"),
        ("rtsp://admin:Pw#Hash9@cam/live", "rtsp://admin:***@cam/live"),
        ("rtsp://admin:Pw/Slash9@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"),
        ("rtsp://admin:p@ss@w0rd@[fe80::1]:554/x", "rtsp://admin:***@[fe80::1]:554/x"),
        ("rtsp://admin:Pw%2FSlash9@cam/live", "rtsp://admin:***@cam/live"),
        ("failed: rtsp://admin:a/b?c#d@cam/x: refused", "failed: rtsp://admin:***@cam/x: refused"),
        ("rtsp://admin:pw@", "rtsp://admin:***@"),
        # A token alone, and user information that is not a plain name.
        ("http://Tok3n@host/feed", "http://***@host/feed"),
        ("rtsp://cam.local/live?user=a:b@c", "rtsp://***@c"),
        # Two URLs without space between them.
        ("rtsp://a:x1@h1/s,http://b:x2@h2/t", "rtsp://a:***@h1/s,http://b:***@h2/t"),
        # Credential-like query parameters, whatever their case.
        ("http://h/v?user=me&password=abc&fps=5", "http://h/v?user=me&password=***&fps=5"),
        ("http://h/v?PWD=abc;chan=1", "http://h/v?PWD=***"),
        ("http://h/v?a=1&Token=t;k&b=2#top", "http://h/v?a=1&Token=***&b=2#top"),
        ("http://h/v?auth=x&key=y&apiKey=z&api_key=w&secret=s&sig=g&X-Amz-Signature=q",
         "http://h/v?auth=***&key=***&apiKey=***&api_key=***&secret=***&sig=***&X-Amz-Signature=***"),
        ("http://h/v?access_token=a&loginuse=admin&loginpas=b&pass=c&passwd=d",
         "http://h/v?access_token=***&loginuse=admin&loginpas=***&pass=***&passwd=***"),
        ("http://h/v?keyframe=1&monkey=2", "http://h/v?keyframe=1&monkey=2"),
        ("see 'http://u:p@h/v?token=abc' now", "see 'http://u:***@h/v?token=***' now"),
    ],
)
def test_redaction(text, expected):
    assert vlog.redact_text(text) == expected
    if " " not in text and text.count("://") == 1:
        assert vlog.redact_url(text) == expected
