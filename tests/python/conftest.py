"""Shared fixtures of the Python tests: where the build put the plug-in and its libraries, a
working directory of each test's own, and the environment of the child processes."""
import inspect
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from warm_interpreter import WarmInterpreter

REPO = pathlib.Path(__file__).resolve().parents[2]

# NumPy's BLAS starts a thread per core in every process that imports it (TensorFlow does), and
# each spins for a while before it sleeps: about a CPU-second of every child, for threads no test
# uses (TensorFlow computes with its own pools). Set before the workers and children start, so
# they all inherit it; a caller's own value is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# TensorFlow imports distutils; setuptools' own copy (the default) drags pkg_resources in with it,
# a third of a second of every fresh interpreter. The standard library's serves TensorFlow alike.
os.environ.setdefault("SETUPTOOLS_USE_DISTUTILS", "stdlib")

# Switches of the plug-in and the stand-in runtime, and TensorFlow's log settings. A child
# process gets only those its test sets: one left in the caller's environment (a device count
# of 0, a fault, a cache directory) would change what every case sees.
_SWITCHES = (
    "KVUSIM_", "TF_KAVERO_", "TF_KVU_", "TF_KVCL_", "KAVERO_", "KVR_", "KVU_MEMORY_TEST_DIR",
    "TF_RECIPE_CACHE", "TF_CPU_ALLOCATOR_", "TF_MEMORY_", "TF_DUMP_GRAPH_",
    "TF_CAPTURE_RUNTIME_EVENTS_CONFIG", "TF_SKIP_CORVANE", "TF_COMPILE_ONLY_MODE",
    "TF_REWRITE_VARIABLES", "TF_CLUSTER_VARIABLES", "TF_PLACER_FALLBACK", "TF_DEBUG_CMDS",
    "TF_LITE_PROF", "TF_DISABLE_VORUDE", "TF_USE_CLUSTER_OP", "TF_MAX_CLUSTER_SIZE",
    "TF_DONT_CLUSTER", "TF_SLICE_CLUSTER_WITH_OP_NAMES", "TF_ENABLE_DYNAMICITY_REFINER",
    "TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS", "TF_MAX_CONST_SIZE_IN_CLUSTER",
    "TF_COMPILATION_STATS_PATH", "TF_ENABLE_LINEAR_INFERENCE", "TF_DISABLE_GRAPPLER_REMAPPING",
    "TF_USE_SIGNALING_FROM_ENCAP_OP", "TF_FORCE_DYNAMIC_DIMS", "TF_CPP_", "GC_KERNEL_PATH",
    "ENABLE_STAGED_SUBMISSION", "ENABLE_SPARSITY_WEIGHTS", "ENABLE_RAGGED_SOFTMAX_OPT",
    "OMPI_COMM_WORLD_RANK", "TF_ENABLE_PATTERN_MATCHER", "TF_REWRITERS_CONFIG_FILE",
    "TF_BF16_", "EXPERIMENTAL_TF_FP8_CONVERSION", "VEXA_",
)


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("KVU_BUILD_DIR", REPO / "build")).resolve()


def plugin_path() -> pathlib.Path:
    return build_dir() / "lib" / "kavero_device.so"


def runtime_path() -> pathlib.Path:
    """The stand-in runtime, whose kvusim_get_counters shows what ran on the device."""
    return build_dir() / "lib" / "libCorvane.so"


def is_switch(name):
    return name.startswith(_SWITCHES)


def child_env(env=None):
    """The caller's environment without the switches, plus `env` (a value of None unsets), plus
    the fallback guard's record (FALLBACK_LOG_ENV), which every child shares with its test."""
    full = {k: v for k, v in os.environ.items() if not is_switch(k)}
    if FALLBACK_LOG_ENV in os.environ:
        full[FALLBACK_LOG_ENV] = os.environ[FALLBACK_LOG_ENV]
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return full


_warm = None


def run_python(code, *args, env=None, cwd, timeout=600):
    """Runs `code` as `python -c` with a clean environment; returns the finished process. A
    script that a fresh interpreter would run the same way starts from one that has imported
    TensorFlow already (warm_interpreter.py); KVU_TEST_FRESH_INTERPRETERS=1 turns that off."""
    return _run_child(code, None, args, env, cwd, timeout)


