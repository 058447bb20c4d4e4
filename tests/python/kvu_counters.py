"""The stand-in's process-wide counters, read through its test-only control API.

A process that loaded the plug-in reads them to prove that work ran on the device: the layout
is struct kvusim_counters of platform/include/kvusim/control.h.
"""
import ctypes
import functools
import os


class Counters(ctypes.Structure):
    _fields_ = [("bytes_copied", ctypes.c_uint64 * 4), ("copies_enqueued", ctypes.c_uint64 * 4),
                ("memsets_enqueued", ctypes.c_uint64), ("failed_items", ctypes.c_uint64),
                ("live_allocations", ctypes.c_uint64), ("live_allocated_bytes", ctypes.c_uint64),
                ("live_host_allocations", ctypes.c_uint64),
                ("live_host_mappings", ctypes.c_uint64), ("live_streams", ctypes.c_uint64),
                ("live_events", ctypes.c_uint64), ("nodes_executed", ctypes.c_uint64),
                ("launches", ctypes.c_uint64), ("out_of_range_indices", ctypes.c_uint64),
                ("modelled_node_us", ctypes.c_uint64), ("in_place_work_ns", ctypes.c_uint64),
                ("folded_nodes", ctypes.c_uint64)]


@functools.lru_cache(maxsize=None)
def _runtime(path):
    return ctypes.CDLL(path)


def device_counters(runtime_path):
    """The counters of the runtime library at `runtime_path` (the one the plug-in loaded)."""
    counters = Counters()
    if _runtime(str(runtime_path)).kvusim_get_counters(ctypes.byref(counters)) != 0:
        raise RuntimeError("kvusim_get_counters failed")
    return counters


def device_idle(runtime_path):
    """Waits until the stand-in has run everything queued so far; returns its crvStatus (a
    stream left in its error state by an earlier failure reports one)."""
    return _runtime(str(runtime_path)).kvusim_wait_idle()


def trace_size():
    """The bytes of the stand-in's trace (KVUSIM_TRACE) so far: a call's own lines follow them."""
    trace = os.environ["KVUSIM_TRACE"]
    return os.path.getsize(trace) if os.path.exists(trace) else 0
