"""TensorFlow profiles with the plug-in loaded: its TraceMe functions and the KVU tracer.

Every case runs in a fresh interpreter: the tracer is registered (or not) while the plug-in
loads, and TensorFlow's profiler is process-wide.

The plug-in cannot be loaded outside Python (TensorFlow's Python extension library, which it
links, needs the interpreter's symbols), so the exported TraceMe functions are called through
ctypes from a TensorFlow process, the way the API call logger calls them: with real std::string
objects built by the C++ runtime library.
"""
import json
import os
import re
import textwrap

import numpy as np
import pytest

from conftest import build_dir, child_env, run_python
from keras_child_model import SMALL_DENSE_MODEL

# Reads the one .xplane.pb file under a log directory into {plane: {line: [event, ...]}}, where a
# line is keyed "<id>:<name>" and an event is [name, duration in ps, {stat: value}].
_READ_PROFILE = textwrap.dedent(
    """
    import glob, os
    from tensorflow.core.profiler.protobuf import xplane_pb2

    def read_profile(logdir):
        paths = glob.glob(os.path.join(logdir, "**", "*.xplane.pb"), recursive=True)
        assert len(paths) == 1, paths
        space = xplane_pb2.XSpace()
        with open(paths[0], "rb") as f:
            space.ParseFromString(f.read())
        planes = {}
        for plane in space.planes:
            lines = {}
            for line in plane.lines:
                events = []
                for event in line.events:
                    stats = {}
                    for stat in event.stats:
                        key = plane.stat_metadata[stat.metadata_id].name
                        kind = stat.WhichOneof("value")
                        stats[key] = getattr(stat, kind) if kind else None
                    events.append([plane.event_metadata[event.metadata_id].name,
                                   event.duration_ps, stats])
                lines["%d:%s" % (line.id, line.name)] = events
            planes[plane.name] = lines
        return planes
    """
)

# Calls the exported TraceMe functions with tracing off, then inside a TensorFlow profile.
_TRACEME_PROBE = _READ_PROFILE + textwrap.dedent(
    """
    import ctypes, json, sys
    import tensorflow as tf

    plugin, logdir = sys.argv[1], sys.argv[2]
    tf.load_library(plugin)
    lib = ctypes.CDLL(plugin)
    cxx = ctypes.CDLL("libstdc++.so.6")

    # std::string of TensorFlow's ABI (one pointer), built and destroyed by libstdc++ itself.
    construct = cxx._ZNSsC1EPKcRKSaIcE
    construct.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    destroy = cxx._ZNSsD1Ev
    destroy.argtypes = [ctypes.c_void_p]
    size = cxx._ZNKSs4sizeEv
    size.argtypes = [ctypes.c_void_p]
    size.restype = ctypes.c_size_t
    allocator = ctypes.create_string_buffer(8)

    def cxx_string(text):
        storage = ctypes.create_string_buffer(8)
        construct(storage, text.encode(), allocator)
        return storage

    lib.traceme_activity_start.argtypes = [ctypes.c_void_p]
    lib.traceme_activity_start.restype = ctypes.c_int64
    lib.traceme_activity_start_sv.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.traceme_activity_start_sv.restype = ctypes.c_int64
    lib.traceme_activity_end.argtypes = [ctypes.c_int64]
    lib.traceme_activity_nanos.restype = ctypes.c_uint64
    lib.traceme_activity_log.argtypes = [ctypes.c_int64, ctypes.c_void_p]

    result = {}
    name = cxx_string("off")
    result["off_start"] = lib.traceme_activity_start(name)
    result["off_start_sv"] = lib.traceme_activity_start_sv(b"off", 3)
    lib.traceme_activity_end(0)
    lib.traceme_activity_log(lib.traceme_activity_nanos(), name)
    result["off_log_kept"] = size(name)
    destroy(name)

    tf.profiler.experimental.start(logdir)
    name = cxx_string("kvu_alpha")
    alpha = lib.traceme_activity_start(name)
    destroy(name)
    lib.traceme_activity_end(alpha)
    beta = lib.traceme_activity_start_sv(b"kvu_beta_and_more", 8)
    lib.traceme_activity_end(beta)
    lib.traceme_activity_end(0)
    start = lib.traceme_activity_nanos()
    name = cxx_string("kvu_gamma")
    lib.traceme_activity_log(start, name)
    result["on_log_left"] = size(name)
    destroy(name)
    tf.profiler.experimental.stop()
    result["ids"] = [alpha, beta]
    result["planes"] = read_profile(logdir)
    print(json.dumps(result))
    """
)

