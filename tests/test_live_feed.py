"""LiveFeed against the local RTSP and HTTP test servers: frames, rates, statuses, options,
errors, closing, credentials, the GIL-free frame path, process exit and concurrent use."""

import re
import subprocess
import sys
import threading
import time

import gi
import numpy as np
import pytest

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import vantle.live_feed as live_feed  # noqa: E402
from vantle.feed_contract import (  # noqa: E402
    InvalidCustomPipelineError,
    InvalidRuntimeOptionError,
    StreamReader,
    StreamSetupError,
    StreamStatus,
)
from vantle.live_feed import LiveFeed  # noqa: E402

from tests.helpers import NEVER_PLAYS, refused_url, shortened_timeouts, side_by_side, wait_for  # noqa: E402

CUSTOM = ("rtspsrc location={url} latency=0 ! rtph264depay name=buffer_src ! decodebin ! videoconvert ! "
          "video/x-raw,format=BGR ! appsink name=main_sink")
QUICK = ("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! identity name={url} ! videoconvert ! "
         "video/x-raw,format=BGR ! appsink name=main_sink")
RESTARTER = "PipelineRestarterThread"


pytestmark = pytest.mark.usefixtures("short_timeouts")


def restarters():
    return sum(t.name == RESTARTER for t in threading.enumerate())


def receive_times(feed, seconds):
    """Distinct receive times of the frames stored during the next `seconds`."""
    seen = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        frame = feed.latest_frame
        if frame is not None:
            seen.add(frame[0])
        time.sleep(0.005)
    return seen


def open_streaming(url, **kwargs):
    feed = LiveFeed(url, latency=kwargs.pop("latency", 200), runtime_options=kwargs.pop("runtime_options", {}),
                    **kwargs)
    if not feed.new_frame_event.wait(10):
        feed.wait_until_closed()
        pytest.fail(f"no frame from {url}")
    return feed


SOURCES = {
    "rtsp-h264": lambda rtsp, http: (rtsp.url("/h264"), None),
    "rtsp-capitals": lambda rtsp, http: (rtsp.url("/h264").replace("rtsp://", "RTSP://"), None),
    "rtsp-mjpeg": lambda rtsp, http: (rtsp.url("/mjpeg"), None),
    "rtsp-audio": lambda rtsp, http: (rtsp.url("/h264-audio"), None),
    "http-ts": lambda rtsp, http: (http.url("/live.ts"), None),
    "http-credentials": lambda rtsp, http: (http.url("/private.ts", http.user, http.password), None),
    "custom": lambda rtsp, http: (rtsp.url("/h264"), CUSTOM),
}


@pytest.mark.parametrize("source", SOURCES)
def test_delivers_read_only_bgr_frames(rtsp_server, http_server, logs, source):
    url, pipeline_str = SOURCES[source](rtsp_server, http_server)
    with open_streaming(url, pipeline_str=pipeline_str) as feed:
        received_at, frame = feed.latest_frame
        assert abs(time.time() - received_at) < 5
        assert frame.shape == (240, 320, 3) and frame.dtype == np.uint8
        assert frame.std() > 20  # colour bars, not a blank picture
        assert feed.status is StreamStatus.STREAMING and feed.new_status_event.is_set()
        with pytest.raises(ValueError):
            frame[0, 0, 0] = 1
        with pytest.raises(ValueError):
            frame.flags.writeable = True
    assert feed.status is StreamStatus.CLOSED
    assert not [r for r in logs.records if "secret" in r.getMessage() + r.name]


@pytest.mark.parametrize("mount,bgr", [("/red", (0, 0, 255)), ("/blue", (255, 0, 0))])
def test_solid_colours_arrive_in_bgr_order(rtsp_server, mount, bgr):
    with open_streaming(rtsp_server.url(mount)) as feed:
        frame = feed.latest_frame[1]
    assert np.abs(frame[40:-40, 40:-40].reshape(-1, 3).mean(axis=0) - bgr).max() < 20


