"""Credentials of URLs as people type them (unescaped '@', '#', '/', ',', ';', '!', a token alone,
secrets in the query) stay hidden in every log record, repr, stats(), error text, JSON, CLI line
and a child process's output; passwords typed without percent-encoding still reach the server.

Every secret below is made of pieces that start with "Zq", so one look for "Zq" finds any piece of
one, percent-encoded or not."""

import json
import subprocess
import sys

import pytest

from vantle.feed_contract import StreamSetupError
from vantle.live_feed import LiveFeed

from tests.child import run_python
from tests.faults import rebuilds, error_texts, record_texts
from tests.helpers import refused_url, wait_for
from tests.streams import FaultServer

pytestmark = pytest.mark.usefixtures("short_timeouts")

MARK = "Zq"


def base(server, scheme=None):
    """scheme://127.0.0.1:PORT of a test server."""
    url = server.url("/")
    return (scheme + url[url.index("://"):] if scheme else url).rstrip("/")


def netloc(url):
    return url.split("://", 1)[1]


# case -> servers -> (url, whether it streams)
CASES = {
    "rtsp-semicolon-comma": lambda s: (f"rtsp://admin:Zq1a;Zq1b,Zq1c!Zq1d@{netloc(base(s['rtsp']))}/h264", True),
    "rtsp-hash": lambda s: (f"rtsp://admin:Zq2a#Zq2b@{netloc(base(s['rtsp']))}/h264", True),
    "rtsp-slash": lambda s: (f"rtsp://admin:Zq3a/Zq3b@{netloc(base(s['rtsp']))}/h264", True),
    "rtsp-at-signs": lambda s: (f"rtsp://admin:Zq4a@Zq4b@@{netloc(base(s['rtsp']))}/h264", True),
    # The HTTP server checks this one: the password arrives intact.
    "http-everything": lambda s: (f"http://{s['http'].odd_user}:{s['http'].odd_password}@"
                                  f"{netloc(base(s['http']))}/private.ts", True),
    "http-token-alone": lambda s: (f"http://Zq6token@{netloc(base(s['http']))}/live.ts", True),
    "http-query": lambda s: (f"{base(s['http'])}/live.ts?user=me&password=Zq7a&Token=Zq7b;c&api_key=Zq7c&sig=Zq7d",
                             True),
    "rtsp-refused": lambda s: (refused_url("rtsp").replace("://", "://admin:Zq8a,Zq8b/Zq8c@"), False),
    "rtsp-unauthorized": lambda s: (f"rtsp://admin:Zq9a#Zq9b@{netloc(base(s['unauthorized']))}/cam", False),
    "http-wrong-password": lambda s: (f"http://user:Zq10a@Zq10b;@{netloc(base(s['http']))}/private.ts", False),
}


@pytest.fixture(scope="module")
def servers(rtsp_server, http_server):
    with FaultServer("rtsp-unauthorized") as unauthorized:
        yield {"rtsp": rtsp_server, "http": http_server, "unauthorized": unauthorized}


def leaks(texts):
    return [text for text in texts if MARK in text]


@pytest.mark.parametrize("case", CASES)
def test_secrets_stay_hidden(servers, logs, case):
    url, streams = CASES[case](servers)
    shown = []
    with LiveFeed(url, latency=200, runtime_options={}) as feed:
        if streams:
            assert feed.new_frame_event.wait(15), f"{case}: no frame"
        else:
            assert wait_for(lambda: rebuilds(feed) >= 1, 10)
        stats = feed.stats()
        shown += [repr(feed), str(stats), json.dumps(stats)]
        if not streams:
            assert stats["last_error"]
    shown += [text for record in logs.records for text in record_texts(record)]
    assert logs.records and leaks(shown) == []
    if case == "http-query":
        assert stats["url"].endswith("/live.ts?user=me&password=***&Token=***&api_key=***&sig=***")


@pytest.mark.parametrize("case", ["rtsp-unauthorized", "http-wrong-password"])
def test_secrets_stay_hidden_in_errors(servers, logs, case):
    url, _ = CASES[case](servers)
    try:
        feed = LiveFeed(url, latency=200, runtime_options={}, must_play=True)
    except StreamSetupError as error:
        shown = error_texts(error)
    else:
        # must_play is met once any element plays, and rtspsrc may play before the 401 comes back:
        # the error then reaches the reader's stats instead.
        with feed:
            assert wait_for(lambda: feed.stats()["last_error"], 15)
            shown = [repr(feed), str(feed.stats())]
    shown += [text for record in logs.records for text in record_texts(record)]
    assert leaks(shown) == []


@pytest.mark.parametrize("url", ["rtsp://admin:Zq11a@Zq11b@/h264", "rtsp://admin:Zq12a#Zq12b@ cam/h264"])
def test_credentials_without_a_host_are_refused_without_showing_them(logs, url):
    with pytest.raises(StreamSetupError, match="no host name follows the user name and password") as caught:
        LiveFeed(url, runtime_options={})
    assert leaks(error_texts(caught.value) + [t for r in logs.records for t in record_texts(r)]) == []


CHILD = """
import json, logging, os, sys, time
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
from vantle import loop_host
import vantle.live_feed as live_feed
from vantle.live_feed import LiveFeed
live_feed._STATE_CHANGE_TIMEOUT = 2
live_feed._FRAME_TIMEOUT = 2
loop_host.start()
feeds = [LiveFeed(url, latency=200, runtime_options={}) for url in json.loads(os.environ["SECRET_URLS"])]
time.sleep(3)
for feed in feeds:
    print(repr(feed), json.dumps(feed.stats()))
    feed.wait_until_closed()
print("done", len(feeds))
"""


def test_secrets_stay_hidden_in_a_child_process(servers):
    urls = [CASES[case](servers)[0] for case in CASES]
    result = run_python(CHILD, env={"SECRET_URLS": json.dumps(urls), "GST_DEBUG": None}, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert f"done {len(urls)}" in result.stdout and "Restarting" in result.stderr
    assert leaks((result.stdout + result.stderr).splitlines()) == []


@pytest.mark.parametrize("case", ["http-everything", "http-query", "rtsp-refused"])
def test_secrets_stay_hidden_in_the_command_line(servers, case):
    url, streams = CASES[case](servers)
    result = subprocess.run([sys.executable, "-m", "vantle", "probe", "--json", "--seconds", "0.5", "--timeout", "5",
                             "--log-level", "debug", url], capture_output=True, text=True, timeout=60)
    assert (result.returncode == 0) == streams, result.stderr[-2000:]
    if streams:
        assert json.loads(result.stdout)["frames_received"] >= 1
    else:
        assert "vantle probe: error: rtsp://admin:***@127.0.0.1" in result.stderr
    assert leaks((result.stdout + result.stderr).splitlines()) == []