# Loads the plug-in, profiles a few copies (host to device, within the device, device to host)
# made directly on the stand-in runtime, and prints the profile's planes.
_COPY_PROBE = _READ_PROFILE + textwrap.dedent(
    """
    import ctypes, json, os, sys
    import tensorflow as tf

    plugin, logdir = sys.argv[1], sys.argv[2]
    tf.load_library(plugin)
    rt = ctypes.CDLL(os.path.join(os.path.dirname(plugin), "libCorvane.so"))

    def ok(status, what):
        assert status == 0, "%s: %d" % (what, status)

    device = ctypes.c_uint32()
    ok(rt.crvDeviceAcquire(ctypes.byref(device), None), "acquire")
    assert device.value == 0
    stream = ctypes.c_void_p()
    ok(rt.crvStreamCreate(ctypes.byref(stream), device, 1, 0), "stream")
    rt.crvMemCopyAsync.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                   ctypes.c_uint64, ctypes.c_uint32]
    size = 1 << 16
    address = ctypes.c_uint64()
    rt.crvDeviceMalloc.argtypes = [ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint64,
                                   ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64)]
    ok(rt.crvDeviceMalloc(device.value, size, 0, 0, ctypes.byref(address)), "malloc")
    host_in = ctypes.create_string_buffer(b"k" * size, size)
    host_out = ctypes.create_string_buffer(size)

    HOST_TO_DRAM, DRAM_TO_HOST, DRAM_TO_DRAM = 0, 1, 2
    half = size // 2
    tf.profiler.experimental.start(logdir)
    for _ in range(2):
        ok(rt.crvMemCopyAsync(stream, ctypes.addressof(host_in), size, address.value,
                              HOST_TO_DRAM), "h2d")
        ok(rt.crvMemCopyAsync(stream, address.value, half, address.value + half,
                              DRAM_TO_DRAM), "d2d")
        ok(rt.crvMemCopyAsync(stream, address.value, size, ctypes.addressof(host_out),
                              DRAM_TO_HOST), "d2h")
    ok(rt.crvStreamSynchronize(stream), "sync")
    tf.profiler.experimental.stop()
    assert host_out.raw == host_in.raw
    print(json.dumps(read_profile(logdir)))
    """
)

_DISABLED_MESSAGE = (
    'Tensorboard callback for KVU hardware profiling disabled. To enable set "KAVERO_PROFILE"'
)


def _run(script, plugin, logdir, env_updates):
    env = dict(env_updates)
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        filter(None, [str(build_dir() / "lib"), child_env().get("LD_LIBRARY_PATH")]))
    out = run_python(script, plugin, logdir, env=env, cwd=logdir)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


# Durations are unsigned: an end stamped before its start wraps around to a huge value, and a
# duration never measured stays 0. Anything here takes well under ten seconds.
_TEN_SECONDS_PS = 10 * 10**12


def _measured(duration_ps):
    return 0 < duration_ps < _TEN_SECONDS_PS


def _events(lines, prefix):
    return [e for name, events in lines.items() if name.split(":", 1)[1].startswith(prefix)
            for e in events]


def test_traceme_functions_record_in_tensorflow_profiles(plugin, tmp_path):
    result, _ = _run(_TRACEME_PROBE, plugin, tmp_path, {})

    # Tracing off: no id, and the caller's string is left as it was.
    assert result["off_start"] == 0
    assert result["off_start_sv"] == 0
    assert result["off_log_kept"] == len("off")

    # Tracing on: ids given, the logged string taken over, three activities in the host plane.
    assert all(result["ids"]) and result["ids"][0] != result["ids"][1]
    assert result["on_log_left"] == 0
    host = result["planes"]["/host:CPU"]
    ours = sorted(e[0] for line in host.values() for e in line if e[0].startswith("kvu_"))
    assert ours == ["kvu_alpha", "kvu_beta", "kvu_gamma"]
    for line in host.values():
        for name, duration_ps, _ in line:
            if name.startswith("kvu_"):
                assert _measured(duration_ps), (name, duration_ps)


_COPY_LINES = ("1:[COPY_0] Host to device", "3:[COPY_2] Internal (local memory)",
               "2:[COPY_1] Device to host")


@pytest.mark.parametrize("value", ["1", "00", ""])
def test_profile_has_device_plane_when_profiling_is_asked(plugin, tmp_path, value):
    planes, _ = _run(_COPY_PROBE, plugin, tmp_path, {"KAVERO_PROFILE": value})

    device = planes["/device:GPU:0"]
    assert set(device) >= set(_COPY_LINES)
    for line in _COPY_LINES:
        events = device[line]
        assert len(events) == 2, line
        for name, duration_ps, stats in events:
            assert name
            assert _measured(duration_ps), (line, duration_ps)
            assert set(stats) == {"long_name", "kernel_details", "context_id"}
            assert stats["kernel_details"] == ""

    calls = _events(planes["/host:CPU"], "Corvane/")
    assert [c[0] for c in calls].count("crvMemCopyAsync") == 6
    assert all(_measured(c[1]) for c in calls), calls