def test_odd_width_rows_match_reference_picture(rtsp_server):
    ref = Gst.parse_launch("videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width=322,height=242 ! "
                           "videoconvert ! video/x-raw,format=BGR ! appsink name=sink")
    ref.set_state(Gst.State.PLAYING)
    sample = ref.get_by_name("sink").try_pull_sample(5 * Gst.SECOND)
    ok, mapped = sample.get_buffer().map(Gst.MapFlags.READ)
    stride = (322 * 3 + 3) // 4 * 4  # GStreamer pads each BGR row to 4 bytes
    expected = np.frombuffer(mapped.data, np.uint8).reshape(242, stride)[:, :322 * 3].reshape(242, 322, 3).copy()
    sample.get_buffer().unmap(mapped)
    ref.set_state(Gst.State.NULL)
    with open_streaming(rtsp_server.url("/odd")) as feed:
        frame = feed.latest_frame[1]
    assert frame.shape == (242, 322, 3)
    # Only the colour bars (the bottom right is noise); a wrong row stride shears them.
    assert np.abs(frame[:160].astype(int) - expected[:160]).mean() < 3


def test_held_frame_survives_newer_frames(rtsp_server):
    with open_streaming(rtsp_server.url("/h264")) as feed:
        received_at, held = feed.latest_frame
        copy = held.copy()
        assert wait_for(lambda: len(receive_times(feed, 0.3)) >= 3)
        newest = feed.latest_frame
    assert newest[0] > received_at and not np.array_equal(newest[1], copy)  # the picture moves
    assert np.array_equal(held, copy)


RATES = [("/h264", 15, 23), ("/fps15", 11, 17), ("/dynamic", 12, 23)]


@pytest.fixture(scope="module")
def frame_rates(rtsp_server):
    """Frames a second each mount of RATES delivers over 2.5 s, its readers side by side."""
    def rate(mount):
        with open_streaming(rtsp_server.url(mount)) as feed:
            time.sleep(0.5)
            return len(receive_times(feed, 2.5)) / 2.5

    with shortened_timeouts():
        return side_by_side(rate, [mount for mount, _, _ in RATES])


@pytest.mark.timing
@pytest.mark.parametrize("mount,low,high", RATES)
def test_frame_rate_is_limited_to_20(frame_rates, mount, low, high):
    assert low <= frame_rates[mount].result() <= high


def test_status_and_events(rtsp_server):
    url = rtsp_server.url("/h264")
    feed = LiveFeed(url, latency=200, runtime_options={})
    with feed:
        assert feed.status is StreamStatus.INITIALIZING and feed.latest_frame is None
        assert not feed.new_status_event.is_set()
        assert repr(feed) == f"<LiveFeed url='{url}' status=initializing>"
        assert feed.new_frame_event.wait(10)
        assert feed.status is StreamStatus.STREAMING and feed.new_status_event.is_set()
        feed.new_frame_event.clear()
        feed.new_status_event.clear()
        assert feed.new_frame_event.wait(2)  # later frames set it again ...
        assert not feed.new_status_event.is_set()  # ... and leave the unchanged status alone
        feed.status = StreamStatus.STREAMING
        assert not feed.new_status_event.is_set()
        feed.status = StreamStatus.HALTED
        assert feed.new_status_event.is_set()
        assert wait_for(lambda: feed.status is StreamStatus.STREAMING, 2)  # the next frame
        feed.new_status_event.clear()
        feed.close()
        assert feed.new_status_event.wait(5) and feed.status is StreamStatus.CLOSED
    feed.status = StreamStatus.STREAMING
    assert feed.status is StreamStatus.CLOSED
    assert repr(feed) == f"<LiveFeed url='{url}' status=closed>"


