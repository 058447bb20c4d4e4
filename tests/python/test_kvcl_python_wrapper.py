"""The collective wrapper module _kvcl_python_wrapper (SWIG) over the stand-in's collectives.

The module is imported into the test process itself for what needs no device (constants,
conversions, argument checks, cells); collectives run in two child processes, one per rank,
which meet through a communicator id passed as bytes. Calls that would once overrun memory, and
the freeing of owned results, run in a child too.
"""
import json
import select
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import REFUSAL_PRELUDE, build_dir, child_env, refusal, run_python


@pytest.fixture(scope="module")
def w():
    sys.path.insert(0, str(build_dir() / "lib"))
    try:
        import kvcl_python_wrapper  # noqa: F401  the proxy classes: list() of the results
        import _kvcl_python_wrapper
    finally:
        sys.path.pop(0)
    return _kvcl_python_wrapper


_CONSTANTS = {
    "KVCL_UNIQUE_ID_MAX_BYTES": 1024,
    "kvclSum": 0, "kvclProd": 1, "kvclMin": 2, "kvclMax": 3, "kvclAvg": 4, "kvclOpNone": 5,
    "kvclSuccess": 0, "kvclNoDeviceFound": 1, "kvclUnsupported": 2, "kvclOutOfMemory": 3,
    "kvclUnhandledCorvaneError": 4, "kvclSystemError": 5, "kvclInternalError": 6,
    "kvclInvalidArgument": 7, "kvclInvalidUsage": 8, "kvclSocketError": 9,
    "kvclLibfabricError": 10, "kvclTryAgainError": 11, "kvclBusy": 12, "kvclNumResults": 13,
    "kvclInt8": 0, "kvclChar": 0, "kvclUint8": 1, "kvclInt32": 2, "kvclInt": 2, "kvclUint32": 3,
    "kvclInt64": 4, "kvclUint64": 5, "kvclFloat16": 6, "kvclHalf": 6, "kvclFloat32": 7,
    "kvclFloat": 7, "kvclFloat64": 8, "kvclDouble": 8, "kvclBfloat16": 9, "kvclNumTypes": 10,
    "KVCL_P2P_SUPPORTED": 1, "KVCL_WRAPPER_USE_STREAM": 1,
    "KVCL_MAJOR": 2, "KVCL_MINOR": 6, "KVCL_PATCH": 4, "KVCL_VERSION_CODE": 2604,
    "kvclxMemcpyHostToHost": 0, "kvclxMemcpyHostToDevice": 1, "kvclxMemcpyDeviceToHost": 2,
    "kvclxMemcpyDeviceToDevice": 3, "kvclxMemcpyDefault": 4, "kvclxNumMemcpyKindTypes": 5,
}


def test_constants(w):
    got = {name: getattr(w, name) for name in _CONSTANTS}
    assert got == _CONSTANTS
    # Installed group by group, in the order of the table.
    assert [k for k in vars(w) if k in _CONSTANTS] == list(_CONSTANTS)
    assert all(type(v) is int for v in got.values())
    assert w.KVCL_SUFFIX == ""
    assert w.__doc__ is None
    version = w.new_int_ptr()
    assert w.kvclGetVersion(version) == w.kvclSuccess
    assert w.int_ptr_value(version) == w.KVCL_VERSION_CODE
    w.delete_int_ptr(version)


def _words(w, floats):
    """The bfloat16 words the module makes of float32 values given as bit patterns."""
    data = w.convert_float_to_data(
        w.new_FloatVector(np.array(floats, np.uint32).view(np.float32).tolist()), w.kvclBfloat16)
    return np.frombuffer(bytes(list(data)), np.uint16).tolist()


# float32 bits -> bfloat16 word: rounding to nearest, ties to even, NaNs stay NaNs.
_TO_BF16 = [
    (0x3F800000, 0x3F80, "1.0 keeps its upper half"),
    (0x3F808000, 0x3F80, "tie, even upper half kept"),
    (0x3F818000, 0x3F82, "tie, odd upper half rounded up"),
    (0x3F808001, 0x3F81, "just above the tie rounds up"),
    (0x3F807FFF, 0x3F80, "just below the tie rounds down"),
    (0xBF808001, 0xBF81, "sign plays no part"),
    (0xBF818000, 0xBF82, "negative tie, odd"),
    (0x7F7FFFFF, 0x7F80, "largest finite rounds to infinity"),
    (0x7F800000, 0x7F80, "infinity stays"),
    (0xFF800000, 0xFF80, "negative infinity stays"),
    (0x7FC00000, 0x7FC0, "quiet NaN kept"),
    (0x7FC12345, 0x7FC1, "NaN payload in the upper half kept"),
    (0x7F800001, 0x7FC0, "NaN with payload only below stays a NaN"),
    (0xFF800001, 0xFFC0, "negative such NaN keeps its sign"),
    (0x00008000, 0x0000, "smallest subnormal tie, even"),
    (0x00018000, 0x0002, "subnormal tie, odd"),
]


def test_float_to_bfloat16_table(w):
    import tensorflow as tf

    bits = [row[0] for row in _TO_BF16]
    want = [row[1] for row in _TO_BF16]
    assert _words(w, bits) == want
    # TensorFlow's own bfloat16 conversion agrees row by row; it gives every NaN one payload,
    # so there only NaN-ness and sign are compared.
    with np.errstate(invalid="ignore"):
        tf_words = np.array(bits, np.uint32).view(np.float32).astype(
            tf.bfloat16.as_numpy_dtype).view(np.uint16).tolist()

    def nan_or_value(word):
        return ("nan", word >> 15) if (word & 0x7F80) == 0x7F80 and word & 0x7F else word

    assert [nan_or_value(x) for x in tf_words] == [nan_or_value(x) for x in want]


