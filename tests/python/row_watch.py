"""What a child process of the changing-shape tables (dims_sweep.py, test_range_recipe_kernels.py)
reads of one row's calls: the stand-in's trace (KVUSIM_TRACE), the fallback log
(TF_KVU_FALLBACK_LOG) and its own stderr, each from where the row or call began."""
import os
import re
import sys
import tempfile

NODE_RUN = re.compile(r" api node (\S+) '[^']*' of recipe ")


def size_of(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def read_from(path, offset):
    """The text of `path` from byte `offset` on ("" for a file not made yet)."""
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def trace_failures(trace_path, offset):
    """The compilations, those that failed and the launches the stand-in refused, from the
    trace's lines since `offset`."""
    lines = read_from(trace_path, offset).splitlines()
    return {"compiles": sum("api crvGraphCompile ->" in l for l in lines),
            "failed_compiles": sum("api crvGraphCompile ->" in l and "-> 0 " not in l
                                   for l in lines),
            "refused_launches": sum("api crvLaunch" in l and " -> " in l and "-> 0 " not in l
                                    for l in lines)}


def watch_row(run, trace_path, fallback_log, tells, expected_kinds):
    """Runs `run()`, which returns the row's calls, with stderr (file descriptor 2) captured.
    The row's result: the calls, what the fallback log got meanwhile, the stderr lines holding
    one of `tells`, the device kernels the trace shows running, and `expected_kinds`."""
    start, logged = size_of(trace_path), size_of(fallback_log)
    saved = os.dup(2)
    log = tempfile.TemporaryFile()
    os.dup2(log.fileno(), 2)
    try:
        calls = run()
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
    log.seek(0)
    text = log.read().decode(errors="replace")
    return {"calls": calls, "fallback_log": read_from(fallback_log, logged)[:1000],
            "tells": [line[:400] for line in text.splitlines()
                      if any(t in line for t in tells)][:5],
            "kinds": sorted({m.group(1) for m in NODE_RUN.finditer(read_from(trace_path, start))}),
            "expected_kinds": list(expected_kinds)}