@pytest.fixture(scope="module")
def keyframes_only_toggled(rtsp_server):
    """Per pipeline (the URL's own, "rtsp", and a custom one): the frames received in windows with
    keyframes only, with all frames, and with keyframes only again, then (rebuilds, halts). The
    readers run side by side."""
    def toggle(pipeline_str):
        with open_streaming(rtsp_server.url("/h264-longgop"), pipeline_str=pipeline_str,
                            runtime_options={"keyframes_only": True}) as feed:
            keyframes = len(receive_times(feed, 2))
            feed.set_runtime_option_vals({"keyframes_only": False})
            every = len(receive_times(feed, 1.5))
            feed.set_runtime_option_vals({"keyframes_only": True})
            time.sleep(0.3)  # frames already past the probe
            keyframes_again = len(receive_times(feed, 1.5))
            return keyframes, every, keyframes_again, (feed.stats()["rebuilds"], feed.stats()["halts"])

    # Keyframes come every 4 s: frames may be 10 s apart before the reader rebuilds.
    with shortened_timeouts(frame_timeout=10):
        return side_by_side(toggle, [None, CUSTOM])


@pytest.mark.timing
@pytest.mark.parametrize("pipeline_str", [None, CUSTOM], ids=["rtsp", "custom"])
def test_keyframes_only_toggles_without_rebuild(keyframes_only_toggled, pipeline_str):
    keyframes, every, keyframes_again, rebuilds_and_halts = keyframes_only_toggled[pipeline_str].result()
    assert keyframes <= 1
    assert every >= 15
    assert keyframes_again <= 2  # a keyframe may fall in this window
    assert rebuilds_and_halts == (0, 0)


@pytest.mark.parametrize("options,message", [
    ({"nope": True}, "Unknown option 'nope'; valid options: 'keyframes_only'"),
    ({"keyframes_only": 1}, "Option 'keyframes_only' should be of type 'bool', got 'int'"),
    ({"keyframes_only": True, "latency": 3}, "Unknown option 'latency'; valid options: 'keyframes_only'"),
])
def test_invalid_runtime_options(options, message):
    with pytest.raises(InvalidRuntimeOptionError, match=f"^{re.escape(message)}$"):
        LiveFeed("file:///x", runtime_options=options)  # checked before the URL
    with LiveFeed(refused_url(), runtime_options={}) as feed:
        with pytest.raises(InvalidRuntimeOptionError, match=f"^{re.escape(message)}$"):
            feed.set_runtime_option_vals(options)


def test_timeouts_are_settings_that_new_readers_take(monkeypatch):
    """The module's timeouts hold seconds as numbers; the next reader uses what they hold."""
    monkeypatch.setattr(live_feed, "_STATE_CHANGE_TIMEOUT", 0.75)
    with pytest.raises(TypeError):
        live_feed._STATE_CHANGE_TIMEOUT = "soon"
    assert live_feed._STATE_CHANGE_TIMEOUT == 0.75
    with LiveFeed("x://never", pipeline_str=NEVER_PLAYS) as feed:
        assert wait_for(lambda: feed.stats()["last_error"] is not None, 10)
        assert feed.stats()["last_error"] == "The pipeline did not start playing within 0.75 s"


RANGE = "LiveFeed() argument 'latency' must be between 0 and 30000 milliseconds, not {}"