def run_python_file(path, *args, env=None, cwd, timeout=600):
    """As run_python, for a script file (`python path args`): AutoGraph, for one, converts
    functions from their source file."""
    return _run_child(pathlib.Path(path).read_text(), path, args, env, cwd, timeout)


def _run_child(code, path, args, env, cwd, timeout):
    global _warm
    full, args = child_env(env), [str(a) for a in args]
    if _warm is None:
        _warm = WarmInterpreter(child_env(), is_switch)
    if not os.environ.get("KVU_TEST_FRESH_INTERPRETERS") and _warm.eligible(code, full, cwd):
        done = _warm.run(code, args, full, cwd, timeout, path)
        if done is not None:
            return refuse_crash(done)
    command = ["-c", code] if path is None else [str(path)]
    return refuse_crash(subprocess.run([sys.executable, *command, *args], capture_output=True,
                                       text=True, env=full, cwd=cwd, timeout=timeout,
                                       check=False))


# Signals a child dies of only by a fault of its own. A test that reads a child's output and not
# its status would otherwise pass on a child that printed its result and then crashed.
_CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}


def refuse_crash(done):
    """The finished child `done`, or an AssertionError when a crash signal ended it."""
    if done.returncode < 0 and -done.returncode in _CRASH_SIGNALS:
        raise AssertionError(f"the child crashed ({signal.Signals(-done.returncode).name}):\n"
                             f"{done.stdout[-2000:]}\n{done.stderr[-4000:]}")
    return done


# An interpreter other than the build's 3.10, to show that the modules refuse it.
OTHER_PYTHON = pathlib.Path(
    os.environ.get("KVU_OTHER_PYTHON", "/root/.pyenv/versions/3.11.7/bin/python3.11"))


