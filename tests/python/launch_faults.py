"""For a child process that loaded the plug-in: the stand-in's launch fault switch
(KVUSIM_FAIL_LAUNCH), set through its test-only control API, and what the CPU fallback's record
(TF_KVU_FALLBACK_LOG) got since a point, so that a test can fail chosen launches and read which
calls were rescued."""
import os

from kvu_counters import _runtime


def set_launch_fault(runtime_path, spec):
    """Sets the launch fault switch of the runtime at `runtime_path` ("" clears it)."""
    if _runtime(str(runtime_path)).kvusim_set_fault(b"launch", spec.encode()) != 0:
        raise RuntimeError(f"kvusim_set_fault(launch, {spec!r}) failed")


def fallback_log_size():
    log = os.environ["TF_KVU_FALLBACK_LOG"]
    return os.path.getsize(log) if os.path.exists(log) else 0


def fallback_log_since(offset):
    """The record's lines written after byte `offset`."""
    log = os.environ["TF_KVU_FALLBACK_LOG"]
    if not os.path.exists(log):
        return []
    with open(log) as f:
        f.seek(offset)
        return f.read().splitlines()