@pytest.mark.parametrize("arguments, error, message", [
    ({"latency": -5}, ValueError, RANGE.format(-5)),
    ({"latency": 30001}, ValueError, RANGE.format(30001)),
    ({"latency": 10**9}, ValueError, RANGE.format(10**9)),
    ({"latency": 10**30}, ValueError, RANGE.format(10**30)),
    ({"latency": 2.5}, TypeError, "LiveFeed() argument 'latency' must be an int (milliseconds), not 'float'"),
    ({"latency": True}, TypeError, "LiveFeed() argument 'latency' must be an int (milliseconds), not 'bool'"),
    ({"latency": None}, TypeError, "LiveFeed() argument 'latency' must be an int (milliseconds), not 'NoneType'"),
    ({"url": 5}, TypeError, "LiveFeed() argument 'url' must be a str, not 'int'"),
    ({"url": None}, TypeError, "LiveFeed() argument 'url' must be a str, not 'NoneType'"),
    ({"runtime_options": ["keyframes_only"]}, TypeError,
     "LiveFeed() argument 'runtime_options' must be a dict (or None), not 'list'"),
    ({"pipeline_str": b"x"}, TypeError, "LiveFeed() argument 'pipeline_str' must be a str (or None), not 'bytes'"),
    ({"must_play": 1}, TypeError, "LiveFeed() argument 'must_play' must be True or False, not 'int'"),
    ({"proxied": "yes"}, TypeError, "LiveFeed() argument 'proxied' must be True or False, not 'str'"),
])
def test_wrong_arguments_are_named(arguments, error, message):
    before = restarters()
    with pytest.raises(error) as info:
        LiveFeed(**{"url": "rtsp://127.0.0.1:9/x", **arguments})
    assert str(info.value) == message
    assert restarters() == before


@pytest.mark.parametrize("arguments", [{}, {"runtime_options": None}, {"latency": 0}, {"latency": 30000},
                                       {"latency": np.int16(150), "runtime_options": {"keyframes_only": True}}])
def test_arguments_at_their_limits_and_defaults(arguments):
    with LiveFeed(refused_url(), **arguments) as feed:
        assert feed.stats()["latency_ms"] == int(arguments.get("latency", StreamReader.DEFAULT_LATENCY))
        feed.set_runtime_option_vals(None)
        with pytest.raises(TypeError, match="'runtime_options' must be a dict"):
            feed.set_runtime_option_vals([])


UNSUPPORTED = "Unsupported scheme '{}'. Is the provided URL in a valid HTTP or RTSP format? Stream URL: {}"


@pytest.mark.parametrize("url,pipeline_str,error,message", [
    ("file:///x", None, StreamSetupError, UNSUPPORTED.format("file", "file:///x")),
    ("127.0.0.1:8554/x", None, StreamSetupError, UNSUPPORTED.format("", "127.0.0.1:8554/x")),
    ("", None, StreamSetupError, UNSUPPORTED.format("", "")),
    ("Ftp://user:secret@host/x", None, StreamSetupError, UNSUPPORTED.format("ftp", "Ftp://user:***@host/x")),
    ("file:///x", "", InvalidCustomPipelineError,
     "Invalid pipeline format: ''. Pipelines must contain a '{url}' portion to be filled by the source URL."),
    ("rtsp://user:secret@host/a b", CUSTOM, InvalidCustomPipelineError,
     "The stream URL contains the character ' ' (U+0020), which is not allowed in a custom pipeline: "
     "rtsp://user:***@host/a b"),
], ids=["file", "host-port", "empty", "credentials", "empty-pipeline", "space-in-url"])
def test_setup_errors(url, pipeline_str, error, message):
    before = restarters()
    with pytest.raises(StreamSetupError) as info:
        LiveFeed(url, runtime_options={}, pipeline_str=pipeline_str)
    assert type(info.value) is error and str(info.value) == message
    assert restarters() == before


@pytest.mark.parametrize("pipeline_str, reason", [
    # GStreamer names the element, which is named after the URL.
    ("videotestsrc name={url} ! audio/x-raw ! appsink name=main_sink", "could not link"),
    ("videotestsrc pattern={url} ! appsink name=main_sink", "could not set property"),
    ("videotestsrc name={url} ! ! appsink name=main_sink", "syntax error"),
    ("nosuchelement name={url} ! appsink name=main_sink", 'no element "nosuchelement"'),
], ids=["link", "property", "syntax", "unknown-element"])
def test_launch_string_errors(pipeline_str, reason):
    with pytest.raises(InvalidCustomPipelineError) as info:
        LiveFeed("rtsp://viewer:pw@127.0.0.1/x", runtime_options={}, pipeline_str=pipeline_str)
    message = str(info.value)
    assert message.startswith("Cannot build the custom pipeline '") and reason in message
    shown = [message, repr(info.value), *map(str, info.value.args)]
    assert not [text for text in shown if "pw@" in text]
    assert "rtsp://viewer:***@127.0.0.1/x" in message