def test_bfloat16_to_float_and_vector_shapes(w):
    words = [0x0000, 0x3F80, 0xFFFF, 0x7FC0, 0x8001, 0x7F80]
    data = w.new_ByteVector(list(np.array(words, np.uint16).tobytes()))
    floats = w.convert_data_to_float(data, w.kvclBfloat16)
    got = np.array(list(floats), np.float32).view(np.uint32).tolist()
    assert got == [word << 16 for word in words]

    one = w.convert_float_to_data(w.new_FloatVector([1.0]), w.kvclBfloat16)
    assert list(one) == [0x80, 0x3F]
    # A trailing partial element is ignored; empty data gives an empty result.
    five = w.new_ByteVector([0x80, 0x3F, 0x00, 0x40, 0x77])
    assert list(w.convert_data_to_float(five, w.kvclBfloat16)) == [1.0, 2.0]
    assert list(w.convert_data_to_float(w.new_ByteVector(), w.kvclBfloat16)) == []

    # A given buffer is taken over: its old values are gone, and it is left empty.
    buffer = w.new_FloatVector([9.0, 9.0, 9.0, 9.0, 9.0])
    result = w.convert_data_to_float(five, w.kvclBfloat16, buffer)
    assert list(result) == [1.0, 2.0] and w.FloatVector_size(buffer) == 0
    byte_buffer = w.new_ByteVector([9, 9, 9])
    result = w.convert_float_to_data(w.new_FloatVector([1.0, -2.0]), w.kvclBfloat16, byte_buffer)
    assert list(result) == [0x80, 0x3F, 0x00, 0xC0] and w.ByteVector_size(byte_buffer) == 0


@pytest.mark.parametrize("to_float, dtype, message", [
    (True, 6, "In convert_data_to_float(): Unsupported conversion from 'half/float16' to float."),
    (True, 7, "In convert_data_to_float(): There is no need to convert from float to float."),
    (True, 2, "In convert_data_to_float(): Unsupported conversion from 'int/int32' to float."),
    (True, 10, "Cannot convert '<invalid-data-type:10>' to crvDataType."),
    (True, -1, "Cannot convert '<invalid-data-type:-1>' to crvDataType."),
    (False, 7, "In convert_float_to_data(): There is no need to convert from float to float."),
    (False, 8,
     "In convert_float_to_data(): Unsupported conversion from float to 'double/float64'."),
    (False, 10, "Cannot convert '<invalid-data-type:10>' to crvDataType."),
])
def test_conversion_refusals(w, capfd, to_float, dtype, message):
    if to_float:
        got = refusal(w.convert_data_to_float, w.new_ByteVector([1, 2, 3, 4]), dtype)
    else:
        got = refusal(w.convert_float_to_data, w.new_FloatVector([1.0]), dtype)
    assert got == ["ValueError", message]
    # The refusal also reaches TensorFlow's log.
    assert message in capfd.readouterr().err


def test_argument_checks(w):
    int_cell = w.new_int_ptr()
    rows = [
        (w.kvclxCloseDevice, (1.0,), "TypeError", "in method 'kvclxCloseDevice', argument 1 of type 'int'"),
        (w.kvclxSetDevice, (2 ** 31,), "OverflowError", "in method 'kvclxSetDevice', argument 1 of type 'int'"),
        (w.kvclSend, (None, -1, 0, 0, None, None), "OverflowError", "in method 'kvclSend', argument 2 of type 'size_t'"),
        (w.kvclSend, (None, 2 ** 64, 0, 0, None, None), "OverflowError", "in method 'kvclSend', argument 2 of type 'size_t'"),
        (w.kvclCommInitRank, (int_cell, 2, None, 0), "TypeError", "in method 'kvclCommInitRank', argument 1 of type 'void **'"),
        (w.kvclCommInitRank, (None, 2, None, 0), "ValueError", "invalid null reference in method 'kvclCommInitRank', argument 3 of type 'kvclUniqueId'"),
        (w.kvclCommInitRank, (None, 2, None), "TypeError", "kvclCommInitRank expected 4 arguments, got 3"),
        (w.as_comm_handle_ptr, (int_cell,), "TypeError", "in method 'as_comm_handle_ptr', argument 1 of type 'intptr_t *'"),
        (w.void_ptr_to_int64, (5,), "TypeError", "in method 'void_ptr_to_int64', argument 1 of type 'void *'"),
        (w.intptr_ptr_assign, (w.new_intptr_ptr(), 2 ** 63), "OverflowError", "in method 'intptr_ptr_assign', argument 2 of type 'intptr_t'"),
        (w.unique_id_from_byte_vector, ([1, 2],), "TypeError", "in method 'unique_id_from_byte_vector', argument 1 of type 'std::vector< uint8_t,std::allocator< uint8_t > > const &'"),
        (w.kvclUniqueId_internal_set, (w.new_kvclUniqueId(), None), "ValueError", "invalid null reference in variable 'internal' of type 'uint8_t [1024]'"),
        (w.int_ptr_value, (None,), "ValueError", "invalid null reference in method 'int_ptr_value', argument 1 of type 'int *'"),
    ]
    got = [refusal(fn, *args) for fn, args, _, _ in rows]
    assert got == [[kind, text] for _, _, kind, text in rows]
    # -2**31 and a bool pass as ints; the library's own status comes back as a plain int.
    assert type(w.kvclxSetDevice(-2 ** 31)) is int
    assert type(w.kvclxSetDevice(True)) is int
    overloaded = refusal(w.upload_data, None, 5)
    assert overloaded[0] == "TypeError"
    assert overloaded[1].startswith(
        "Wrong number or type of arguments for overloaded function 'upload_data'.")
    assert refusal(w.kvclxSetDevice) is not None and refusal(w.kvclGroupStart, 1) is not None
    w.delete_int_ptr(int_cell)


