"""vantle.builders: the RTSP, HTTP and custom factories build started pipelines that deliver BGR frames."""

import json
import logging
import subprocess
import sys
import time

import gi
import pytest

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import Gst, GstRtsp  # noqa: E402

from vantle import builders  # noqa: E402
from vantle.builders import CustomPipelineFactory, HTTPPipelineFactory, PipelineFactory, RTSPPipelineFactory  # noqa
from vantle.feed_contract import InvalidCustomPipelineError  # noqa: E402
from vantle.utils.gstreamer import Pipeline  # noqa: E402

Gst.init(None)

from tests.helpers import caps_structure, wait_for  # noqa: E402

DECODE_TO_BGR = "decodebin ! videoconvert ! appsink name=main_sink caps=video/x-raw,format=BGR"


def factory_name(element):
    factory = element.get_factory()
    return factory.get_name() if factory else None


def children(pipeline):
    iterator, found = pipeline.iterate_elements(), []
    while True:
        result, element = iterator.next()
        if result == Gst.IteratorResult.OK:
            found.append(element)
        elif result == Gst.IteratorResult.RESYNC:
            iterator.resync()
            found.clear()
        else:
            return found


def by_factory(pipeline, name):
    return [e for e in children(pipeline) if factory_name(e) == name]


def downstream(element):
    return element.get_static_pad("src").get_peer().get_parent_element()


class Stream:
    """The three callbacks of one factory, recording what they are given."""

    def __init__(self, probe_result=Gst.PadProbeReturn.OK):
        self.frames, self.errors, self.probes, self.watched = [], [], [], set()
        self.probe_result = probe_result

    def on_new_sample(self, appsink):
        sample = appsink.emit("pull-sample")
        s = caps_structure(sample.get_caps())
        _, num, den = s.get_fraction("framerate")
        self.frames.append({"sink": appsink.get_name(), "format": s.get_string("format"),
                            "size": (s.get_int("width")[1], s.get_int("height")[1]),
                            "framerate": (num, den), "bytes": sample.get_buffer().get_size()})
        return Gst.FlowReturn.OK

    def pipeline_watcher(self, bus, message, pipeline):
        self.watched.add((type(bus), type(message), type(pipeline)))
        if message.type == Gst.MessageType.ERROR:
            self.errors.append(message.parse_error()[1] or "")
        return True

    def buffer_probe(self, pad, info):
        self.probes.append((type(info), factory_name(pad.get_parent_element()), info.get_buffer().get_size()))
        return self.probe_result

    @property
    def callbacks(self):
        return {"on_new_sample": self.on_new_sample, "pipeline_watcher": self.pipeline_watcher,
                "buffer_probe": self.buffer_probe}

    def wait_frames(self, count=3, timeout=10.0):
        assert wait_for(lambda: len(self.frames) >= count, timeout), f"{len(self.frames)} frames, {self.errors}"
        return self.frames

    def wait_error(self, text, timeout=5.0):
        assert wait_for(lambda: any(text in e for e in self.errors), timeout), self.errors


@pytest.fixture
def started():
    """build(factory, stream) -> the built pipeline, brought to NULL after the test.

    A shared test mount answers 503 to a client that arrives while the previous test's session
    is still being torn down; such a build is retried.
    """
    pipelines = []

    def build(factory, stream):
        for _ in range(3):
            pipelines.append(factory.build())
            wait_for(lambda: stream.frames or stream.probes or stream.errors)
            if stream.frames or stream.probes or not any("(503)" in e for e in stream.errors):
                break
            pipelines[-1].set_state(Gst.State.NULL)
            stream.errors.clear()
            stream.probes.clear()
            time.sleep(0.2)
        return pipelines[-1]

    yield build
    for pipeline in pipelines:
        pipeline.set_state(Gst.State.NULL)
        pipeline.release_resources()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="qv_streaming")
    return lambda: [r.getMessage() for r in caplog.records]