def test_launch_string_with_list_caps():
    launch = ("videotestsrc is-live=true ! video/x-raw,format={ BGRx, BGR },width=64,height=48 ! identity name={url} "
              "! videoconvert ! video/x-raw,format=BGR ! appsink name=main_sink")
    with LiveFeed("x://list-caps", runtime_options={}, pipeline_str=launch) as feed:
        assert feed.new_frame_event.wait(10) and feed.latest_frame[1].shape == (48, 64, 3)


def test_must_play_on_a_live_stream(rtsp_server):
    with LiveFeed(rtsp_server.url("/h264"), latency=200, runtime_options={}, must_play=True) as feed:
        assert feed.new_frame_event.wait(5)


# Elements of a launch string start together, so nothing reaches PLAYING before the source fails.
FETCH = "souphttpsrc location={url} ! decodebin ! videoconvert ! appsink name=main_sink"


@pytest.mark.parametrize("case", ["missing-with-credentials", "refused"])
def test_must_play_fails_without_leaving_a_reader(http_server, case):
    # An error reaches either the wait (its text) or the bus watch first (then the wait times
    # out): both fail the construction.
    url = {
        "missing-with-credentials": http_server.url("/missing", "user", "secret"),
        "refused": refused_url("http"),
    }[case]
    pipeline_str = FETCH
    before = restarters()
    feed = None
    try:
        with pytest.raises(StreamSetupError) as info:
            feed = LiveFeed(url, latency=0, runtime_options={}, pipeline_str=pipeline_str, must_play=True)
    finally:
        if feed is not None:
            feed.wait_until_closed()
    assert "secret" not in str(info.value)
    assert restarters() == before


@pytest.mark.parametrize("case", ["streaming", "refused", "never-plays"])
def test_close_ends_supervision(rtsp_server, case):
    before = restarters()
    url, pipeline_str = {"streaming": (rtsp_server.url("/h264"), None), "refused": (refused_url(), None),
                         "never-plays": ("x://never", NEVER_PLAYS)}[case]
    feed = LiveFeed(url, latency=200, runtime_options={}, pipeline_str=pipeline_str)
    if case == "streaming":
        assert feed.new_frame_event.wait(10)
    else:
        time.sleep(0.5)
    assert restarters() == before + 1
    feed.new_status_event.clear()
    feed.close()
    feed.close()
    assert feed.new_status_event.wait(10) and feed.status is StreamStatus.CLOSED
    feed.wait_until_closed()
    feed.wait_until_closed()
    assert wait_for(lambda: restarters() == before, 2)


def test_restarter_thread_gone_right_after_wait_until_closed():
    before = restarters()
    for _ in range(20):
        feed = LiveFeed("x://quick", runtime_options={}, pipeline_str=QUICK)
        assert feed.new_frame_event.wait(5)
        feed.wait_until_closed()
        assert restarters() == before


def test_credentials_never_reach_logs(http_server, logs):
    url = http_server.url("/missing", "user", "secret")
    with LiveFeed(url, runtime_options={}) as feed:
        assert wait_for(lambda: feed.stats()["rebuilds"] >= 2, 10)
        assert feed.status is StreamStatus.HALTED
        assert "secret" not in repr(feed) and "user:***@" in repr(feed)
    names = {r.name for r in logs.records}
    assert f"qv_streaming.url({url.replace('secret', '***')})" in names
    assert wait_for(lambda: any("Not Found" in r.getMessage() for r in logs.records), 5)  # the log thread may lag
    assert not [r for r in logs.records if "secret" in r.getMessage() + r.name]