def import_in_other_python(module, path, cwd):
    """Imports the extension module file `path` under the name `module` in OTHER_PYTHON; returns
    the finished process and that interpreter's sys.version."""
    assert OTHER_PYTHON.exists(), f"no second interpreter at {OTHER_PYTHON} (KVU_OTHER_PYTHON)"
    code = ("import importlib.util, sys\n"
            "spec = importlib.util.spec_from_file_location(sys.argv[1], sys.argv[2])\n"
            "importlib.util.module_from_spec(spec)\n")
    done = subprocess.run([str(OTHER_PYTHON), "-c", code, module, str(path)],
                          capture_output=True, text=True, env=child_env(), cwd=cwd, timeout=300,
                          check=False)
    version = subprocess.run([str(OTHER_PYTHON), "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True, timeout=60, check=True)
    return done, version.stdout.strip()


def refusal(fn, *args, **kwargs):
    """[exception class name, message] of the call, or None when it returned: for tables of
    refusals, in the test process and (as REFUSAL_PRELUDE) in a child."""
    try:
        fn(*args, **kwargs)
    except Exception as e:  # the table row names the class it expects
        return [type(e).__name__, str(e)]
    return None


REFUSAL_PRELUDE = "\n" + inspect.getsource(refusal)


def refusals_on_kvu_and_cpu(calls):
    """For each named call (a function running one op), what KVU and the CPU said of it:
    {name + device: [error class, the message's first line without the op's name] or None where
    it returned}. An eager call's error names the op on its first line, a graph's below it."""
    import tensorflow as tf
    out = {}
    for name, call in calls.items():
        for device in ("/device:KVU:0", "/device:CPU:0"):
            with tf.device(device):
                try:
                    call().numpy()
                    out[name + device] = None
                except tf.errors.OpError as e:
                    first = e.message.splitlines()[0].split(" [Op:")[0].strip()
                    out[name + device] = [type(e).__name__, first]
    return out


# For a child that prints json.dumps(refusals_on_kvu_and_cpu(...)) last.
DEVICE_REFUSALS_PRELUDE = "\n" + inspect.getsource(refusals_on_kvu_and_cpu)


def assert_refused_as_on_the_cpu(script, plugin, cwd, names):
    """Runs `script` (which prints refusals_on_kvu_and_cpu's table last) with neither fallback
    on, so that the CPU's own refusal cannot pass for KVU's, and checks that each named call is
    refused on the CPU with InvalidArgumentError and on KVU exactly as on the CPU."""
    out = run_python(script, plugin, cwd=cwd, timeout=300,
                     env={"TF_PLACER_FALLBACK": "0", "TF_CPU_RUNTIME_FALLBACK": "off"})
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for name in names:
        kvu, cpu = results[name + "/device:KVU:0"], results[name + "/device:CPU:0"]
        assert cpu is not None and cpu[0] == "InvalidArgumentError", (name, cpu)
        assert kvu == cpu, (name, kvu, cpu)


# Read in a child that loaded the plug-in: the stand-in's counters (struct kvusim_counters of
# platform/include/kvusim/control.h), so a comparison can check the work ran on the device.
COUNTERS_PRELUDE = f"""
import sys as _sys
_sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
from kvu_counters import device_counters, trace_size
"""


def partition_nodes(device):
    """(op, name) of the nodes of the graph partitions of `device` ("KVU", "CPU") dumped under
    the child's TF_DUMP_GRAPH_PREFIX since it was last cleared: for a child, as
    PARTITION_OPS_PRELUDE."""
    import glob
    import os
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    nodes = []
    pattern = "kavero_POST_PARTITIONING_*_device_%s_0*" % device
    for path in glob.glob(os.path.join(os.environ["TF_DUMP_GRAPH_PREFIX"], pattern)):
        graph_def = text_format.Parse(open(path).read(), graph_pb2.GraphDef())
        nodes += [(node.op, node.name) for node in graph_def.node]
    return nodes


def partition_ops(device):
    """The op types of partition_nodes(device), sorted."""
    return sorted({op for op, _ in partition_nodes(device)})


PARTITION_OPS_PRELUDE = ("\n" + inspect.getsource(partition_nodes) + "\n\n" +
                         inspect.getsource(partition_ops))

# The start of a child that compares KVU with the CPU under graph dumps: the counters and the
# partitions' ops, the plug-in loaded from argv[1], soft placement off, both devices' names and
# the dump directory.
DEVICE_CHILD_PRELUDE = COUNTERS_PRELUDE + PARTITION_OPS_PRELUDE + textwrap.dedent(
    """
    import glob, json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    DUMPS = os.environ["TF_DUMP_GRAPH_PREFIX"]
    """)



# What a child's log says when work meant for the device did not run there.
DEVICE_MISSED_TELLS = ("Delegating cluster to CPU", "Computation on KVU failed",
                       "falling back to CPU", "Falling back to CPU", "[kvusim] W")


def run_training_against_cpu(child, plugin, tmp_path, clustering, *args):
    """Runs `child` (which trains on the CPU, clears the graph dumps, trains on KVU and prints
    one JSON line {"cpu": {...}, "kvu": {...}, ...}) with graph dumps, the CPU fallback off and
    automatic clustering as asked; asserts that it ran clean and that KVU's losses and weights
    equal the CPU's. Returns the printed output."""
    import numpy as np

    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CPU_RUNTIME_FALLBACK": "off",
           "TF_CPP_MIN_LOG_LEVEL": "0", "TF_DISABLE_VORUDE": None if clustering else "1"}
    done = run_python(child, plugin, runtime_path(), *args, env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    told = [line for line in done.stderr.splitlines()
            if any(t in line for t in DEVICE_MISSED_TELLS)]
    assert told == []
    out = json.loads(done.stdout.strip().splitlines()[-1])
    kvu, cpu = out["kvu"], out["cpu"]
    np.testing.assert_allclose(kvu["losses"], cpu["losses"], rtol=2e-5, atol=1e-5)
    for got, want in zip(kvu["weights"], cpu["weights"]):
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=1e-5)
    return out


def run_child_file_clean(code, name, plugin, cwd, env, timeout=300):
    """Writes `code` to `cwd`/`name` and runs it (plug-in and stand-in runtime as its arguments)
    with the CPU fallback off and `env`; asserts that it ended well with no failed work item and
    no failed computation on KVU, and returns the JSON of its last output line."""
    child = pathlib.Path(cwd) / name
    child.write_text(code)
    env = dict(env, TF_CPU_RUNTIME_FALLBACK="off", TF_CPP_MIN_LOG_LEVEL="0")
    out = run_python_file(child, plugin, runtime_path(), env=env, cwd=cwd, timeout=timeout)
    assert out.returncode == 0, out.stderr[-6000:]
    assert "[kvusim] W" not in out.stderr, out.stderr[-6000:]  # no launch or copy failed
    assert "Computation on KVU failed" not in out.stderr, out.stderr[-6000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# Child-side helper: calls a tf.function over a None batch on KVU and on the CPU for each size.
SIZE_SWEEP_PRELUDE = COUNTERS_PRELUDE + """
def sweep_sizes(f, input_of_size, sizes, counters_path, trace):
    \"\"\"Per output of each call: its device, shape, the CPU's shape and the largest difference
    (-1 where the shape or type differs); the device's launches and the trace the calls wrote.\"\"\"
    import os
    import numpy as np
    import tensorflow as tf

    def flat(result):
        return list(result) if isinstance(result, (tuple, list)) else [result]

    start = os.path.getsize(trace) if os.path.exists(trace) else 0
    calls, launches = [], 0
    for n in sizes:
        x = input_of_size(n)
        before = device_counters(counters_path).launches
        with tf.device("/device:KVU:0"):
            got = flat(f(tf.constant(x)))
        launches += device_counters(counters_path).launches - before
        with tf.device("/device:CPU:0"):
            want = [t.numpy() for t in flat(f(tf.constant(x)))]
        for g, v in zip(got, want):
            same = g.shape == v.shape and g.numpy().dtype == v.dtype
            calls.append({"n": n, "device": g.device, "shape": list(g.shape),
                          "want_shape": list(v.shape),
                          "error": float(np.max(np.abs(g.numpy() - v), initial=0))
                          if same else -1.0})
    with open(trace) as t:
        t.seek(start)
        nodes = t.read()
    return {"calls": calls, "launches": launches, "trace": nodes}
"""


def run_beside_a_reader(children, read_once, started=None):
    """Waits for the child processes `children` (each printing "pid <n>" and ending with 0)
    while a thread calls `read_once()` over and over; `started()`, when given, runs first (a
    start signal to the children). Kills every child on any failure; returns each child's pid
    and stderr."""
    import re
    import threading

    done = threading.Event()

    def read_in_a_loop():
        while not done.is_set():
            read_once()

    reader = threading.Thread(target=read_in_a_loop)
    reader.start()
    try:
        if started is not None:
            started()
        outputs = [child.communicate(timeout=600) for child in children]
    finally:
        done.set()
        reader.join(timeout=60)
        for child in children:
            child.kill()
            child.wait()
    assert not reader.is_alive()
    runs = []
    for child, (stdout, stderr) in zip(children, outputs):
        assert child.returncode == 0, stderr[-4000:]
        runs.append((int(re.search(r"^pid (\d+)$", stdout, re.M).group(1)), stderr))
    return runs


def run_dying_in_a_write(code, args, env, cwd, where, limit=64 * 1024):
    """Runs `code` (python -c, with `args`) in a child that may grow files to `limit` bytes: the
    kernel ends it (SIGXFSZ) in the middle of the first write past that, the way a process dies
    while it writes (killed, out of quota). Asserts that it died so, bounded in time, and in a
    write of a file in `where`, which holds the first `limit` bytes of it."""
    import resource

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    # Python ignores SIGXFSZ (a write past the limit then fails instead); the child dies of it.
    code = "import signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n" + code
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env(env), cwd=cwd, preexec_fn=limit_file_size)
    try:
        _, stderr = child.communicate(timeout=300)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGXFSZ, stderr[-3000:]
    sizes = [(p.name, p.stat().st_size) for p in pathlib.Path(where).iterdir()]
    assert any(size == limit for _, size in sizes), sizes


def event_files(directory):
    """The event files that processes logging to `directory` wrote: each in a directory of its
    own there (kavero_events.<random>)."""
    return sorted(pathlib.Path(directory).glob("kavero_events.*/*"))


def graph_compilations(directory):
    """Names of the graphs compiled, from the event file of the one process that wrote to
    `directory` (TF_CAPTURE_RUNTIME_EVENTS_CONFIG=dir=...), which must be there and complete."""
    import tensorflow as tf

    files = event_files(directory)
    assert len(files) == 1, f"expected one event file in {directory}: {files}"
    events = list(tf.compat.v1.train.summary_iterator(str(files[0])))
    assert events and events[0].file_version == "brain.Event:2", files[0]
    return [e.summary.value[0].tensor.string_val[0].decode() for e in events
            if e.summary.value and e.summary.value[0].tag == "graph_compilation"]


def run_logging_compilations(code, plugin, cwd, timeout=300):
    """Runs `code` in a fresh interpreter that logs its graph compilations, with the plug-in,
    the stand-in runtime and this directory as its arguments. Returns the JSON of its last
    output line and the names of the graphs it compiled."""
    events = pathlib.Path(cwd) / "events"
    out = run_python(textwrap.dedent(code), plugin, runtime_path(), pathlib.Path(__file__).parent,
                     env={"TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}"}, cwd=cwd,
                     timeout=timeout)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), graph_compilations(events)