def test_cells_handles_and_ids(w):
    for value in (1, -5, 2 ** 40, -2 ** 63, 2 ** 63 - 1):
        assert w.void_ptr_to_int64(w.int64_to_void_ptr(value)) == value
    assert w.int64_to_void_ptr(0) is None and w.void_ptr_to_int64(None) == 0
    cell = w.new_intptr_ptr()
    w.intptr_ptr_assign(cell, 2 ** 40)
    assert w.intptr_ptr_value(cell) == 2 ** 40
    assert w.void_ptr_to_int64(w.as_comm_handle(w.intptr_ptr_value(cell))) == 2 ** 40
    minus = w.copy_intptr_ptr(-1)
    assert w.intptr_ptr_value(minus) == -1
    for c in (cell, minus):
        w.delete_intptr_ptr(c)
    assert w.delete_int_ptr(None) is None

    fresh = w.new_kvclUniqueId()
    assert w.kvclUniqueId_length_get(fresh) == 0
    assert list(w.unique_id_to_byte_vector(fresh)) == []
    uid = w.unique_id_from_byte_vector(w.new_ByteVector([1, 2, 3, 4, 5]))
    assert w.kvclUniqueId_length_get(uid) == 5
    assert list(w.unique_id_to_byte_vector(uid)) == [1, 2, 3, 4, 5]
    # An id passed or returned by value is a cell like any other: it may be passed on.
    held = w.copy_kvclUniqueId_ptr(uid)
    value = w.kvclUniqueId_ptr_value(held)
    assert list(w.unique_id_to_byte_vector(value)) == [1, 2, 3, 4, 5]
    w.kvclUniqueId_ptr_assign(held, fresh)
    assert list(w.unique_id_to_byte_vector(w.kvclUniqueId_ptr_value(held))) == []
    w.delete_kvclUniqueId_ptr(held)
    w.kvclUniqueId_length_set(uid, 1024)
    assert list(w.unique_id_to_byte_vector(uid)) == [1, 2, 3, 4, 5] + [0] * 1019
    # What does not fit an id is refused instead of reading or writing past it.
    w.kvclUniqueId_length_set(uid, 1025)
    assert refusal(w.unique_id_to_byte_vector, uid)[0] == "ValueError"
    assert refusal(w.unique_id_from_byte_vector, w.new_ByteVector([0] * 1025))[0] == "ValueError"
    # Library failures are values: no address locked, an error text for any code, and the
    # stand-in's refusal of DMA buffers as its plain int with the descriptor it wrote.
    assert w.kvclxLockDeviceAddress2(12345) is None
    fd = w.copy_int_ptr(7)
    status = w.kvclLookupDMABuff(0, 4096, fd)
    assert type(status) is int and status == w.kvclUnsupported and w.int_ptr_value(fd) == -1
    w.delete_int_ptr(fd)
    assert isinstance(w.kvclGetErrorString(w.kvclInvalidUsage), str)


_RANK = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import kvcl_python_wrapper as proxy
    import _kvcl_python_wrapper as w
    rank, nranks = int(sys.argv[2]), int(sys.argv[3])
    result = {}
    uid = w.new_kvclUniqueId()
    if rank == 0:
        assert w.kvclGetUniqueId(uid) == w.kvclSuccess
        print(bytes(list(w.unique_id_to_byte_vector(uid))).hex(), flush=True)
    else:
        uid = w.unique_id_from_byte_vector(w.new_ByteVector(list(bytes.fromhex(sys.stdin.readline()))))
    # Without a current device there is nothing to allocate from: 0, not an exception.
    result["malloc_without_device"] = w.kvclxMalloc2(16)
    device = w.new_int_ptr()
    result["create"] = w.kvclxCreateDevice(0, device)
    d = w.int_ptr_value(device)
    result["open"] = w.kvclxOpenDevice(d)
    result["set"] = w.kvclxSetDevice(d)
    stream_cell = w.new_intptr_ptr()
    result["stream"] = w.kvclxAcquireCollectiveStream(d, w.as_kvcl_stream_handle_ptr(stream_cell))
    stream = w.as_kvcl_stream_handle(w.intptr_ptr_value(stream_cell))
    comm_cell = w.new_intptr_ptr()
    result["init"] = w.kvclCommInitRank(w.as_comm_handle_ptr(comm_cell), nranks, uid, rank)
    comm = w.as_comm_handle(w.intptr_ptr_value(comm_cell))
    count = w.new_int_ptr()
    result["count"] = [w.kvclCommCount(comm, count), w.int_ptr_value(count)]
    result["rank"] = [w.kvclCommUserRank(comm, count), w.int_ptr_value(count)]
    values = [float(x) for x in json.loads(sys.argv[4])]
    send_cell = w.new_intptr_ptr()
    result["malloc"] = w.kvclxMalloc(w.as_comm_handle_ptr(send_cell), 4 * len(values))
    send = w.int64_to_void_ptr(w.intptr_ptr_value(send_cell))
    recv = w.int64_to_void_ptr(w.kvclxMalloc2(4 * len(values)))
    result["upload"] = w.upload_data(send, w.new_FloatVector(values))
    result["allreduce"] = w.kvclAllReduce(send, recv, len(values), w.kvclFloat32, w.kvclSum,
                                          comm, stream)
    result["sync"] = w.kvclxStreamSynchronize(stream)
    out = proxy.FloatVector(len(values))
    result["download"] = w.download_data(out, recv)
    result["sum"] = list(out)
    result["destroy"] = w.kvclCommDestroy(comm)
    print(json.dumps(result), flush=True)
