"""The ``vantle`` command line, run as a child process against real streams."""

import os
import re
import select
import signal
import subprocess
import sys
import time

import gi
import numpy as np
import pytest

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

from tests.helpers import caps_structure  # noqa: E402

Gst.init(None)


def vantle(*args, timeout=60, cwd=None):
    return subprocess.run([sys.executable, "-m", "vantle", *args], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def spawn(*args, cwd=None, env=None):
    return subprocess.Popen([sys.executable, "-m", "vantle", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=cwd, env=env)


def read_line_matching(proc, pattern, timeout=20.0):
    """The first stdout line of ``proc`` that matches ``pattern``."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.1)[0]:
            line = proc.stdout.readline()
            if not line:
                break
            if re.search(pattern, line):
                return line
    raise AssertionError(f"no line matching {pattern!r}")


def fields(line):
    return dict(item.split("=", 1) for item in line.split() if "=" in item)


def summary(stdout, name="stream-0"):
    line = next(line for line in stdout.splitlines() if line.startswith(f"summary {name} "))
    return fields(line)


def probe_report(stdout):
    return {key.strip(): value.strip() for key, value in
            (line.split(":", 1) for line in stdout.splitlines() if ":" in line)}


def assert_one_clean_line(result):
    assert result.returncode != 0
    assert "Traceback" not in result.stderr + result.stdout
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


def test_watch_demo_camera_reports_limited_framerate(tmp_path):
    result = vantle("watch", "--seconds", "5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert re.search(r"^demo camera: rtsp://127\.0\.0\.1:\d+/demo$", result.stdout, re.M)
    ticks = [fields(line) for line in result.stdout.splitlines() if line.startswith("t=")]
    assert len(ticks) >= 4
    assert ticks[-1]["status"] == "streaming"
    assert ticks[-1]["size"] == "640x360"
    assert ticks[-1]["source"] == "25->20"
    # Counted from frame numbers and receive times over 2 s: not above the 20 fps limit (but for the
    # jitter of a frame's arrival), even on a busy machine, where a rate counted between refreshes
    # read 27 to 34, alternating with 8 or 9.
    rates = [float(tick["fps"]) for tick in ticks if tick["fps"] != "-"]
    assert len(rates) >= 2 and all(rate <= 21 for rate in rates), rates
    assert all(tick["rebuilds"] == "0" for tick in ticks)
    info = summary(result.stdout)
    assert 12 <= float(info["fps"]) <= 24, result.stdout
    assert info["limited"] == "yes" and info["halts"] == "0"
    assert info["decoder"] != "-" and info["decoding"] in ("software", "VA-API")


def test_watch_shows_the_delay_that_sender_reports_tell(rtsp_server, tmp_path):
    result = vantle("watch", "--seconds", "4", rtsp_server.url("/clock-400"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    delays = [fields(line)["delay"] for line in result.stdout.splitlines() if line.startswith("t=")]
    # Held back 400 ms before sending: the delay shows once the first sender report came.
    assert delays and 400 <= int(delays[-1].removesuffix("ms")) < 900, result.stdout


def test_watch_unreachable_stream_fails_clearly(tmp_path):
    result = vantle("watch", "--seconds", "3", "rtsp://viewer:hunter2@127.0.0.1:1/x", cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr + result.stdout
    assert "hunter2" not in result.stderr + result.stdout
    assert re.search(r"stream-0 rtsp://viewer:\*\*\*@127\.0\.0\.1:1/x delivered no frames \(.*cause: .+\)",
                     result.stderr)
    assert summary(result.stdout)["frames"] == "0"
    # Each line says why, how often the pipeline was rebuilt and, where the reader tells, for how long.
    ticks = [line for line in result.stdout.splitlines() if line.startswith("t=")]
    assert ticks and all("last_error=" in line and "rebuilds=" in line for line in ticks)
    assert all("failing=" in line for line in ticks[1:])


def test_watch_unsupported_scheme_is_one_line(tmp_path):
    result = vantle("watch", "file:///x", cwd=tmp_path)
    line = assert_one_clean_line(result)
    assert line.startswith("vantle watch: error:") and "Unsupported scheme 'file'" in line
    assert result.stdout == ""


def test_bad_option_is_a_usage_error(tmp_path):
    result = vantle("watch", "--latency", "-5", cwd=tmp_path)
    assert result.returncode == 2 and "--latency" in result.stderr


@pytest.mark.parametrize("path, rate, limited", [("/fps15", "15 fps", "no"), ("/h264", "25 fps", "yes")])
def test_probe_describes_stream(rtsp_server, path, rate, limited, tmp_path):
    result = vantle("probe", rtsp_server.url(path), "--timeout", "10", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = probe_report(result.stdout)
    assert report["resolution"] == "320x240"
    assert report["source framerate"] == rate
    assert report["limited"].startswith(limited)
    assert report["depayloader"] == "GstRtpH264Depay"
    assert report["decoder"] not in ("", "unknown")
    assert report["hardware decoding"].split()[0] in ("yes", "no")
    assert float(report["first frame"].split()[0]) < 10


def test_probe_json_prints_stats_of_the_first_seconds(rtsp_server, tmp_path):
    import json

    result = vantle("probe", "--json", "--seconds", "1.5", rtsp_server.url("/fps25"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    stats = json.loads(result.stdout)
    assert stats["source"] == {"codec": "h264", "width": 320, "height": 240, "framerate": 25.0}
    assert stats["limited"] and stats["frames_dropped"] > 0 and stats["frame_number"] >= 20
    assert stats["status"] == "streaming" and stats["transport"] == "udp" and stats["latency_ms"] == 200


def test_probe_failure_is_one_redacted_line(rtsp_server, tmp_path):
    result = vantle("probe", rtsp_server.url("/no-such-mount", "viewer", "hunter2"), "--timeout", "5",
                    cwd=tmp_path)
    line = assert_one_clean_line(result)
    assert line.startswith("vantle probe: error: rtsp://viewer:***@127.0.0.1:")
    assert "hunter2" not in line


@pytest.mark.parametrize("source", ["file", "environment"])
def test_urls_with_passwords_stay_off_the_command_line(rtsp_server, tmp_path, source):
    url = rtsp_server.url("/h264", "viewer", "hunter2#x")  # a '#' in a password is no comment
    env = dict(os.environ)
    env.pop("VANTLE_URLS", None)
    if source == "file":
        (tmp_path / "cameras.txt").write_text(f"# the test camera\n\n  {url}  \n")
        given = ["--urls-file", str(tmp_path / "cameras.txt")]
    else:
        env["VANTLE_URLS"] = f"# the test camera\n{url}\n"
        given = []
    proc = spawn("watch", "--plain", "--seconds", "30", *given, cwd=tmp_path, env=env)
    try:
        read_line_matching(proc, r"status=streaming .*size=320x240")
        with open(f"/proc/{proc.pid}/cmdline", "rb") as cmdline:
            assert b"hunter2" not in cmdline.read()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "hunter2" not in out + err
    assert summary(out)["url"] == url.replace("hunter2%23x", "***")

    result = subprocess.run([sys.executable, "-m", "vantle", "probe", *given, "--timeout", "10"],
                            capture_output=True, text=True, timeout=60, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    assert probe_report(result.stdout)["resolution"] == "320x240"


@pytest.mark.parametrize("lines, command, message", [
    (None, "watch", "cannot read URLs from {path}: No such file or directory"),
    ("# nothing but a comment\n\n", "watch", "no URL in {path}"),
    ("rtsp://127.0.0.1:1/a\nrtsp://127.0.0.1:1/b\n", "probe", "probe takes one URL"),
])
def test_bad_urls_file_is_one_line(tmp_path, lines, command, message):
    path = tmp_path / "cameras.txt"
    if lines is not None:
        path.write_text(lines)
    result = vantle(command, "--urls-file", str(path), cwd=tmp_path)
    line = assert_one_clean_line(result)
    assert line.startswith(f"vantle {command}: error: ") and message.format(path=path) in line


def test_sigint_ends_watch_cleanly(tmp_path):
    proc = spawn("watch", cwd=tmp_path)
    try:
        read_line_matching(proc, r"status=streaming .*size=640x360")
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert time.monotonic() - started < 10
    assert proc.returncode == 0, err
    assert "Traceback" not in err
    assert int(summary(out)["frames"]) > 0


def test_watch_into_a_closed_pipe_ends_quietly(tmp_path):
    """`vantle watch | head -1`: the reader of the output goes away."""
    proc = spawn("watch", "--plain", cwd=tmp_path)
    try:
        read_line_matching(proc, r"status=streaming")
        proc.stdout.close()
        err = proc.stderr.read()
        proc.wait(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signal.SIGPIPE
    assert "error" not in err and "Traceback" not in err, err


def decode_png(path):
    pipeline = Gst.parse_launch(
        f'filesrc location="{path}" ! pngdec ! videoconvert ! video/x-raw,format=BGR ! appsink name=sink sync=false')
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    try:
        sample = sink.emit("try-pull-sample", 10 * Gst.SECOND)
        assert sample is not None, "the PNG did not decode"
        structure = caps_structure(sample.get_caps())
        width, height = structure.get_value("width"), structure.get_value("height")
        buffer = sample.get_buffer()
        data = buffer.extract_dup(0, buffer.get_size())
    finally:
        pipeline.set_state(Gst.State.NULL)
    stride = len(data) // height
    rows = np.frombuffer(data, np.uint8).reshape(height, stride)
    return rows[:, : width * 3].reshape(height, width, 3)


def test_snapshot_writes_the_stream_as_png(rtsp_server, tmp_path):
    result = vantle("watch", "--seconds", "2", "--snapshot", str(tmp_path / "shots"), rtsp_server.url("/red"),
                    cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    image = decode_png(tmp_path / "shots" / "stream-0.png")
    assert image.shape == (240, 320, 3)
    blue, green, red = (image[..., channel].mean() for channel in range(3))
    assert red > 200 and blue < 60 and green < 60, (blue, green, red)


def test_demo_camera_serves_until_interrupted(tmp_path):
    proc = spawn("demo-camera", cwd=tmp_path)
    try:
        url = read_line_matching(proc, r"^rtsp://127\.0\.0\.1:\d+/demo$").strip()
        result = vantle("probe", url, "--timeout", "10", cwd=tmp_path)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0
    assert result.returncode == 0, result.stderr
    report = probe_report(result.stdout)
    assert report["resolution"] == "640x360"
    assert report["source framerate"] == "25 fps" and report["limited"].startswith("yes")


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "vantle")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert all(command in result.stdout for command in ("watch", "probe", "demo-camera"))