@pytest.mark.timing
def test_frame_path_does_not_need_the_gil(rtsp_server):
    with open_streaming(rtsp_server.url("/h264")) as feed:
        interval = sys.getswitchinterval()
        sys.setswitchinterval(5)  # no other thread gets the GIL during the busy second
        try:
            feed.new_frame_event.clear()
            seen = set()
            start = time.time()
            while time.time() < start + 1:
                seen.add(feed.latest_frame[0])  # takes no lock that a waiting reader could hold
            was_set = feed.new_frame_event.is_set()
        finally:
            sys.setswitchinterval(interval)
    assert was_set
    assert len([t for t in seen if t > start]) >= 10


CHILD_PRELUDE = """
import logging, sys, threading, time
logging.getLogger("qv_streaming").addHandler(logging.NullHandler())
from vantle import loop_host
import vantle.live_feed as live_feed
from vantle.live_feed import LiveFeed
from vantle.feed_contract import InvalidRuntimeOptionError
live_feed._STATE_CHANGE_TIMEOUT = 2
"""
CHILDREN = {
    # Readers left open (streaming, and retrying a refused port) when the interpreter exits.
    "exit-with-open-readers": ("""
loop_host.start()
feeds = [LiveFeed(sys.argv[1], latency=200, runtime_options={}), LiveFeed(sys.argv[2], runtime_options={})]
assert feeds[0].new_frame_event.wait(10)
time.sleep(0.5)
print("streaming")
""", "streaming\n"),
    "options-checked-before-host": ("""
try:
    LiveFeed(sys.argv[1], runtime_options={"nope": 1})
except InvalidRuntimeOptionError as e:
    print("options:", e)
try:
    LiveFeed(sys.argv[1], runtime_options={})
except RuntimeError as e:
    print("host:", type(e).__name__)
""", "options: Unknown option 'nope'; valid options: 'keyframes_only'\nhost: RuntimeError\n"),
    # The rebuild after the first end of stream fails: the element is gone from the registry.
    "supervision-error-reaches-excepthook": ("""
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
loop_host.start()
errors = []
threading.excepthook = lambda args: errors.append((args.thread.name, str(args.exc_value)))
feed = LiveFeed("x://y", runtime_options={}, pipeline_str="videotestsrc num-buffers=3 ! identity name={url} ! "
                "videoconvert ! video/x-raw,format=BGR ! appsink name=main_sink")
registry = Gst.Registry.get()
registry.remove_feature(registry.lookup_feature("videotestsrc"))
deadline = time.monotonic() + 10
while not errors and time.monotonic() < deadline:
    time.sleep(0.05)
print(len(errors), errors[0][0], 'no element "videotestsrc"' in errors[0][1])
# The failed rebuild ended supervision: the reader is closed and said so.
print(feed.new_status_event.is_set(), feed.status.value)
feed.wait_until_closed()
""", "1 PipelineRestarterThread True\nTrue closed\n"),
}


@pytest.mark.parametrize("child", CHILDREN)
def test_child_interpreter(rtsp_server, child):
    script, expected = CHILDREN[child]
    started = time.monotonic()
    result = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + script, rtsp_server.url("/h264"), refused_url()],
                            capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")
    assert time.monotonic() - started < 10


@pytest.mark.timing
def test_concurrent_open_and_close(rtsp_server):
    urls = [rtsp_server.url("/h264"), rtsp_server.url("/mjpeg"), refused_url(), rtsp_server.url("/h264-audio")]
    before = restarters()
    failures = []

    def worker(index):
        try:
            for round_ in range(4):
                url = urls[(index + round_) % len(urls)]
                with LiveFeed(url, latency=0, runtime_options={}) as feed:
                    if "nothing" not in url and round_ % 2 == 0:
                        assert feed.new_frame_event.wait(10), url
        except Exception as error:  # noqa: BLE001 (reported below)
            failures.append(repr(error))

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not [t for t in threads if t.is_alive()], "open/close deadlocked"
    assert failures == []
    assert wait_for(lambda: restarters() == before, 2)