# ---- The fallback guard ------------------------------------------------------------------------
# Device work that fails and is rescued by the host is a fault, not a pass. Every process of the
# plug-in started from a test (through child_env, so the long-lived KVU worker, run_python,
# multiworker clusters) appends one line to the file FALLBACK_LOG_ENV names whenever a device
# run of a cluster fails and the CPU fallback takes it over ("launch-failed cluster=... : <error>")
# and whenever a cluster is delegated to the CPU ("delegated cluster=..."). Each pytest process
# has its own file; a test (its setup included, so module fixtures that compute rows count for
# the test that starts them) fails with the lines written while it ran.
#
# A test, or one row of a table, that exercises a fallback on purpose, says so and why:
#
#     @pytest.mark.expects_cpu_fallback(reason="the recipe's compile is refused by KVUSIM_FAIL_COMPILE")
#     pytest.param(row, marks=pytest.mark.expects_cpu_fallback(reason="known fault: ..."))
#
# A shared child that computes the results of several tests (a module fixture, a lazily started
# mode) and has some of its scenarios rescued on purpose calls expect_cpu_fallback(reason),
# naming those scenarios, just before it starts the child: its records then land in the test
# that was being set up or run, which that call excuses.
#
# Not guarded: ops the placer puts on the CPU, calls a KVU kernel sends to the host road because
# it refuses them before any launch, and TF_CPU_RUNTIME_FALLBACK=force (asked for, not a rescue).
FALLBACK_LOG_ENV = "TF_KVU_FALLBACK_LOG"
_FALLBACK_MARK = "expects_cpu_fallback"
_fallback_log_dir = None
_fallback_start = pytest.StashKey[int]()  # the record's size when a test's setup began