def rtsp_factory(url, stream, latency=0, force_tcp=False):
    return RTSPPipelineFactory(url=url, latency=latency, force_tcp=force_tcp, **stream.callbacks)


def test_base_factory():
    factory = PipelineFactory("rtsp://user:secret@10.0.0.1/cam", 7)
    assert (factory._url, factory._max_framerate) == ("rtsp://user:secret@10.0.0.1/cam", 7)
    assert factory._logger is logging.getLogger("qv_streaming.url(rtsp://user:***@10.0.0.1/cam)")
    with pytest.raises(NotImplementedError):
        factory.build()
    for attribute in ("_url", "_max_framerate", "_logger"):
        with pytest.raises(AttributeError):
            setattr(factory, attribute, None)


@pytest.mark.parametrize("kind, path, size, probed_by", [
    ("rtsp", "/h264", (320, 240), "rtph264depay"),
    ("rtsp", "/mjpeg", (320, 240), "rtpjpegdepay"),
    ("rtsp", "/odd", (322, 242), "rtph264depay"),
    ("http", "/live.ts", (320, 240), "souphttpsrc"),
    ("custom", "/live.ts", (320, 240), "souphttpsrc"),
])
def test_factories_deliver_bgr_frames(kind, path, size, probed_by, rtsp_server, http_server, started):
    stream = Stream()
    if kind == "rtsp":
        factory = rtsp_factory(rtsp_server.url(path), stream)
    elif kind == "http":
        factory = HTTPPipelineFactory(url=http_server.url(path), **stream.callbacks)
    else:
        factory = CustomPipelineFactory(f"souphttpsrc location={{url}} name=buffer_src ! {DECODE_TO_BGR}",
                                        url=http_server.url(path), **stream.callbacks)
    pipeline = started(factory, stream)
    assert isinstance(pipeline, Pipeline)
    frames = stream.wait_frames()
    appsink = pipeline.appsink
    assert {f["sink"] for f in frames} == {appsink.get_name()}
    assert all(f["format"] == "BGR" and f["size"] == size for f in frames)
    assert all(f["bytes"] >= size[0] * size[1] * 3 for f in frames)
    for name, value in builders._APPSINK_PROPERTIES.items():
        assert appsink.get_property(name) == value
    assert stream.probes and all(p[0] is Gst.PadProbeInfo and p[1] == probed_by and p[2] > 0 for p in stream.probes)
    assert not stream.errors and stream.watched == {(Gst.Bus, Gst.Message, Pipeline)}


FASTER = "Limiting framerate to 20 FPS"
DYNAMIC = ("The stream's framerate cannot be determined because it is dynamic. "
           "Framerate limiting may be less effective.")


@pytest.mark.parametrize("path, drop_only, framerate, message", [
    ("/fps25", True, (20, 1), FASTER),
    ("/fps20", None, (20, 1), "Source framerate is 20.0, which is less than or equal to the maximum framerate of 20"),
    ("/fps15", None, (15, 1), "Source framerate is 15.0, which is less than or equal to the maximum framerate of 20"),
    ("/dynamic", False, (20, 1), DYNAMIC),
])
def test_framerate_limit(path, drop_only, framerate, message, rtsp_server, started, logs):
    stream = Stream()
    pipeline = started(rtsp_factory(rtsp_server.url(path), stream), stream)
    frames = stream.wait_frames()
    assert message in logs()
    assert all(f["framerate"] == framerate for f in frames)
    rates = by_factory(pipeline, "videorate")
    if drop_only is None:
        assert rates == [] and FASTER not in logs()
        assert by_factory(pipeline, "capsfilter") == []
        return
    assert len(rates) == 1 and rates[0].get_property("drop-only") is drop_only
    assert FASTER in logs()
    limit = downstream(rates[0])
    assert factory_name(limit) == "capsfilter"
    assert limit.get_property("caps").is_equal(Gst.Caps.from_string("video/x-raw,framerate=20/1"))
    assert factory_name(downstream(limit)) == "videoconvert"