@pytest.mark.parametrize("value", [None, "0"])
def test_no_device_plane_unless_profiling_is_asked(plugin, tmp_path, value):
    planes, stderr = _run(_COPY_PROBE, plugin, tmp_path,
                          {"KAVERO_PROFILE": value, "TF_CPP_VMODULE": "kvu_tracer=3",
                           "TF_CPP_MIN_LOG_LEVEL": "0"})

    assert "/device:GPU:0" not in planes
    assert not _events(planes.get("/host:CPU", {}), "Corvane/")
    assert _DISABLED_MESSAGE in stderr


def test_lite_profile_keeps_internal_copy_line_empty(plugin, tmp_path):
    planes, _ = _run(_COPY_PROBE, plugin, tmp_path, {"KAVERO_PROFILE": "1", "TF_LITE_PROF": "1"})

    device = planes["/device:GPU:0"]
    # TensorFlow drops lines left empty when it writes the profile.
    assert device.get("3:[COPY_2] Internal (local memory)", []) == []
    assert len(device["1:[COPY_0] Host to device"]) == 2
    assert len(device["2:[COPY_1] Device to host"]) == 2


# The small Keras model fitted on KVU, profiled by Keras' TensorBoard callback over batches 2
# and 3 as the README shows; prints the profile's planes and the names of the nodes the
# stand-in ran.
_KERAS_FIT = _READ_PROFILE + textwrap.dedent(
    """
    import json, re, sys
    import numpy as np
    import tensorflow as tf

    plugin, logdir = sys.argv[1], sys.argv[2]
    tf.load_library(plugin)
    tf.config.set_soft_device_placement(False)
    """
) + SMALL_DENSE_MODEL + textwrap.dedent(
    """
    tensorboard = tf.keras.callbacks.TensorBoard(log_dir=logdir, profile_batch=(2, 3))
    model.fit(x, y, batch_size=16, epochs=1, shuffle=False, verbose=0, callbacks=[tensorboard])
    trace = open("runtime_calls.txt").read()
    print(json.dumps({"planes": read_profile(logdir),
                      "devices": [v.handle.device for v in model.trainable_variables],
                      "nodes": sorted(set(re.findall(r" node \\S+ '([^']*)' of recipe", trace)))}))
    """
)


@pytest.mark.parametrize("value", ["1", None])
def test_tensorboard_profile_of_a_keras_fit_holds_the_device_activity(plugin, tmp_path, value):
    result, _ = _run(_KERAS_FIT, plugin, tmp_path,
                     {"KAVERO_PROFILE": value, "KVUSIM_TRACE": str(tmp_path / "runtime_calls.txt")})
    assert all(d.endswith("device:KVU:0") for d in result["devices"]), result["devices"]
    planes = result["planes"]
    host_calls = _events(planes["/host:CPU"], "Corvane/")
    if value is None:
        # TensorFlow's own profile, without the device.
        assert "/device:GPU:0" not in planes and not host_calls
        return
    device = planes["/device:GPU:0"]
    nodes = device["7004:GXU 0"]
    # Each event is a node the stand-in ran, named as the trained graph names it: both layers'
    # products and every weight's update among them.
    assert nodes and all(_measured(duration) for _, duration, _ in nodes), nodes[:5]
    names = {name for name, _, _ in nodes}
    assert names <= set(result["nodes"]), sorted(names - set(result["nodes"]))
    updates = sorted(n for n in names if n.endswith("/ResourceApplyGradientDescent"))
    assert len(updates) == 4, sorted(names)
    assert {"sequential/dense/MatMul", "sequential/dense_1/MatMul"} <= names, sorted(names)
    # The batches reach the device through the host-to-device engine.
    assert device["1:[COPY_0] Host to device"]
    assert "crvLaunchExt" in {name for name, _, _ in host_calls}