""")


def _read_line(proc, deadline):
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if ready:
            return proc.stdout.readline()
        if proc.poll() is not None:
            break
    raise AssertionError(f"rank gave no line (exit {proc.poll()}): {proc.stderr.read()[-3000:]}")


def test_two_ranks_all_reduce_through_the_wrapper(tmp_path):
    rng = np.random.default_rng(7)
    inputs = [rng.standard_normal(1000).astype(np.float32) for _ in range(2)]
    # A bound on every wait inside the stand-in's collectives, and on ours.
    env = child_env({"KVUSIM_KVCL_TIMEOUT_S": "60"})
    procs = []
    try:
        for rank in range(2):
            procs.append(subprocess.Popen(
                [sys.executable, "-c", _RANK, str(build_dir() / "lib"), str(rank), "2",
                 str(inputs[rank].tolist())],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=env, cwd=tmp_path))
        deadline = time.monotonic() + 120
        unique_id = _read_line(procs[0], deadline)
        assert len(bytes.fromhex(unique_id.strip())) > 0
        procs[1].stdin.write(unique_id)
        procs[1].stdin.flush()
        results = [json.loads(_read_line(p, deadline)) for p in procs]
        for p in procs:
            assert p.wait(timeout=60) == 0, p.stderr.read()[-3000:]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    want = (inputs[0] + inputs[1]).tolist()
    for rank, result in enumerate(results):
        sums = result.pop("sum")
        assert result.pop("malloc_without_device") == 0
        assert result == {"create": 0, "open": 0, "set": 0, "stream": 0, "init": 0,
                          "count": [0, 2], "rank": [0, rank], "malloc": 0, "upload": 0,
                          "allreduce": 0, "sync": 0, "download": 0, "destroy": 0}
        np.testing.assert_array_equal(np.array(sums, np.float32), np.array(want, np.float32))


def _run_child(tmp_path, body):
    """Runs `body` in a fresh interpreter with the module imported as `w`; returns its last
    stdout line as JSON and the whole output (the process must end normally)."""
    code = textwrap.dedent("""
        import ctypes, json, sys
        import numpy as np
        sys.path.insert(0, sys.argv[1])
        import _kvcl_python_wrapper as w
    """) + REFUSAL_PRELUDE + textwrap.dedent(body)
    out = run_python(code, build_dir() / "lib", cwd=tmp_path, timeout=300)
    assert out.returncode == 0, (out.returncode, out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stdout + out.stderr


def test_array_calls_refuse_cells_that_are_too_small(tmp_path):
    got, _ = _run_child(tmp_path, """
        one = w.new_intptr_ptr()
        device = w.new_int_ptr()
        freed = w.new_intptr_ptr()
        freed_slot = w.as_comm_handle_ptr(freed)
        w.delete_intptr_ptr(freed)
        rows = {
            "init_all_8": refusal(w.kvclCommInitAll, w.as_comm_handle_ptr(one), 8, None),
            "init_all_freed": refusal(w.kvclCommInitAll, freed_slot, 1, None),
            "prepare_2": refusal(w.kvclxPrepareStream, None, w.as_comm_handle_ptr(one), 2),
            "submit_3": refusal(w.kvclxSubmitEvents, None, w.as_comm_handle_ptr(one), 3, None,
                                None),
            # Counts the cells hold reach the library, which gives its own statuses.
            "prepare_1": w.kvclxPrepareStream(None, w.as_comm_handle_ptr(one), 1),
            "submit_0": w.kvclxSubmitEvents(None, None, 0, None, None),
        }
        rows["init_all_1"] = w.kvclCommInitAll(w.as_comm_handle_ptr(one), 1, device)
        rows["count"] = w.kvclCommCount(w.as_comm_handle(w.intptr_ptr_value(one)), device)
        rows["count_value"] = w.int_ptr_value(device)
        rows["destroy"] = w.kvclCommDestroy(w.as_comm_handle(w.intptr_ptr_value(one)))
        print(json.dumps(rows))
    """)
    assert got == {
        "init_all_8": ["ValueError",
                       "in method 'kvclCommInitAll', argument 1 holds 1 handle(s), the call "
                       "needs 8"],
        "init_all_freed": ["ValueError",
                           "in method 'kvclCommInitAll', argument 1 is not a live cell of this "
                           "module"],
        "prepare_2": ["ValueError",
                      "in method 'kvclxPrepareStream', argument 2 holds 1 event(s), the call "
                      "needs 2"],
        "submit_3": ["ValueError",
                     "in method 'kvclxSubmitEvents', argument 2 holds 1 event(s), the call "
                     "needs 3"],
        "prepare_1": 7, "submit_0": 7,
        "init_all_1": 0, "count": 0, "count_value": 1, "destroy": 0,
    }


def test_memcpy_refuses_host_memory_that_is_not_mapped(tmp_path):
    got, _ = _run_child(tmp_path, """
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        PROT_READ, PROT_WRITE, MAP_PRIVATE, MAP_ANONYMOUS = 1, 2, 2, 0x20
        def page(prot):
            return libc.mmap(None, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
        read_only = page(PROT_READ)
        P = w.int64_to_void_ptr

        device = w.new_int_ptr()
        assert w.kvclxCreateDevice(0, device) == 0
        d = w.int_ptr_value(device)
        assert w.kvclxOpenDevice(d) == 0 and w.kvclxSetDevice(d) == 0
        dev = w.kvclxMalloc2(16)
        values = np.array([1.5, -2.0, 3.25, 8.0], np.float32)
        back = np.zeros(4, np.float32)
        copy = np.zeros(4, np.float32)
        h2h, h2d, d2h, d2d, default = (w.kvclxMemcpyHostToHost, w.kvclxMemcpyHostToDevice,
                                       w.kvclxMemcpyDeviceToHost, w.kvclxMemcpyDeviceToDevice,
                                       w.kvclxMemcpyDefault)
        # Unmapped last, so that nothing maps the page again before the calls.
        unmapped = page(PROT_READ | PROT_WRITE)
        assert libc.munmap(unmapped, 4096) == 0

        def call(dst, src, size, kind):
            return refusal(w.kvclxMemcpySync, P(dst), P(src), size, kind) or \
                w.kvclxMemcpySync(P(dst), P(src), size, kind)
        rows = {
            "h2h": call(copy.ctypes.data, values.ctypes.data, 16, h2h),
            "copied": copy.tolist(),
            "h2d": call(dev, values.ctypes.data, 16, h2d),
            "d2h": call(back.ctypes.data, dev, 16, d2h),
            "default_h2d": call(dev, values.ctypes.data, 16, default),
            "default_d2h": call(back.ctypes.data, dev, 16, default),
            "back": back.tolist(),
            # A page that may be read (zeros), not written.
            "from_read_only": call(copy.ctypes.data, read_only, 16, h2h),
            "zeros": copy.tolist(),
            "src_16": call(dev, 16, 16, h2d),
            "src_unmapped": call(dev, unmapped, 16, h2d),
            "dst_unmapped": call(unmapped, dev, 16, d2h),
            "dst_read_only": call(read_only, dev, 16, d2h),
            "h2h_dst_unmapped": call(unmapped, values.ctypes.data, 16, h2h),
            "h2h_past_the_end": call(copy.ctypes.data, values.ctypes.data, 1 << 40, h2h),
            "default_unmapped": call(dev, unmapped, 16, default),
            # Device sides are the runtime's to check: a status, not an exception.
            "d2h_src_not_device": call(back.ctypes.data, values.ctypes.data, 16, d2h),
            "d2d_not_device": call(unmapped, 16, 16, d2d),
            "null_dst": call(0, values.ctypes.data, 16, h2h),
            "nothing": call(unmapped, unmapped, 0, h2h),
        }
        print(json.dumps(rows))
    """)
    def short(v):  # a refusal up to the address, which differs from run to run
        refusal_row = isinstance(v, list) and isinstance(v[0], str)
        return [v[0], v[1][:v[1].index(" at ") + 4] + "..."] if refusal_row else v
    refused = {n: ["ValueError", f"in method 'kvclxMemcpySync', argument {n}: host memory at ..."]
               for n in (1, 2)}
    assert {k: short(v) for k, v in got.items()} == {
        "h2h": 0, "copied": [1.5, -2.0, 3.25, 8.0], "h2d": 0, "d2h": 0, "default_h2d": 0,
        "default_d2h": 0, "back": [1.5, -2.0, 3.25, 8.0], "from_read_only": 0,
        "src_16": refused[2], "src_unmapped": refused[2], "dst_unmapped": refused[1],
        "dst_read_only": refused[1], "h2h_dst_unmapped": refused[1],
        "h2h_past_the_end": refused[1], "default_unmapped": refused[2],
        "d2h_src_not_device": 7, "d2d_not_device": 7, "null_dst": 7, "nothing": 0,
        "zeros": [0.0] * 4,
    }
    assert got["dst_read_only"][1].endswith("of 16 bytes is not mapped writable in this process")
    assert got["src_unmapped"][1].endswith("of 16 bytes is not mapped readable in this process")


# Owned results free their memory when Python drops them, whether SWIG's proxy module is never
# imported, imported first, or imported after results were made.
@pytest.mark.parametrize("proxy", ["never", "first", "later"])
def test_owned_results_are_freed(tmp_path, proxy):
    got, output = _run_child(tmp_path, f"""
        proxy = {proxy!r}
        if proxy == "first":
            import kvcl_python_wrapper
        def rss_mib():
            with open("/proc/self/status") as status:
                line = next(l for l in status if l.startswith("VmRSS:"))
            return int(line.split()[1]) / 1024
        words = w.new_ByteVector(4 << 20, 0x3F)  # 2 Mi bfloat16 words: 8 MiB of floats
        early = w.convert_data_to_float(words, w.kvclBfloat16)
        ids = [w.unique_id_from_byte_vector(w.new_ByteVector([1, 2, 3])), w.new_kvclUniqueId()]
        others = [w.unique_id_to_byte_vector(ids[0]), w.FloatVector_iterator(early)]
        if proxy == "later":
            import kvcl_python_wrapper
        sizes = [w.FloatVector_size(early), w.ByteVector_size(others[0])]
        del early, ids, others
        start = rss_mib()
        for _ in range(50):
            floats = w.convert_data_to_float(words, w.kvclBfloat16)
            first = w.FloatVector___getitem__(floats, 0)
            del floats
        print(json.dumps({{"sizes": sizes, "first": first, "growth_mib": rss_mib() - start}}))
    """)
    assert got["sizes"] == [2 << 20, 3] and got["first"] == 0.74609375  # bfloat16 0x3F3F
    # 50 results of 8 MiB each; one at a time may be live.
    assert got["growth_mib"] < 24, got
    assert "no destructor found" not in output


def test_freed_none_and_foreign_objects_are_refused(tmp_path):
    got, _ = _run_child(tmp_path, """
        import kvcl_python_wrapper as proxy
        def freed(new, delete):
            made = new()
            delete(made)
            return made
        live_uid_cell = w.new_kvclUniqueId_ptr()  # before the freed ones, whose address it would take
        int_cell = freed(w.new_int_ptr, w.delete_int_ptr)
        intptr_cell = freed(w.new_intptr_ptr, w.delete_intptr_ptr)
        slot_of_freed = w.new_intptr_ptr()
        slot = w.as_comm_handle_ptr(slot_of_freed)
        w.delete_intptr_ptr(slot_of_freed)
        uid = freed(w.new_kvclUniqueId, w.delete_kvclUniqueId)
        uid_cell = freed(w.new_kvclUniqueId_ptr, w.delete_kvclUniqueId_ptr)
        floats = freed(w.new_FloatVector, w.delete_FloatVector)
        it = w.FloatVector_iterator(w.new_FloatVector([1.0]))
        rows = {
            "delete_int_twice": refusal(w.delete_int_ptr, int_cell),
            "delete_intptr_twice": refusal(w.delete_intptr_ptr, intptr_cell),
            "delete_id_twice": refusal(w.delete_kvclUniqueId, uid),
            "delete_id_cell_twice": refusal(w.delete_kvclUniqueId_ptr, uid_cell),
            "delete_vector_twice": refusal(w.delete_FloatVector, floats),
            "read_freed": refusal(w.intptr_ptr_value, intptr_cell),
            "write_freed": refusal(w.int_ptr_assign, int_cell, 3),
            "library_writes_freed": refusal(w.kvclGetVersion, int_cell),
            "library_writes_freed_slot": refusal(w.kvclxMalloc, slot, 16),
            "freed_id_cell": refusal(w.kvclGetUniqueId, uid_cell),
            # Ids taken by value or by reference are read from the cell: a freed one is refused
            # before anything is copied out of it.
            "init_rank_freed_id_cell": refusal(w.kvclCommInitRank, None, 2, uid_cell, 0),
            "assign_freed_id_cell": refusal(w.kvclUniqueId_ptr_assign, live_uid_cell, uid_cell),
            "bytes_of_freed_id_cell": refusal(w.unique_id_to_byte_vector, uid_cell),
            "copy_freed_id_cell": refusal(w.copy_kvclUniqueId_ptr, uid_cell),
            # A destroyed id reads as null, which the library refuses with its status.
            "freed_id": w.kvclGetUniqueId(uid),
            "freed_id_field": refusal(w.kvclUniqueId_length_get, uid),
            "freed_vector": refusal(w.FloatVector_size, floats),
            "foreign_address": refusal(w.int_ptr_value, w.new_ByteVector()),
            "none_size": refusal(w.FloatVector_size, None),
            "none_len": refusal(w.ByteVector___len__, None),
            "none_append": refusal(w.VoidPtrVector_append, None, None),
            "none_id_get": refusal(w.kvclUniqueId_length_get, None),
            "none_id_set": refusal(w.kvclUniqueId_length_set, None, 5),
            "none_iterator": refusal(w.SwigPyIterator_value, None),
            "proxy_none": refusal(proxy.FloatVector.size, None),
            "empty_front": refusal(w.ByteVector_front, w.new_ByteVector()),
            "empty_back": refusal(proxy.FloatVector().back),
            "empty_pop": refusal(w.VoidPtrVector_pop, w.new_VoidPtrVector()),
            "iterate_none": refusal(proxy.ByteVector.__iter__, None),
            "init_none": refusal(w.FloatVector_swiginit, None, None),
            "init_foreign": refusal(w.FloatVector_swiginit, proxy.FloatVector(), w.new_ByteVector()),
            "register_none": refusal(w.FloatVector_swigregister, None),
            "sub_three": refusal(w.SwigPyIterator___sub__, it, it, it)[0],
        }
        print(json.dumps(rows))
    """)
    null = "invalid null reference in method '{}', argument 1 of type '{}'".format
    dead = "in method '{}', argument {} is not a live cell of this module".format
    vec = "std::vector< {} > *"
    assert got == {
        "delete_int_twice": ["ValueError", dead("delete_int_ptr", 1)],
        "delete_intptr_twice": ["ValueError", dead("delete_intptr_ptr", 1)],
        "delete_id_twice": ["ValueError", null("delete_kvclUniqueId", "kvclUniqueId *")],
        "delete_id_cell_twice": ["ValueError", dead("delete_kvclUniqueId_ptr", 1)],
        "delete_vector_twice": ["ValueError", null("delete_FloatVector", vec.format("float"))],
        "read_freed": ["ValueError", dead("intptr_ptr_value", 1)],
        "write_freed": ["ValueError", dead("int_ptr_assign", 1)],
        "library_writes_freed": ["ValueError", dead("kvclGetVersion", 1)],
        "library_writes_freed_slot": ["ValueError", dead("kvclxMalloc", 1)],
        "freed_id_cell": ["ValueError", dead("kvclGetUniqueId", 1)],
        "init_rank_freed_id_cell": ["ValueError", dead("kvclCommInitRank", 3)],
        "copy_freed_id_cell": ["ValueError", dead("copy_kvclUniqueId_ptr", 1)],
        "assign_freed_id_cell": ["ValueError", dead("kvclUniqueId_ptr_assign", 2)],
        "bytes_of_freed_id_cell": ["ValueError", dead("unique_id_to_byte_vector", 1)],
        "freed_id": 7,
        "freed_id_field": ["ValueError", null("kvclUniqueId_length_get", "kvclUniqueId *")],
        "freed_vector": ["ValueError", null("FloatVector_size", vec.format("float") [:-2] + " const *")],
        "foreign_address": ["TypeError",
                            "in method 'int_ptr_value', argument 1 of type 'int *'"],
        "none_size": ["ValueError", null("FloatVector_size", "std::vector< float > const *")],
        "none_len": ["ValueError", null("ByteVector___len__", "std::vector< uint8_t > const *")],
        "none_append": ["ValueError", null("VoidPtrVector_append", vec.format("void *"))],
        "none_id_get": ["ValueError", null("kvclUniqueId_length_get", "kvclUniqueId *")],
        "none_id_set": ["ValueError", null("kvclUniqueId_length_set", "kvclUniqueId *")],
        "none_iterator": ["ValueError",
                          null("SwigPyIterator_value", "swig::SwigPyIterator const *")],
        "proxy_none": ["ValueError", null("FloatVector_size", "std::vector< float > const *")],
        "empty_front": ["ValueError", "in method 'ByteVector_front': the vector is empty"],
        "empty_back": ["ValueError", "in method 'FloatVector_back': the vector is empty"],
        "empty_pop": ["ValueError", "in method 'VoidPtrVector_pop': the vector is empty"],
        "iterate_none": ["ValueError",
                         null("ByteVector_iterator", "std::vector< uint8_t > *")],
        "init_none": ["TypeError", "FloatVector_swiginit takes a proxy instance not yet "
                                   "initialised and the pointer object made for it"],
        "init_foreign": ["TypeError", "FloatVector_swiginit takes a proxy instance not yet "
                                      "initialised and the pointer object made for it"],
        "register_none": ["TypeError", "FloatVector_swigregister takes one class"],
        "sub_three": "TypeError",
    }


# Every public function of the module and every method of the proxy's classes, given None, a
# freed cell, a destroyed vector, a foreign object or an integer as each of its first arguments:
# the interpreter lives on, and what is refused is refused as TypeError or ValueError. Each call
# runs in a forked child, so that a crash names its call (and a hang ends by its alarm).
def test_sweep_of_every_function_with_dead_and_foreign_objects(tmp_path):
    got, _ = _run_child(tmp_path, """
        import os, signal
        import kvcl_python_wrapper as proxy
        def freed_cell():
            made = w.new_int_ptr(); w.delete_int_ptr(made); return made
        def freed_vector():
            made = w.new_FloatVector(); w.delete_FloatVector(made); return made
        kinds = {"none": lambda: None, "int": lambda: 7, "freed_cell": freed_cell,
                 "freed_vector": freed_vector, "foreign": w.new_ByteVector}
        calls = [(n, getattr(w, n)) for n in dir(w)
                 if callable(getattr(w, n)) and not n.startswith("__")]
        for class_name in ("FloatVector", "ByteVector", "VoidPtrVector", "kvclUniqueId",
                           "SwigPyIterator"):
            for n, f in vars(getattr(proxy, class_name)).items():
                if callable(f) and not isinstance(f, type):
                    calls.append((class_name + "." + n, f))
        bad = []
        for name, fn in calls:
            for kind, make in kinds.items():
                for count in (1, 2, 3):
                    pid = os.fork()
                    if pid == 0:
                        signal.alarm(30)  # a call that hangs ends its child, and is reported
                        try:
                            fn(*([make()] + [make() if kind == "none" else None] * (count - 1)))
                        except (TypeError, ValueError):
                            pass
                        except BaseException:
                            os._exit(4)
                        os._exit(0)
                    _, status = os.waitpid(pid, 0)
                    if status != 0:
                        bad.append([name, kind, count, status])
        print(json.dumps({"calls": len(calls), "bad": bad}))
    """)
    assert got["calls"] > 300 and got["bad"] == [], got


# Calls that once ended the interpreter (SIGSEGV, SIGABRT, glibc's heap checks) or read freed
# memory: each row runs in a child of its own, so that a crash fails that row; the vectors
# keep their contents when a call is refused.
_ITERATOR = "in method '{}', argument {}: the iterator {}".format
_TOO_MANY = "in method '{}': more elements than a vector can hold".format
_CRASHES = [
    ("erase_iterator_of_another_vector", """
        a, b = proxy.FloatVector([1, 2, 3]), proxy.FloatVector([4, 5])
        row = refusal(a.erase, b.begin()) + [list(a), list(b)]
     """, ["ValueError", _ITERATOR("FloatVector_erase", 2, "belongs to another vector"),
           [1, 2, 3], [4, 5]]),
    ("erase_range_ending_in_another_vector", """
        a, b = proxy.FloatVector([1, 2, 3]), proxy.FloatVector([4, 5])
        row = refusal(a.erase, a.begin(), b.end()) + [list(a)]
     """, ["ValueError", _ITERATOR("FloatVector_erase", 3, "belongs to another vector"),
           [1, 2, 3]]),
    ("erase_range_backwards", """
        a = proxy.ByteVector([1, 2, 3])
        row = refusal(a.erase, a.end(), a.begin()) + [list(a)]
     """, ["ValueError", "in method 'ByteVector_erase', argument 3: the range ends before it "
           "starts", [1, 2, 3]]),
    ("erase_at_the_end", """
        a = proxy.FloatVector([1, 2, 3])
        row = refusal(a.erase, a.end()) + [list(a)]
     """, ["ValueError", _ITERATOR("FloatVector_erase", 2, "is at 3 of a vector of 3, not at "
                                   "an element"), [1, 2, 3]]),
    ("insert_at_iterator_of_another_vector", """
        a, b = proxy.FloatVector([1, 2, 3]), proxy.FloatVector([4, 5])
        row = refusal(a.insert, b.end(), 7.0) + [list(a), list(b)]
     """, ["ValueError", _ITERATOR("FloatVector_insert", 2, "belongs to another vector"),
           [1, 2, 3], [4, 5]]),
    ("insert_n_at_iterator_of_another_vector", """
        a, b = proxy.ByteVector([1, 2, 3]), proxy.ByteVector([4, 5])
        row = refusal(a.insert, b.begin(), 3, 7) + [list(a), list(b)]
     """, ["ValueError", _ITERATOR("ByteVector_insert", 2, "belongs to another vector"),
           [1, 2, 3], [4, 5]]),
    ("insert_past_the_end_after_shrinking", """
        a = proxy.FloatVector([1, 2, 3])
        it = a.end()
        a.pop_back()
        row = refusal(a.insert, it, 9.0) + [list(a)]
     """, ["ValueError", _ITERATOR("FloatVector_insert", 2, "is at 3 of a vector of 2, past its "
                                   "end"), [1, 2]]),
    ("erase_iterator_of_a_deleted_vector", """
        a, b = w.new_VoidPtrVector(2, None), w.new_VoidPtrVector(2, None)
        it = w.VoidPtrVector_begin(b)
        w.delete_VoidPtrVector(b)
        row = refusal(w.VoidPtrVector_erase, a, it) + [w.VoidPtrVector_size(a)]
     """, ["ValueError", "in method 'VoidPtrVector_erase', argument 2: the iterator's vector was "
           "destroyed", 2]),
    ("vector_beyond_max_size", "row = refusal(proxy.FloatVector, 2 ** 62)",
     ["MemoryError", _TOO_MANY("new_FloatVector")]),
    ("byte_vector_of_2_64_minus_1", "row = refusal(proxy.ByteVector, 2 ** 64 - 1)",
     ["MemoryError", _TOO_MANY("new_ByteVector")]),
    ("vector_beyond_memory", """
        import resource
        # A bound on this child's address space, so that 4 TiB cannot be had on any machine.
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
        row = refusal(proxy.FloatVector, 2 ** 40, 1.0)
     """, ["MemoryError", "in method 'new_FloatVector': out of memory"]),
    ("reserve", "v = proxy.FloatVector([1]); row = refusal(v.reserve, 2 ** 62) + [list(v)]",
     ["MemoryError", _TOO_MANY("FloatVector_reserve"), [1.0]]),
    ("resize", "v = proxy.FloatVector([1]); row = refusal(v.resize, 2 ** 62) + [list(v)]",
     ["MemoryError", _TOO_MANY("FloatVector_resize"), [1.0]]),
    ("resize_with_value",
     "v = proxy.ByteVector([1]); row = refusal(v.resize, 2 ** 63, 5) + [list(v)]",
     ["MemoryError", _TOO_MANY("ByteVector_resize"), [1]]),
    ("assign", "v = proxy.FloatVector([1]); row = refusal(v.assign, 2 ** 62, 2.0) + [list(v)]",
     ["MemoryError", _TOO_MANY("FloatVector_assign"), [1.0]]),
    ("insert_n", """
        v = proxy.VoidPtrVector(1)
        row = refusal(v.insert, v.begin(), 2 ** 62, None) + [len(v)]
     """, ["MemoryError", _TOO_MANY("VoidPtrVector_insert"), 1]),
    ("iterator_after_delete", """
        v = w.new_FloatVector([1.0] * 1000)
        it, begun = w.FloatVector_iterator(v), w.FloatVector_begin(v)
        w.delete_FloatVector(v)
        others = [w.new_FloatVector([9.0] * 1000) for _ in range(10)]  # reuse the freed block
        row = [refusal(w.SwigPyIterator_value, it), refusal(w.SwigPyIterator_next, it),
               refusal(w.SwigPyIterator_incr, begun), refusal(w.SwigPyIterator_previous, begun),
               refusal(w.SwigPyIterator_equal, it, begun),
               refusal(w.SwigPyIterator_distance, it, begun)]
     """, [["ValueError", "the iterator's vector was destroyed"]] * 6),
    ("iterator_after_growth", """
        v = proxy.FloatVector([1, 2, 3, 4])
        it, back, loop = v.begin(), v.rbegin(), iter(v)
        next(loop)
        v.reserve(1 << 16)  # moves the storage
        others = [proxy.FloatVector([9.0] * 4) for _ in range(10)]
        v.push_back(5)
        row = [it.value(), (it + 4).value(), back.value(), list(loop)]
     """, [1.0, 5.0, 5.0, [2.0, 3.0, 4.0, 5.0]]),
    ("steps_past_either_end", """
        v = proxy.FloatVector([1, 2])
        row = [refusal(v.end().value), refusal(v.begin().advance, 3), refusal(v.begin().decr),
               refusal(v.begin().advance, -1), refusal(v.rend().value),
               refusal(proxy.FloatVector().begin().value),
               # Operators answer a refused step as SWIG's operators answer any refusal.
               refusal(lambda: v.begin() - 1)]
     """, [["StopIteration", ""]] * 6
        + [["TypeError", "unsupported operand type(s) for -: 'SwigPyIterator' and 'int'"]]),
    ("distance_between_vectors", """
        a, b = proxy.FloatVector([1, 2]), proxy.FloatVector([3])
        row = [refusal(a.end().distance, b.begin()), a.begin().equal(b.begin()),
               refusal(a.begin().equal, a.rbegin()), a.begin() == b.begin(),
               refusal(lambda: a.end() - b.begin())]
     """, [["ValueError", "the iterators belong to different vectors"], False,
           ["ValueError", "bad iterator type"], False,
           ["TypeError", "unsupported operand type(s) for -: 'SwigPyIterator' and "
                         "'SwigPyIterator'"]]),
    # The id's bytes come as a copy: they outlive the id and set another one.
    ("id_bytes_outlive_the_id", """
        uid = w.unique_id_from_byte_vector(w.new_ByteVector([7, 8, 9]))
        data = w.kvclUniqueId_internal_get(uid)
        w.delete_kvclUniqueId(uid)
        others = [w.new_kvclUniqueId() for _ in range(10)]
        other = w.new_kvclUniqueId()
        w.kvclUniqueId_internal_set(other, data)
        row = [type(data).__name__, len(data), list(data[:4]),
               list(w.kvclUniqueId_internal_get(other)[:4]),
               refusal(w.kvclUniqueId_internal_get, uid)]
     """, ["bytes", 1024, [7, 8, 9, 0], [7, 8, 9, 0],
           ["ValueError", "invalid null reference in method 'kvclUniqueId_internal_get', "
                          "argument 1 of type 'kvclUniqueId *'"]]),
]


@pytest.mark.parametrize("body, want", [row[1:] for row in _CRASHES],
                         ids=[row[0] for row in _CRASHES])
def test_calls_that_crashed_raise(tmp_path, body, want):
    got, _ = _run_child(tmp_path, "import kvcl_python_wrapper as proxy\n"
                        + textwrap.dedent(body) + "\nprint(json.dumps(row))\n")
    assert got == want


# What the checks above leave as it was: iterating, erase and insert with the vector's own
# iterators, iterator arithmetic, list(), len() and indexing, each against a Python list.
@pytest.mark.parametrize("kind, values", [
    ("FloatVector", [1.5, -2.0, 3.0, 4.0, 5.5]), ("ByteVector", [0, 255, 7, 8, 9]),
])
def test_vectors_and_their_iterators_in_normal_use(w, kind, values):
    import kvcl_python_wrapper as proxy

    v, model = getattr(proxy, kind)(values), list(values)
    assert list(v) == model and len(v) == 5 and v[1] == model[1] and v[-1] == model[-1]
    assert [x for x in v] == model and list(reversed(list(v))) == model[::-1]
    back, seen = v.rbegin(), []
    while back != v.rend():
        seen.append(back.next())
    assert seen == model[::-1]
    it = v.begin()
    assert [it.next(), it.next(), it.previous()] == model[:2] + [model[1]]
    assert (v.begin() + 3).value() == model[3] and v.end() - v.begin() == 5
    assert (v.end() - 2).value() == model[3] and v.begin().distance(v.end()) == 5
    assert v.begin() + 5 == v.end() and v.begin() != v.end()

    # erase at the front, in the middle and at the last element; a range; the result is the
    # position after what was removed.
    after = v.erase(v.begin())
    del model[0]
    assert after.value() == model[0] and list(v) == model
    after = v.erase(v.begin() + 1, v.begin() + 3)
    del model[1:3]
    assert after.value() == model[1] and list(v) == model
    assert v.erase(v.end() - 1) == v.end()
    model.pop()
    assert list(v) == model
    assert v.erase(v.begin(), v.begin()) == v.begin() and list(v) == model

    # insert at the front, at the end, n copies in the middle.
    assert v.insert(v.begin(), values[2]).value() == values[2]
    model.insert(0, values[2])
    assert v.insert(v.end(), values[3]).value() == values[3]
    model.append(values[3])
    v.insert(v.begin() + 1, 3, values[4])
    model[1:1] = [values[4]] * 3
    assert list(v) == model and len(v) == len(model)
    v.erase(v.begin(), v.end())
    assert list(v) == [] and v.begin() == v.end()


def test_id_bytes_are_set_from_buffers(w):
    import kvcl_python_wrapper as proxy

    uid = w.new_kvclUniqueId()
    rows = {}
    for name, data in [("bytes", b"\x01\x02\x03"), ("bytearray", bytearray([4] * 1024)),
                       ("memoryview", memoryview(b"\x05\x06")),
                       ("numpy", np.array([7, 8], np.uint8)), ("empty", b"")]:
        w.kvclUniqueId_internal_set(uid, data)
        got = w.kvclUniqueId_internal_get(uid)
        rows[name] = [len(got), list(got[:3]), sum(got[3:])]
    assert rows == {"bytes": [1024, [1, 2, 3], 0], "bytearray": [1024, [4, 4, 4], 4 * 1021],
                    "memoryview": [1024, [5, 6, 0], 0], "numpy": [1024, [7, 8, 0], 0],
                    "empty": [1024, [0, 0, 0], 0]}
    # The proxy's attribute goes through the same calls.
    held = proxy.kvclUniqueId()
    held.internal = b"\x09"
    assert held.internal[:2] == b"\x09\x00"
    assert refusal(w.kvclUniqueId_internal_set, uid, b"\x00" * 1025) == [
        "ValueError", "in method 'kvclUniqueId_internal_set', argument 2 holds 1025 bytes, an id "
                      "at most 1024"]
    assert refusal(w.kvclUniqueId_internal_set, uid, 7) == [
        "TypeError", "in method 'kvclUniqueId_internal_set', argument 2 of type 'uint8_t [1024]'"]
    w.delete_kvclUniqueId(uid)