def test_rtsp_audio_pad_is_ignored(rtsp_server, started, logs):
    stream = Stream()
    pipeline = started(rtsp_factory(rtsp_server.url("/h264-audio"), stream), stream)
    stream.wait_frames()
    assert wait_for(lambda: "Ignoring this RTP pad because it appears to be audio" in logs(), 5)
    assert len(by_factory(pipeline, "rtph264depay")) == 1
    assert by_factory(pipeline, "rtppcmadepay") == [] and len(by_factory(pipeline, "decodebin")) == 1
    assert {p[1] for p in stream.probes} == {"rtph264depay"}


@pytest.mark.parametrize("force_tcp, latency", [(True, 0), (False, 350)])
def test_rtsp_transport_and_latency(force_tcp, latency, rtsp_server, started):
    stream = Stream()
    factory = rtsp_factory(rtsp_server.url("/h264"), stream, latency=latency, force_tcp=force_tcp)
    assert (factory._force_tcp, factory._latency) == (force_tcp, latency)
    pipeline = started(factory, stream)
    stream.wait_frames()
    [source] = by_factory(pipeline, "rtspsrc")
    assert source.get_property("latency") == latency
    default = Gst.ElementFactory.make("rtspsrc").get_property("protocols")
    assert default != GstRtsp.RTSPLowerTrans.TCP
    assert source.get_property("protocols") == (GstRtsp.RTSPLowerTrans.TCP if force_tcp else default)


def test_independent_builds(rtsp_server, started):
    stream = Stream()
    factory = rtsp_factory(rtsp_server.url("/h264"), stream)
    first, second = started(factory, stream), started(factory, stream)
    assert first.gst_pipeline is not second.gst_pipeline
    sinks = {first.appsink.get_name(), second.appsink.get_name()}
    assert len(sinks) == 2
    assert wait_for(lambda: {f["sink"] for f in stream.frames} == sinks)
    first.set_state(Gst.State.NULL)
    count = sum(f["sink"] == second.appsink.get_name() for f in stream.frames)
    assert wait_for(lambda: sum(f["sink"] == second.appsink.get_name() for f in stream.frames) > count + 3)


@pytest.mark.parametrize("kind", ["rtsp", "http"])
def test_credentials_are_hidden(kind, rtsp_server, http_server, started, logs):
    stream = Stream()
    if kind == "rtsp":
        url = rtsp_server.url("/h264", "user", "secret")
        factory = rtsp_factory(url, stream)
    else:
        url = http_server.url("/private.ts", "user", "secret")
        factory = HTTPPipelineFactory(url=url, **stream.callbacks)
    hidden = url.replace("user:secret@", "user:***@")
    assert factory._logger.name == f"qv_streaming.url({hidden})"
    pipeline = started(factory, stream)
    stream.wait_frames()
    assert pipeline.get_name() == hidden
    assert logs() and not any("secret" in text for text in logs())


def test_buffer_probe_result_is_honoured(http_server, started):
    stream = Stream(probe_result=Gst.PadProbeReturn.DROP)
    started(HTTPPipelineFactory(url=http_server.url("/live.ts"), **stream.callbacks), stream)
    assert wait_for(lambda: len(stream.probes) > 20)
    time.sleep(0.5)
    assert stream.frames == []


# --- errors posted on the bus -------------------------------------------------------------


def rtp_pad(caps=None):
    pad = Gst.Pad.new("src", Gst.PadDirection.SRC)
    if caps is not None:
        pad.set_active(True)
        assert pad.push_event(Gst.Event.new_stream_start("test"))
        assert pad.push_event(Gst.Event.new_caps(Gst.Caps.from_string(caps)))
    return pad