# Profiles one step of a small function on KVU with TensorFlow's profiler, then serves the log
# directory with TensorBoard (its standard plug-ins, on a free port of 127.0.0.1) and reads what
# the Profile tab reads: its tools, the trace viewer's events of the device plane and the
# overview's run environment. Prints those, the vendor stat of the profile's device plane and
# the step's result.
_TENSORBOARD_PROFILE_TAB = textwrap.dedent(
    """
    import glob, gzip, json, os, sys, time, urllib.parse, urllib.request
    import numpy as np
    import tensorflow as tf
    from tensorflow.core.profiler.protobuf import xplane_pb2

    plugin, logdir = sys.argv[1], sys.argv[2]
    tf.load_library(plugin)
    tf.config.set_soft_device_placement(False)

    @tf.function
    def step(a, b):
        return tf.nn.relu(tf.matmul(a, b))

    a = np.linspace(-1, 1, 24, dtype=np.float32).reshape(4, 6)
    b = np.linspace(1, -1, 18, dtype=np.float32).reshape(6, 3)
    with tf.device("/device:KVU:0"):
        step(a, b)  # traced and compiled before the profile
        tf.profiler.experimental.start(logdir)
        out = step(a, b)
        value = out.numpy()
        tf.profiler.experimental.stop()

    (path,) = glob.glob(os.path.join(logdir, "**", "*.xplane.pb"), recursive=True)
    space = xplane_pb2.XSpace()
    with open(path, "rb") as f:
        space.ParseFromString(f.read())
    vendors = {}
    for plane in space.planes:
        for stat in plane.stats:
            if plane.stat_metadata[stat.metadata_id].name == "device_vendor":
                vendors[plane.name] = stat.str_value

    from tensorboard import default, program
    board = program.TensorBoard(default.get_plugins())
    board.configure(argv=[None, "--logdir", logdir, "--host", "127.0.0.1", "--port", "0",
                          "--load_fast", "false"])
    url = board.launch()

    def get(route, **query):
        address = url + "data/" + route + ("?" + urllib.parse.urlencode(query) if query else "")
        with urllib.request.urlopen(address, timeout=60) as response:
            data = response.read()
            if response.headers.get("Content-Encoding") == "gzip":
                data = gzip.decompress(data)
            return json.loads(data)

    # The plug-in finds its runs in the background; the tab is offered once it has.
    deadline = time.monotonic() + 60
    while not get("plugins_listing")["profile"]["enabled"] and time.monotonic() < deadline:
        time.sleep(0.1)
    tools = get("plugin/profile/tools")
    (run, run_tools), = tools.items()
    (host,) = get("plugin/profile/hosts", run=run, tag="trace_viewer#")
    trace = get("plugin/profile/data", run=run, tag="trace_viewer#", host=host)["traceEvents"]
    named = [e for e in trace if e.get("ph") == "M"]
    processes = {e["pid"]: e["args"]["name"] for e in named if e["name"] == "process_name"}
    threads = {(e["pid"], e["tid"]): e["args"]["name"] for e in named if e["name"] == "thread_name"}
    lines = {}
    for e in trace:
        if e.get("ph") == "X" and processes.get(e["pid"]) == "/device:GPU:0":
            lines.setdefault(threads[(e["pid"], e["tid"])], []).append(e["name"])
    overview = get("plugin/profile/data", run=run, tag="overview_page@", host=host)
    environment = [t["p"] for t in overview if "device_type" in t.get("p", {})]
    print(json.dumps({"device": out.device, "value": value.tolist(), "vendors": vendors,
                      "enabled": get("plugins_listing")["profile"]["enabled"],
                      "tools": run_tools, "device_lines": lines, "environment": environment}))
    # Leave without the interpreter's shutdown: TensorBoard's server and plug-in threads may be
    # inside a call of TensorFlow's Python binding then, and Python's ending of such a thread
    # aborts the process ("terminate called without an active exception").
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
    """
)


def test_tensorboard_profile_tab_shows_the_device_and_its_vendor(plugin, tmp_path):
    result, stderr = _run(_TENSORBOARD_PROFILE_TAB, plugin, tmp_path, {"KAVERO_PROFILE": "1"})

    assert result["device"].endswith("device:KVU:0"), result["device"]
    a = np.linspace(-1, 1, 24, dtype=np.float32).reshape(4, 6)
    b = np.linspace(1, -1, 18, dtype=np.float32).reshape(6, 3)
    np.testing.assert_allclose(result["value"], np.maximum(a @ b, 0), rtol=1e-6, atol=1e-6)
    # Only the device plane names a vendor; TensorFlow's conversion, run when the profile is
    # written, knows no figures for it and says so once for the peak rate and once for the model
    # name.
    assert result["vendors"] == {"/device:GPU:0": "Kavero"}
    assert re.findall(r"Unknown device vendor ?(.*)", stderr) == ["Kavero", "Kavero"]
    # The Profile tab is offered, and its trace viewer shows the step's nodes on the device's
    # first engine; its overview counts one device.
    assert result["enabled"] is True
    assert {"trace_viewer#", "overview_page@"} <= set(result["tools"]), result["tools"]
    assert sorted(result["device_lines"]["GXU 0"]) == ["MatMul", "Relu"], result["device_lines"]
    assert [(e["device_type"], e["device_core_count"]) for e in result["environment"]] == [
        ("GPU", "1")]