def pytest_configure(config):
    config.addinivalue_line(
        "markers", f"{_FALLBACK_MARK}(reason): the test or row rescues device work on the CPU on "
        "purpose (or by a known fault the reason names); the fallback guard lets it pass")
    # A fresh file for this pytest process, even under a pytest that runs this one.
    global _fallback_log_dir
    _fallback_log_dir = tempfile.mkdtemp(prefix="kvu-fallbacks-")
    os.environ[FALLBACK_LOG_ENV] = os.path.join(_fallback_log_dir, "fallbacks.log")


def pytest_unconfigure(config):
    if _warm is not None:
        _warm.close()  # and reaps it, so that its children's CPU time counts for this process
    if _fallback_log_dir is not None:
        shutil.rmtree(_fallback_log_dir, ignore_errors=True)


_excused = []


def expect_cpu_fallback(reason):
    """Excuses the fallbacks of the test now being set up or run (see the guard above)."""
    assert reason, "a declared fallback says why"
    _excused.append(reason)


def _fallback_log_size():
    try:
        return os.path.getsize(os.environ[FALLBACK_LOG_ENV])
    except (KeyError, OSError):
        return 0


def fallbacks_since(offset):
    """Lines of the fallback record written after byte `offset`."""
    try:
        with open(os.environ[FALLBACK_LOG_ENV], "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace").splitlines()
    except (KeyError, OSError):
        return []


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _excused.clear()
    item.stash[_fallback_start] = _fallback_log_size()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    result = yield  # a test that failed already keeps its own failure
    lines = fallbacks_since(item.stash.get(_fallback_start, 0))
    mark = item.get_closest_marker(_FALLBACK_MARK)
    if mark is not None and not mark.kwargs.get("reason"):
        pytest.fail(f"{_FALLBACK_MARK} says why: reason=...", pytrace=False)
    if lines and not _excused and mark is None:
        shown = "\n".join(line[:600] for line in lines[:20])
        more = f"\n... and {len(lines) - 20} more" if len(lines) > 20 else ""
        pytest.fail(
            f"device work fell back to the CPU during this test ({len(lines)} record(s); declare "
            f"@pytest.mark.{_FALLBACK_MARK}(reason=...) if it is meant):\n{shown}{more}",
            pytrace=False)
    return result