@pytest.mark.parametrize("case, text", [
    ("decoder", "Failed to link with decodebin"),
    ("no caps", "Source pad has no caps!"),
    ("no depayloader", "Could not find compatible element for caps: application/x-rtp"),
])
def test_setup_errors_reach_the_pipeline_watcher(case, text, rtsp_server, started):
    stream = Stream()
    factory = rtsp_factory(rtsp_server.url("/h264"), stream)
    pipeline = started(factory, stream)
    stream.wait_frames(1)
    before = len(children(pipeline))
    if case == "decoder":
        sink = Gst.ElementFactory.make("fakesink")
        pipeline.add(sink)
        factory._set_up_decoder(sink, sink.get_static_pad("sink"), pipeline)
    elif case == "no caps":
        factory._set_up_depayloader(Gst.ElementFactory.make("identity"), rtp_pad(), pipeline)
    else:
        caps = "application/x-rtp,media=video,encoding-name=NOTHING,clock-rate=90000,payload=96"
        factory._set_up_depayloader(Gst.ElementFactory.make("identity"), rtp_pad(caps), pipeline)
    stream.wait_error(text)
    assert len(children(pipeline)) == before + (2 if case == "decoder" else 0)
    stream.wait_frames(len(stream.frames) + 3)


def test_second_video_pad_cannot_reach_the_appsink(rtsp_server, started, logs):
    stream = Stream()
    factory = rtsp_factory(rtsp_server.url("/h264"), stream)
    pipeline = started(factory, stream)
    stream.wait_frames()
    [decodebin] = by_factory(pipeline, "decodebin")
    decoded = next(p for p in decodebin.pads if p.get_direction() == Gst.PadDirection.SRC)
    spare = Gst.ElementFactory.make("identity")
    pipeline.add(spare)
    factory._set_up_appsink(spare, decoded, pipeline)
    stream.wait_error("Failed to link videoconvert to appsink")
    assert logs().count("The pipeline is complete!") == 1
    stream.wait_frames(len(stream.frames) + 3)


# --- custom launch strings ----------------------------------------------------------------

URL = "rtsp://10.0.0.1:554/cam"


def custom(pipeline_str, url=URL, stream=None):
    return CustomPipelineFactory(pipeline_str, url=url, **(stream or Stream()).callbacks)


@pytest.mark.parametrize("template", [
    "uridecodebin uri={url} ! appsink name=main_sink",
    "rtspsrc location={url} ! fakesink  rtspsrc location={url} ! appsink name=main_sink",
    "{url}{url}",
    "{{a}} {url} }}{{ {{{url}}}",
    "{{url}} {url}",
])
def test_template_fills_url(template):
    assert custom(template)._pipeline_str == template.format(url=URL)


@pytest.mark.parametrize("template, expected", [
    ("{url} ! video/x-raw,format={ BGR, BGRx } ! appsink", f"{URL} ! video/x-raw,format={{ BGR, BGRx }} ! appsink"),
    ("{url} {name} {0} {} { url} {-1} {x{y}", f"{URL} {{name}} {{0}} {{}} {{ url}} {{-1}} {{x{{y}}"),
    ("{url} { } } {", f"{URL} {{ }} }} {{"),
])
def test_only_url_fields_are_filled(template, expected):
    assert custom(template)._pipeline_str == expected


@pytest.mark.parametrize("template", ["videotestsrc ! appsink name=main_sink", "{URL}", "{ url }", "{url )",
                                      "{{url}}", "{{url}"])
def test_template_without_url_portion(template):
    with pytest.raises(InvalidCustomPipelineError) as error:
        custom(template)
    assert str(error.value) == (f"Invalid pipeline format: '{template}'. "
                                "Pipelines must contain a '{url}' portion to be filled by the source URL.")


@pytest.mark.parametrize("char, shown", [
    (" ", "' ' (U+0020)"), ('"', "'\"' (U+0022)"), ("'", "''' (U+0027)"), ("\\", "'\\' (U+005C)"),
    ("!", "'!' (U+0021)"), ("\t", "U+0009"), ("\n", "U+000A"), ("\x1b", "U+001B"), ("\x7f", "U+007F"),
])
def test_unsafe_url_characters_are_refused(char, shown):
    with pytest.raises(InvalidCustomPipelineError) as error:
        custom("uridecodebin uri={url} ! appsink name=main_sink", url=f"rtsp://user:secret@h/a{char}b")
    message = str(error.value)
    assert f"contains the character {shown}," in message
    assert "secret" not in message and "user:***@h/a" in message


