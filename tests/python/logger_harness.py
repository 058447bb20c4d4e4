"""Running children with the API call logger preloaded, and reading what it wrote.

Most logger tests run the logger over a stub runtime (every function returns a settable status
and touches nothing), copied together into a directory of the test's own, so that the records of
exactly the calls a child makes can be compared line by line. The Keras test preloads the
logger of the build over the real stand-in.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

from conftest import build_dir, child_env

FIXTURES = build_dir() / "test_fixtures" / "corvane_logger"
LOGGER = build_dir() / "lib" / "corvane_logger.so"

_ENVELOPE = re.compile(r'^\{"tid":(\d+) , "pid":(\d+), "ts":(\d+),(.*)\},$')


def logger_dir(root, runtime="stub_runtime"):
    """A directory holding a copy of the logger beside the chosen test runtime (found through
    the logger's run path) and the stand-in TraceMe hooks under the name TraceMe mode opens with
    CORVANE_LOGGER_TF_VERSION=fake."""
    lib = pathlib.Path(root) / "logger_lib"
    lib.mkdir(exist_ok=True)
    shutil.copy(LOGGER, lib / "corvane_logger.so")
    shutil.copy(FIXTURES / runtime / "libCorvane.so", lib / "libCorvane.so")
    shutil.copy(FIXTURES / "fake_traceme_plugin.so", lib / "kavero_device.so.fake")
    return lib


# Child-side prelude: the preloaded logger's exports, reached through the process's global scope.
CHILD_PRELUDE = """
import ctypes, json, os, sys
api = ctypes.CDLL(None)
def addr(obj):
    return ctypes.addressof(obj)
def command(text):
    # CorvaneLogger::command(std::string_view) on the logger object; a string_view travels as
    # its length and pointer, in two registers.
    data = text.encode()
    logger = ctypes.addressof(ctypes.c_char.in_dll(api, "_ZN14corvane_logger6loggerE"))
    member = getattr(api, "_ZN14corvane_logger13CorvaneLogger7commandESt17basic_string_view"
                          "IcSt11char_traitsIcEE")
    member(ctypes.c_void_p(logger), ctypes.c_size_t(len(data)), ctypes.c_char_p(data))
"""


def run_preloaded(code, lib, cwd, env=None, args=(), timeout=120):
    """Runs `code` in a fresh interpreter with lib/corvane_logger.so preloaded."""
    full = {"LD_PRELOAD": str(pathlib.Path(lib) / "corvane_logger.so")}
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code),
                           *map(str, args)],
                          capture_output=True, text=True, env=child_env(full), cwd=cwd,
                          timeout=timeout, check=False)


def start_preloaded(code, lib, cwd, env=None, args=()):
    """Starts `code` as run_preloaded runs it, without waiting; the caller bounds the wait and
    kills the child on failure."""
    full = {"LD_PRELOAD": str(pathlib.Path(lib) / "corvane_logger.so")}
    full.update(env or {})
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code),
                             *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(full), cwd=cwd)


def read_trace(path):
    """The trace file's records as (tid, ts, payload text, parsed record), after checking that it
    starts with "[\\n", loads with json.load as it stands (the logger closed its array when the
    process ended) and that every record has its "ph"."""
    text = pathlib.Path(path).read_text()
    assert text.startswith("[\n"), text[:200]
    with open(path) as trace:
        parsed = json.load(trace)
    lines = text[2:].splitlines()
    assert lines[-1] == "]", text[-200:]
    records = []
    for line, record in zip(lines[:-1], parsed):
        match = _ENVELOPE.match(line if line.endswith(",") else line + ",")
        assert match, line
        assert "ph" in record, line
        records.append((int(match.group(1)), int(match.group(3)), match.group(4), record))
    assert len(records) == len(parsed)
    return records


def console_masks(stderr):
    """Every category mask the logger reported setting, in order."""
    return [int(m) for m in re.findall(r"set category mask to (\d+) ", stderr)]


def calls_per_thread(records):
    """The API calls of the trace per thread, as (name, status) in order of their begin records,
    after checking that begin and end records (the plug-in's own trace scopes included) balance
    and nest on every thread and that an end record never precedes its begin record in time."""
    stacks, calls = {}, {}
    for tid, ts, _, record in records:
        phase = record.get("ph")
        if phase == "B":
            entry = [record["name"], None]
            if record["name"].startswith(("crv", "kvcl")):
                calls.setdefault(tid, []).append(entry)
            stacks.setdefault(tid, []).append((entry, ts))
        elif phase == "E":
            assert stacks.get(tid), f"end record without a begin record: {record}"
            entry, begin_ts = stacks[tid].pop()
            assert entry[0] == record["name"], (entry, record)
            assert ts >= begin_ts, (entry, record)
            if entry[0].startswith(("crv", "kvcl")):
                entry[1] = record["args"]["status"]
    assert all(not stack for stack in stacks.values()), stacks
    return {tid: [tuple(entry) for entry in entries] for tid, entries in calls.items()}