@pytest.fixture(scope="session")
def plugin() -> pathlib.Path:
    path = plugin_path()
    if not path.exists():
        pytest.fail(f"plug-in not built: {path}")
    return path


@pytest.fixture(autouse=True)
def _work_in_tmp_path(tmp_path, monkeypatch):
    # Whatever a test or its children write lands in the test's own directory, not in the
    # tree, and tests running side by side never share a file.
    monkeypatch.chdir(tmp_path)


def one_worker_each(group, values):
    """Parameters whose tests share an xdist worker per value (the suite runs with --dist
    loadgroup): a module fixture's child process of that value, which several tests read, then
    starts once instead of on every worker that gets one of those tests."""
    return [pytest.param(v, marks=pytest.mark.xdist_group(f"{group}_{v}")) for v in values]


def pytest_collection_modifyitems(config, items):
    """Tests that share a module fixture (of one parameter value) share an xdist worker, so that
    the fixture, most often a child process that computes the results those tests read, runs
    once instead of once on every worker that gets one of them. Tests that use several such
    fixtures join their groups; a test that names its own xdist_group keeps it."""
    parent = {}

    def root(key):
        while parent.setdefault(key, key) != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    shared = {}
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None or item.get_closest_marker("xdist_group") is not None:
            continue
        params = getattr(getattr(item, "callspec", None), "params", {})
        keys = [(item.module.__name__, name, repr(params.get(name)))
                for name in info.names_closure
                if info.name2fixturedefs.get(name)
                and info.name2fixturedefs[name][-1].scope == "module"]
        for key in keys[1:]:
            parent[root(key)] = root(keys[0])
        if keys:
            shared[item] = keys[0]
    for item, key in shared.items():
        module, name, param = root(key)
        # xdist reads the group after the last "@" only when no "]" follows it.
        param = param.translate(str.maketrans("[]@", "()_"))
        item.add_marker(pytest.mark.xdist_group(f"{module}.{name}={param}"))


def grouped_scenarios(bodies):
    """Script text running several scenarios in one interpreter, in order. Each body is that of
    a function returning its result; the script prints {name: ["ok", result]} or, for one that
    raised, {name: ["failed", traceback]}, so the others still run."""
    functions = "".join(
        f"def _scenario_{name}():\n" + textwrap.indent(textwrap.dedent(body), "    ") + "\n"
        for name, body in bodies.items()
    )
    return functions + textwrap.dedent(
        """
        import json as _json, traceback as _traceback
        _results = {}
        for _name in %s:
            try:
                _results[_name] = ["ok", globals()["_scenario_" + _name]()]
            except Exception:
                _results[_name] = ["failed", _traceback.format_exc()]
        print(_json.dumps(_results))
        """
        % json.dumps(list(bodies))
    )


def scenario_result(results, name):
    """The result of one scenario of grouped_scenarios; fails with its traceback if it raised."""
    status, value = results[name]
    assert status == "ok", value
    return value


# ---- bfloat16 comparisons -----------------------------------------------------------------------
# One rounding to bfloat16 (8 significant bits, to nearest) moves a value by at most this share
# of its magnitude.
BFLOAT16_ROUNDING = 2.0 ** -8


def to_bfloat16(x):
    """Values rounded to bfloat16 (nearest, ties to even), as float32."""
    import numpy as np
    bits = np.asarray(x, np.float32).view(np.uint32)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32)


def assert_bfloat16_within(got, want, scale, err_msg=""):
    """`got`, computed in bfloat16, within BFLOAT16_ROUNDING * `scale` of `want`, computed
    exactly from the same rounded inputs, elementwise. `scale` sums, over the roundings of the
    computation, the magnitude of each value rounded as it reaches the result (k roundings of
    values no larger than the result: k |want|), so the bound counts the op's roundings and
    still holds where a result is the difference of larger terms."""
    import numpy as np
    got = np.asarray(got, np.float64)
    want = np.asarray(want, np.float64)
    bound = BFLOAT16_ROUNDING * np.broadcast_to(np.asarray(scale, np.float64), want.shape)
    assert got.shape == want.shape, (err_msg, got.shape, want.shape)
    bad = ~(np.abs(got - want) <= bound)
    assert not bad.any(), (
        f"{err_msg}: {got[bad][:6].tolist()} vs {want[bad][:6].tolist()}, bounds "
        f"{bound[bad][:6].tolist()} (of {want.size}, at {np.argwhere(bad)[:4].tolist()})")