@pytest.mark.parametrize("url", [
    "rtsp://user:p%40ss@10.0.0.1:554/Streaming/Channels/101?transport=tcp&x=1",
    "http://[::1]:8080/live.ts#frag",
    "file:///tmp/a,b;c=d~e",
])
def test_ordinary_urls_are_kept(url):
    assert custom("uridecodebin uri={url} ! appsink name=main_sink", url=url)._pipeline_str == (
        f"uridecodebin uri={url} ! appsink name=main_sink")


@pytest.mark.parametrize("launch, message", [
    ("souphttpsrc location={url} ! fakesink name=other",
     "No element with name 'main_sink' element found in custom pipeline "
     "'souphttpsrc location=http://user:***@127.0.0.1:9/a ! fakesink name=other'"),
    ("souphttpsrc location={url} ! decodebin name=buffer_src ! videoconvert ! appsink name=main_sink",
     "Element named 'buffer_src' does not have a static pad named 'src' to attach a buffer probe to"),
])
def test_custom_build_errors_on_every_build(launch, message):
    factory = custom(launch, url="http://user:secret@127.0.0.1:9/a")
    for _ in range(2):
        with pytest.raises(InvalidCustomPipelineError) as error:
            factory.build()
        assert str(error.value) == message


@pytest.mark.parametrize("launch, reason", [
    ("souphttpsrc location={url} ! ! appsink name=main_sink", "syntax error"),
    ("nosuchsource location={url} ! appsink name=main_sink", 'no element "nosuchsource"'),
    ("souphttpsrc location={url} nosuchproperty=1 ! appsink name=main_sink", 'no property "nosuchproperty"'),
    ("souphttpsrc location={url} ! video/x-raw,format={ BGR, ! appsink name=main_sink", "could not"),
])
def test_launch_strings_that_do_not_parse(launch, reason):
    factory = custom(launch, url="http://user:secret@127.0.0.1:9/a")
    for _ in range(2):
        with pytest.raises(InvalidCustomPipelineError) as error:
            factory.build()
        message = str(error.value)
        shown = launch.replace("{url}", "http://user:***@127.0.0.1:9/a")
        assert message.startswith(f"Cannot build the custom pipeline '{shown}': "), message
        assert reason in message and "secret" not in message


def test_missing_buffer_src_warns_and_still_delivers(http_server, started, logs):
    stream = Stream()
    started(custom(f"souphttpsrc location={{url}} ! {DECODE_TO_BGR}", http_server.url("/live.ts"), stream), stream)
    stream.wait_frames()
    assert ("Pipeline has no element named 'buffer_src' to attach the buffer probe to. "
            "Frames will not be skipped") in logs()
    assert stream.probes == []


# --- VA-API branch, with stand-in element factories in a child process ---------------------

VAAPI_CHILD = r'''
import contextlib, ctypes, json, logging, sys, time
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
from vantle import loop_host
from vantle.builders import RTSPPipelineFactory
loop_host.start()

gst, gobject = ctypes.CDLL("libgstreamer-1.0.so.0"), ctypes.CDLL("libgobject-2.0.so.0")
P, S = ctypes.c_void_p, ctypes.c_char_p
for lib, name, restype, argtypes in [
    (gobject, "g_type_from_name", ctypes.c_size_t, [S]), (gobject, "g_type_class_ref", P, [ctypes.c_size_t]),
    (gst, "gst_caps_from_string", P, [S]), (gst, "gst_pad_template_new", P, [S, ctypes.c_int, ctypes.c_int, P]),
    (gst, "gst_element_class_add_pad_template", None, [P, P]),
    (gst, "gst_element_class_set_metadata", None, [P, S, S, S, S]),
]:
    getattr(lib, name).restype, getattr(lib, name).argtypes = restype, argtypes

def stand_in(name, inner, sink_caps, klass, rank):
    """Registers factory `name`: a bin around a real `inner` element, with ghost pads."""
    class StandIn(Gst.Bin):
        __gtype_name__ = "TestStandIn_" + name
        def __init__(self):
            super().__init__()
            element = Gst.ElementFactory.make(inner)
            self.add(element)
            for pad in ("sink", "src"):
                self.add_pad(Gst.GhostPad.new(pad, element.get_static_pad(pad)))

    cls = gobject.g_type_class_ref(gobject.g_type_from_name(StandIn.__gtype_name__.encode()))
    for pad, direction, caps in (("sink", 2, sink_caps), ("src", 1, "video/x-raw")):
        template = gst.gst_pad_template_new(pad.encode(), direction, 0, gst.gst_caps_from_string(caps.encode()))
        gst.gst_element_class_add_pad_template(cls, template)
    gst.gst_element_class_set_metadata(cls, name.encode(), klass.encode(), b"stand-in", b"tests")
    assert Gst.Element.register(None, name, rank, StandIn.__gtype__)

stand_in("vaapidecodebin", "avdec_h264", "video/x-h264", "Codec/Decoder/Video", Gst.Rank.PRIMARY + 10)
stand_in("vaapipostproc", "videoconvert", "video/x-raw", "Filter/Converter/Video", Gst.Rank.NONE)

messages, frames, errors = [], [], []
handler = logging.Handler()
handler.emit = lambda record: messages.append(record.getMessage())
logging.getLogger("qv_streaming").addHandler(handler)

def on_new_sample(appsink):
    handed = appsink.emit("pull-sample").get_caps().get_structure(0)
    # GStreamer 1.26's own Python overrides hand the structure out inside a context manager.
    with handed if hasattr(handed, "__enter__") else contextlib.nullcontext(handed) as caps:
        frames.append([caps.get_string("format"), caps.get_int("width")[1], caps.get_int("height")[1]])
    return Gst.FlowReturn.OK

factory = RTSPPipelineFactory(url=sys.argv[1], latency=0, force_tcp=False, on_new_sample=on_new_sample,
                              pipeline_watcher=lambda bus, message, pipeline: errors.append(message.type) or True,
                              buffer_probe=lambda pad, info: Gst.PadProbeReturn.OK)
for _ in range(3):  # a shared test mount may answer 503 while a previous session is torn down
    errors.clear()
    pipeline = factory.build()
    deadline = time.monotonic() + 15
    while len(frames) < 3 and Gst.MessageType.ERROR not in errors and time.monotonic() < deadline:
        time.sleep(0.05)
    if frames:
        break
    pipeline.set_state(Gst.State.NULL)
    time.sleep(0.2)
chain, element = [], pipeline.appsink
while element.get_factory().get_name() != "decodebin":
    entry = [element.get_factory().get_name()]
    if entry[0] == "capsfilter":
        entry.append(element.get_property("caps").to_string())
    chain.insert(0, entry)
    element = element.get_static_pad("sink").get_peer().get_parent_element()
pipeline.set_state(Gst.State.NULL)
print(json.dumps({"frames": frames[:3], "chain": chain, "messages": messages}))
'''


def test_vaapi_decoder_gets_postproc_and_bgr_filter(rtsp_server):
    child = subprocess.run([sys.executable, "-c", VAAPI_CHILD, rtsp_server.url("/h264")],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.strip().splitlines()[-1])
    assert result["frames"] == [["BGR", 320, 240]] * 3
    assert result["chain"] == [
        ["videorate"], ["capsfilter", "video/x-raw, framerate=(fraction)20/1"], ["vaapipostproc"],
        ["capsfilter", "video/x-raw, format=(string)BGR"], ["videoconvert"], ["appsink"],
    ]
    assert "The decodebin is using decoder: vaapidecodebin" in result["messages"]
    assert "Using VA-API hardware decoding" in result["messages"]
    assert "Using software decoding" not in result["messages"]
