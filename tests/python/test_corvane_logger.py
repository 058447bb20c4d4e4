"""The API call logger corvane_logger.so over a stub runtime: the records of a table of calls in
JSON and TraceMe form, the command language, data capture and a runtime lacking a function."""
import json
import pathlib
import re
import time

import pytest

from logger_harness import (calls_per_thread, console_masks, logger_dir, read_trace,
                            run_preloaded, start_preloaded)

ALL = 2**64 - 1

# The calls of the golden table, made by one child in this order; `out` collects the addresses
# of the child's own variables that the records show.
GOLDEN_CALLS = """
out = {}
u32, u64, vp = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_void_p
api.crvDeviceSynchronize(3)
api.crvInitialize()
buf = u64(0x7f000)
out["buf"] = addr(buf)
api.crvDeviceMalloc(0, u64(4096), u64(0), 0, ctypes.byref(buf))
api.crvDeviceGetCount(None)
api.crvConfigurationSet(None, b"on")
api.crvMemCopyAsyncMultiple(vp(0x4b0), None, None, None, 1, u64(0))
blocking, blocked = (u64 * 2)(3, 4), (u64 * 1)(7)
api.crvNodeDependencySet(vp(0x10), blocking, blocked, 2, 1)
class Geometry(ctypes.Structure):
    _fields_ = [("sizes", u64 * 25), ("dims", u32), ("padding", u32)]
geometry = Geometry()
geometry.sizes[0], geometry.sizes[1], geometry.dims = 4, 8, 2
api.crvTensorSetGeometryExt(vp(0x20), ctypes.byref(geometry), 0)
value_range = (ctypes.c_double * 2)(-1.5, 2.25)
api.crvTensorSetQuantizationData(vp(0x20), 0, value_range, u64(16))
api.kvclAllReduce(vp(0x100), vp(0x200), u64(64), 7, 0, vp(0x3a0), vp(0x4b0))
api.kvclGetErrorString(3)
class Launch(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("address", u64), ("type", u32), ("padding", u32),
                ("sizes", u64 * 25), ("id", u64)]
tensors = (Launch * 2)()
tensors[0].name, tensors[0].address, tensors[0].sizes[0], tensors[0].sizes[1] = b"in0", 0x7f000, 2, 3
tensors[0].id = 3
tensors[1].name, tensors[1].address, tensors[1].type = None, 0x1000, 1
api.crvLaunchExt(vp(0x4b0), tensors, 2, u64(0x80), vp(0x30), 0)
api.kvclCommUserRank(vp(0x3a0), None)
api.kvclGroupStart()
params = (ctypes.c_uint8 * 3)(1, 0, 255)
out["params"] = addr(params)
layouts = (ctypes.c_char_p * 2)(None, None)
api.crvNodeCreate(vp(0x10), None, None, 2, 0, params, 3, b"add_f32", None, layouts, None)
runtime = ctypes.CDLL(os.path.join(os.path.dirname(os.environ["LD_PRELOAD"]), "libCorvane.so"))
ctypes.c_int.in_dll(runtime, "stub_runtime_status").value = 5
out["failed"] = api.crvStreamSynchronize(vp(0x4b0))
print(json.dumps(out))
"""

SIZES_25 = "[4, 8" + ", 0" * 23 + "]"
LAUNCH_SIZES = "[2, 3" + ", 0" * 23 + "]"
ZERO_SIZES = "[0" + ", 0" * 24 + "]"

# (name, JSON begin args, JSON end args, TraceMe text); {buf} and {BUF} stand for the address
# of the child's variable in lower- and upper-case hexadecimal.
GOLDEN = [
    ("crvDeviceSynchronize", '"deviceId":3', '"status":0',
     "crvDeviceSynchronize#deviceId=3,result={status=0}#"),
    ("crvInitialize", "", '"status":0', "crvInitialize,result={status=0}#"),
    ("crvDeviceMalloc",
     '"deviceId":0,"size":"0x1000","reqAddr":"0x0","flags":0,"buffer":"0x{buf}"',
     '"status":0,"buffer":"0x7f000"',
     'crvDeviceMalloc#deviceId=0,size=1000h,reqAddr=0h,flags=0,buffer="0X{BUF}"h,'
     "result={status=0,buffer=7F000h}#"),
    ("crvDeviceGetCount", '"pCount":"0x0"', '"status":0,"pCount":"nullptr"',
     'crvDeviceGetCount#pCount="0"h,result={status=0,pCount=nullptr}#'),
    ("crvConfigurationSet", '"configurationName":"nullptr","configurationValue":"on"',
     '"status":0', "crvConfigurationSet#configurationName=nullptr,configurationValue=on,"
     "result={status=0}#"),
    ("crvMemCopyAsyncMultiple",
     '"streamHandle":"0x4b0","src":[],"size":[],"dst":[],"direction":1,"numCopies":0',
     '"status":0', 'crvMemCopyAsyncMultiple#streamHandle="0X4B0"h,src=[],size=[],dst=[],'
     "direction=1,numCopies=0,result={status=0}#"),
    ("crvNodeDependencySet",
     '"graphHandle":"0x10","pBlockingNodesIdList":[3, 4],"pBlockedNodesIdList":[7],'
     '"numberblocking":2,"numberblocked":1', '"status":0',
     'crvNodeDependencySet#graphHandle="0X10"h,pBlockingNodesIdList=[3, 4],'
     "pBlockedNodesIdList=[7],numberblocking=2,numberblocked=1,result={status=0}#"),
    ("crvTensorSetGeometryExt",
     '"tensor":"0x20","geometry":{"sizes":' + SIZES_25 + ',"dims":2},"geometryType":0',
     '"status":0', 'crvTensorSetGeometryExt#tensor="0X20"h,geometry={sizes=' + SIZES_25 +
     ",dims=2},geometryType=0,result={status=0}#"),
    ("crvTensorSetQuantizationData",
     '"tensor":"0x20","prop":0,"propValue":{"min":-1.5,"max":2.25},"propSize":"0x10"',
     '"status":0', 'crvTensorSetQuantizationData#tensor="0X20"h,prop=0,'
     "propValue={min=-1.5,max=2.25},propSize=10h,result={status=0}#"),
    ("kvclAllReduce",
     '"sendbuff":"0x100","recvbuff":"0x200","count":64,"datatype":7,"op":0,"comm":"0x3a0",'
     '"stream_handle":"0x4b0"', '"status":0',
     'kvclAllReduce#sendbuff=0X100h,recvbuff=0X200h,count=64,datatype=7,op=0,comm=0X3A0h,'
     'stream_handle="0X4B0"h,result={status=0}#'),
    ("kvclGetErrorString", '"result":3', '"status":0,"error_string":"nullptr"',
     "kvclGetErrorString#result=3,result={status=0,error_string=nullptr}#"),
    ("crvLaunchExt",
     '"streamHandle":"0x4b0","launchTensorsInfo":["in0","0x7f000",0,' + LAUNCH_SIZES +
     ',3, "nullptr","0x1000",1,' + ZERO_SIZES + ',0],"numberTensors":2,"pWorkspace":"0x80",'
     '"pRecipeHandle":"0x30","flags":0', '"status":0',
     'crvLaunchExt#streamHandle="0X4B0"h,launchTensorsInfo=[in0,7F000h,0,' + LAUNCH_SIZES +
     ",3, nullptr,1000h,1," + ZERO_SIZES + ',0],numberTensors=2,pWorkspace=80h,'
     'pRecipeHandle="0X30"h,flags=0,result={status=0}#'),
    ("kvclCommUserRank", '"comm":"0x3a0","rank":"0x0"', '"status":0,"rank":"nullptr"',
     'kvclCommUserRank#comm=0X3A0h,rank="0"h,result={status=0,rank=nullptr}#'),
    ("kvclGroupStart", "", '"status":0', "kvclGroupStart,result={status=0}#"),
    ("crvNodeCreate",
     '"graphHandle":"0x10","pInputsTensorList":[],"pOutputsTensorList":[],"numberInputs":2,'
     '"numberOutputs":0,"pUserParams":"0x{params}","paramsSize":"0x3","pGuid":"add_f32",'
     '"pName":"nullptr","inputLayouts":["nullptr", "nullptr"],"outputLayouts":[]', '"status":0',
     'crvNodeCreate#graphHandle="0X10"h,pInputsTensorList=[],pOutputsTensorList=[],'
     "numberInputs=2,numberOutputs=0,pUserParams=0X{PARAMS}h,paramsSize=3h,pGuid=add_f32,"
     "pName=nullptr,inputLayouts=[nullptr, nullptr],outputLayouts=[],result={status=0}#"),
    ("crvStreamSynchronize", '"streamHandle":"0x4b0"', '"status":5',
     'crvStreamSynchronize#streamHandle="0X4B0"h,result={status=5}#'),
]


# The "func" of each begin record: the stored signature texts.
SIGNATURES = {
    "crvDeviceSynchronize": "crvStatus crvDeviceSynchronize(crvDeviceId)",
    "crvInitialize": "crvStatus crvInitialize()",
    "crvDeviceMalloc": "crvStatus crvDeviceMalloc(crvDeviceId, uint64_t, uint64_t, uint32_t, "
                       "uint64_t*)",
    "crvDeviceGetCount": "crvStatus crvDeviceGetCount(uint32_t*)",
    "crvConfigurationSet": "crvStatus crvConfigurationSet(const char*, const char*)",
    "crvMemCopyAsyncMultiple": "crvStatus crvMemCopyAsyncMultiple(crvStreamHandle, const "
                               "uint64_t*, const uint64_t*, const uint64_t*, crvDmaDir, size_t)",
    "crvNodeDependencySet": "crvStatus crvNodeDependencySet(crvGraphHandle, const crvNodeId*, "
                            "const crvNodeId*, uint32_t, uint32_t)",
    "crvTensorSetGeometryExt": "crvStatus crvTensorSetGeometryExt(crvTensor, const "
                               "crvTensorGeometryExt*, crvGeometryType)",
    "crvTensorSetQuantizationData": "crvStatus crvTensorSetQuantizationData(crvTensor, "
                                    "crvQuantizationProperty, void*, uint64_t)",
    "kvclAllReduce": "kvclResult_t kvclAllReduce(const void*, void*, size_t, kvclDataType_t, "
                     "kvclRedOp_t, void*, crvStreamHandle)",
    "kvclGetErrorString": "const char* kvclGetErrorString(kvclResult_t)",
    "crvLaunchExt": "crvStatus crvLaunchExt(crvStreamHandle, const crvLaunchTensorInfoExt*, "
                    "uint32_t, uint64_t, crvRecipeHandle, uint32_t)",
    "kvclCommUserRank": "kvclResult_t kvclCommUserRank(void*, int*)",
    "kvclGroupStart": "kvclResult_t kvclGroupStart()",
    "crvNodeCreate": "crvStatus crvNodeCreate(crvGraphHandle, internalTensor* const*, "
                     "internalTensor* const*, uint32_t, uint32_t, const void*, unsigned int, "
                     "const char*, const char*, const char**, const char**)",
    "crvStreamSynchronize": "crvStatus crvStreamSynchronize(crvStreamHandle)",
}


def _fill(text, out):
    for key in ("buf", "params"):
        text = text.replace("{%s}" % key, f"{out[key]:x}").replace("{%s}" % key.upper(),
                                                                   f"{out[key]:X}")
    return text


def _node_object_record(out):
    return ('"name":"object", "ph":"i", "args":{"at":"0x%x", "type":"unsigned char", "size":3, '
            '"value":"{0x1,0x0,0xff}"}' % out["params"])


def test_golden_records_in_json_form(tmp_path):
    lib = logger_dir(tmp_path)
    child = run_preloaded(GOLDEN_CALLS, lib, tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    assert out["failed"] == 5  # the failing status is returned unchanged
    records = read_trace(tmp_path / ".local.corvane_log.json")
    payloads = [payload for _, _, payload, _ in records]
    expected = []
    for name, begin, end, _ in GOLDEN:
        if name == "crvNodeCreate":
            expected.append(_node_object_record(out))
        expected.append(' "ph":"B", "name":"%s", "func":"%s", "args":{ %s}'
                        % (name, SIGNATURES[name], _fill(begin, out)))
        expected.append(' "ph":"E", "name":"%s", "args":{%s}' % (name, _fill(end, out)))
    assert payloads == expected
    # Begin and end records pair up, and an end record is never older than its begin record.
    (calls,) = calls_per_thread(records).values()
    assert [name for name, _ in calls] == [name for name, *_ in GOLDEN]


def test_golden_records_in_traceme_form(tmp_path):
    lib = logger_dir(tmp_path)
    activities = tmp_path / "activities.txt"
    child = run_preloaded(GOLDEN_CALLS, lib, tmp_path, env={
        "KVR_CORVANE_LOGGER_COMMANDS": "enable_tf_profiler", "CORVANE_LOGGER_TF_VERSION": "fake",
        "FAKE_TRACEME_FILE": str(activities)})
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    lines = activities.read_text().splitlines()
    texts = [line.split(" ", 2)[2] for line in lines]
    assert texts == [_fill(traceme, out) for _, _, _, traceme in GOLDEN]
    # Begin times come from the hooks' clock, one tick per record begun.
    starts = [int(line.split(" ", 2)[1]) for line in lines]
    assert starts == sorted(starts) and len(set(starts)) == len(starts)
    # No begin or end record reaches the trace file; the node's object record still does.
    payloads = [payload for _, _, payload, _ in read_trace(tmp_path / ".local.corvane_log.json")]
    assert payloads == [_node_object_record(out)]


def test_traceme_mode_refused_without_the_plugin_version(tmp_path):
    lib = logger_dir(tmp_path)
    child = run_preloaded("api.crvDeviceSynchronize(0)", lib, tmp_path,
                          env={"KVR_CORVANE_LOGGER_COMMANDS": "enable_tf_profiler"})
    assert child.returncode == 0, child.stderr[-3000:]
    assert "enable_tf_profiler needs CORVANE_LOGGER_TF_VERSION" in child.stderr
    names = [r["ph"] + r["name"] for *_, r in read_trace(tmp_path / ".local.corvane_log.json")]
    assert names == ["BcrvDeviceSynchronize", "EcrvDeviceSynchronize"]


@pytest.mark.parametrize("runtime, missing", [("missing_crv", "crvTensorSetHostPtr"),
                                              ("missing_kvcl", "kvclAllReduce")])
def test_runtime_lacking_a_function_ends_the_process(tmp_path, runtime, missing):
    lib = logger_dir(tmp_path, runtime)
    child = run_preloaded("api.crvInitialize()\nprint('went on')", lib, tmp_path)
    assert child.returncode == -6, (child.returncode, child.stderr[-3000:])
    assert "went on" not in child.stdout
    line = [l for l in child.stderr.splitlines() if "CHECK_NULL error (" in l]
    assert len(line) == 1, child.stderr[-3000:]
    assert " corvane_logger ERROR. pid=" in line[0]
    source = "kvcl_impl" if runtime == "missing_kvcl" else "crv_training_impl"
    assert re.search(r"at corvane_logger/%s:\d+ CHECK_NULL error \(.*%s.*\) $" % (source, missing),
                     line[0]), line[0]


# (start-up list, code the child runs, expected masks reported in order, expected console
# texts, files expected with their contents: None = must not exist, "" = must exist empty).
COMMAND_CASES = [
    ("", "", [ALL], ["Unknown command ."], {".local.corvane_log.json": None}),
    ("category_mask=*", "", [ALL, ALL], ["Done command: category_mask *"], {}),
    ("category_mask=0x10010", "", [ALL, 0x10010], [], {}),
    ("category_mask=65537", "", [ALL, 65537], [], {}),
    ("category_mask=foo", "", [ALL, 0],
     ['Category mask for logger set to zero  ("foo" requested)'], {}),
    ("category_mask", "", [ALL, 0], ['Category mask for logger set to zero  ("" requested)'], {}),
    ("category_mask=", "", [ALL, 0], ['Category mask for logger set to zero  ("" requested)'], {}),
    ("restart::no_eager_flush:", "", [ALL],
     ["Done command: restart ", "Unknown command .", "Done command: no_eager_flush "],
     {".local.corvane_log.json": "[\n]\n", ".local.corvane_log.data": ""}),
    ("Restart", "", [ALL], ["Unknown command Restart."], {".local.corvane_log.json": None}),
    ("restart:restart", "", [ALL], [],
     {".local.corvane_log.json": "[\n]\n", ".local.corvane_log.data": ""}),
    ("file_name=a=b:restart", "", [ALL],
     ["Output log file name set to a=b.json", "Output data file name set to a=b.data"],
     {"a=b.json": "[\n]\n", "a=b.data": ""}),
    ("file_name=x:use_pid_suffix:restart", "", [ALL], [],
     {"x.json": None, ".local.corvane_log.{pid}.json": "[\n]\n"}),
    ("use_pid_suffix:file_name=x:restart", "", [ALL], [],
     {"x.json": "[\n]\n", ".local.corvane_log.{pid}.json": None}),
    ("stop_data_capture:start_vtensor_capture", "", [ALL, ALL & ~0x30000, ALL & ~0x20000], [], {}),
    ("category_mask=1:start_data_capture:stop_ctensor_capture", "", [ALL, 1, 0x30001, 0x10001],
     [], {}),
    ("capture_launch_data=g1:capture_launch_data", "", [ALL],
     ["Capturing launch data for graph 'g1'", "Capturing launch data for graph ''"], {}),
    # Deferred: the first call finds mask 0x30000, keeps it, and records no API call.
    ("lazy_open:start_data_capture", "api.crvDeviceSynchronize(0)", [ALL, 0, 0x30000], [],
     {".local.corvane_log.json": "[\n]\n"}),
    # lazy_open only defers: a zero mask comes back as API calls only at the first call's
    # restart; that call was judged by the mask before it, so only the second is recorded.
    ("lazy_open", "api.crvDeviceSynchronize(0)\napi.crvDeviceSynchronize(1)", [ALL, 0, 1],
     ["initialize"],
     {".local.corvane_log.json": "[\n{B}{E}"}),
    # A start-up disable or zero mask stays in force past the first calls' initialization.
    ("disable", "api.crvDeviceSynchronize(0)\napi.crvDeviceSynchronize(1)", [ALL, 0, 0],
     ["initialize"], {".local.corvane_log.json": None, ".local.corvane_log.data": None}),
    ("category_mask=0", "api.crvDeviceSynchronize(0)\napi.crvDeviceSynchronize(1)", [ALL, 0],
     ["initialize"], {".local.corvane_log.json": "[\n]\n", ".local.corvane_log.data": ""}),
    ("category_mask=0:restart", "api.crvDeviceSynchronize(0)\napi.crvDeviceSynchronize(1)",
     [ALL, 0, 1], ["initialize"], {".local.corvane_log.json": "[\n{B}{B}{E}{E}"}),
    ("use_null_backend", "", [ALL, ALL & ~0x30005], [], {}),
    # Files that cannot be opened: an error line, the calls go on.
    ("file_name=missing_dir/x:restart", "assert api.crvDeviceSynchronize(0) == 0", [ALL],
     ["Output log file name set to missing_dir/x.json",
      "cannot open the trace file missing_dir/x.json: No such file or directory; nothing is "
      "recorded"], {"missing_dir": None}),
    ("eager_flush:disable_tf_profiler:enable", "", [ALL], ["Done command: enable "],
     {".local.corvane_log.json": "[\n]\n"}),
]


@pytest.mark.parametrize("commands, code, masks, texts, files", COMMAND_CASES,
                         ids=[case[0] or "empty" for case in COMMAND_CASES])
def test_start_up_commands(tmp_path, commands, code, masks, texts, files):
    lib = logger_dir(tmp_path)
    child = run_preloaded(code + "\nprint(os.getpid())", lib, tmp_path,
                          env={"KVR_CORVANE_LOGGER_COMMANDS": commands})
    assert child.returncode == 0, child.stderr[-3000:]
    pid = child.stdout.split()[-1]
    assert console_masks(child.stderr) == masks, child.stderr[-3000:]
    messages = [line.split(" ", 7)[-1] for line in child.stderr.splitlines()
                if " corvane_logger " in line]
    for text in texts:
        assert text in messages, (text, messages)
    for name, content in files.items():
        path = tmp_path / name.replace("{pid}", pid)
        if content is None:
            assert not path.exists(), name
            continue
        text = path.read_text()
        if "{B}" in content:  # recorded calls: a begin and an end line each
            assert text.startswith("[\n") and text.endswith("}\n]\n"), text
            assert text.count('"ph":"B"') == content.count("{B}"), text
            assert text.count('"ph":"E"') == content.count("{E}"), text
        else:
            assert text == content, (name, text)


def test_a_trace_file_that_cannot_be_opened_keeps_the_previous_one(tmp_path):
    lib = logger_dir(tmp_path)
    child = run_preloaded("""
        api.crvDeviceSynchronize(0)
        command("file_name=first")
        command("restart")
        api.crvDeviceSynchronize(1)
        command("file_name=missing_dir/x")
        command("restart")
        api.crvDeviceSynchronize(2)
    """, lib, tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    errors = [line.split(" ", 7)[-1] for line in child.stderr.splitlines()
              if " corvane_logger ERROR. " in line]
    assert errors == ["cannot open the trace file missing_dir/x.json: No such file or directory; "
                      "the trace goes on in first.json"], child.stderr[-3000:]
    assert not (tmp_path / "missing_dir").exists()
    begins = [r for *_, r in read_trace(tmp_path / "first.json") if r["ph"] == "B"]
    assert [(r["name"], list(r["args"].values())) for r in begins] == \
        [("crvDeviceSynchronize", [1]), ("crvDeviceSynchronize", [2])]
    # The default trace of the first call was closed as valid JSON when first.json took over.
    first = read_trace(tmp_path / ".local.corvane_log.json")
    assert [r["name"] for *_, r in first if r["ph"] == "B"] == ["crvDeviceSynchronize"]


def test_every_command_runs_in_table_order(tmp_path):
    names = ["stop_data_capture", "start_data_capture", "stop_vtensor_capture",
             "start_vtensor_capture", "stop_ctensor_capture", "start_ctensor_capture",
             "category_mask", "capture_launch_data", "eager_flush", "no_eager_flush",
             "use_pid_suffix", "file_name", "restart", "enable", "enable_tf_profiler",
             "disable_tf_profiler", "disable", "lazy_open", "use_null_backend"]
    lib = logger_dir(tmp_path)
    child = run_preloaded("", lib, tmp_path, env={"KVR_CORVANE_LOGGER_COMMANDS": ":".join(names),
                                                  "CORVANE_LOGGER_TF_VERSION": "fake"})
    assert child.returncode == 0, child.stderr[-3000:]
    done = re.findall(r"Done command: (\w+) ", child.stderr)
    assert done == names


# Copies on a stub runtime that moves no data: the child fills each host destination itself,
# as the device would, before it synchronizes; `events` names what it did, in order.
DATA_CAPTURE = """
u64, vp = ctypes.c_uint64, ctypes.c_void_p
S, T = vp(0x51), vp(0x52)          # two streams
E = vp(0xe1)                       # an event
source = (ctypes.c_uint8 * 16)(*range(16))
buffers = [(ctypes.c_uint8 * 8)() for _ in range(4)]
events = []
def d2h(stream, i):
    api.crvMemCopyAsync(stream, u64(0xd000 + i), u64(8), u64(addr(buffers[i])), 1)
def fill(i, value):
    ctypes.memset(buffers[i], value, 8)
    events.append([i, value, addr(buffers[i])])
api.crvMemCopyAsync(S, u64(addr(source)), u64(16), u64(0xd100), 0)   # host to device
d2h(S, 0); api.crvEventRecord(E, S); fill(0, 0x11); api.crvEventSynchronize(E)
d2h(S, 1); api.crvEventRecord(E, S); fill(1, 0x22); api.crvEventSynchronize(E)
fill(1, 0x99)  # a later change of a dumped buffer is not what was captured
d2h(T, 2); d2h(S, 3); fill(2, 0x33); fill(3, 0x44)
api.crvStreamSynchronize(T)
api.crvStreamSynchronize(S)
api.crvMemCopyAsync(S, u64(0xd000), u64(8), u64(addr(buffers[0])), 2)  # device to device
print(json.dumps({"source": addr(source), "events": events}))
"""


def _objects(records):
    """Per "object" record: its arguments and the call whose begin and end records enclose it
    (None outside any call)."""
    found, open_call = [], None
    for _, _, _, record in records:
        if record.get("ph") == "B":
            open_call = record["name"]
        elif record.get("ph") == "E":
            open_call = None
        elif record.get("name") == "object":
            found.append((record["args"], open_call))
    return found


def test_copies_are_captured_when_their_data_is_complete(tmp_path):
    lib = logger_dir(tmp_path)
    child = run_preloaded(DATA_CAPTURE, lib, tmp_path,
                          env={"KVR_CORVANE_LOGGER_COMMANDS": "start_vtensor_capture"})
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    records = read_trace(tmp_path / ".local.corvane_log.json")
    data = (tmp_path / ".local.corvane_log.data").read_bytes()
    # The trace and its data file hold the tensors sent to the device: this user's alone.
    assert {name: oct((tmp_path / name).stat().st_mode & 0o777)
            for name in (".local.corvane_log.json", ".local.corvane_log.data")} == \
        {".local.corvane_log.json": "0o600", ".local.corvane_log.data": "0o600"}
    objects = _objects(records)
    # The host-to-device source is dumped before the copy's begin record.
    (h2d, enclosing), *d2h = objects
    assert enclosing is None and h2d["at"] == "0x%x" % out["source"]
    assert data[h2d["data_offset"]:h2d["data_offset"] + 16] == bytes(range(16))
    assert (h2d["byte_size"], h2d["is_mapped"], h2d["type"]) == (16, 1, "uint8_t*")
    # Device-to-host copies: at the first event synchronization buffer 0; at the second (the
    # same event recorded again) buffer 1 with the bytes it had then; at the streams'
    # synchronizations buffers 2 and 3, each on its own stream.
    want = [("crvEventSynchronize", 0, 0x11), ("crvEventSynchronize", 1, 0x22),
            ("crvStreamSynchronize", 2, 0x33), ("crvStreamSynchronize", 3, 0x44)]
    addresses = {i: a for i, _, a in out["events"]}
    assert [(call, a["at"]) for a, call in d2h] == [(c, "0x%x" % addresses[i]) for c, i, _ in want]
    for (args, _), (_, _, value) in zip(d2h, want):
        assert args["byte_size"] == 8 and args["is_mapped"] == 1
        assert data[args["data_offset"]:args["data_offset"] + 8] == bytes([value] * 8)
    assert len(data) == 16 + 4 * 8


@pytest.mark.parametrize("commands, dumped", [
    ("", 0),                                             # the default mask has the data bits
    ("stop_vtensor_capture", None),                      # nothing queued, nothing dumped
    ("category_mask=0x10000", 0),                        # a numeric mask: data, no call records
    ("start_data_capture:start_vtensor_capture", 0),
])
def test_device_to_host_capture_follows_the_variable_data_category(tmp_path, commands, dumped):
    code = """
    buffer = (ctypes.c_uint8 * 4)(7, 7, 7, 7)
    api.crvMemCopyAsync(ctypes.c_void_p(0x51), ctypes.c_uint64(0xd000), ctypes.c_uint64(4),
                        ctypes.c_uint64(addr(buffer)), 1)
    api.crvStreamSynchronize(ctypes.c_void_p(0x51))
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path, env={"KVR_CORVANE_LOGGER_COMMANDS": commands})
    assert child.returncode == 0, child.stderr[-3000:]
    records = read_trace(tmp_path / ".local.corvane_log.json")
    objects = _objects(records)
    data = (tmp_path / ".local.corvane_log.data").read_bytes()
    if dumped is None:
        assert objects == [] and data == b""
    else:
        assert [a["byte_size"] for a, _ in objects] == [4] and data == bytes([7] * 4)
    calls = [r["name"] for *_, r in records if r.get("ph") == "B"]
    assert calls == ([] if commands == "category_mask=0x10000"
                     else ["crvMemCopyAsync", "crvStreamSynchronize"])


@pytest.mark.parametrize("between, dumped", [
    ("restart", False), ("start_vtensor_capture", False), ("stop_ctensor_capture", False),
    ("start_data_capture", True), ("category_mask=*", True), ("no_eager_flush", True)])
def test_commands_that_drop_queued_copies(tmp_path, between, dumped):
    code = """
    buffer = (ctypes.c_uint8 * 4)(1, 2, 3, 4)
    api.crvDeviceSynchronize(0)
    api.crvMemCopyAsync(ctypes.c_void_p(0x51), ctypes.c_uint64(0xd000), ctypes.c_uint64(4),
                        ctypes.c_uint64(addr(buffer)), 1)
    command(sys.argv[1])
    command("start_vtensor_capture" if sys.argv[1] == "stop_ctensor_capture" else "eager_flush")
    api.crvStreamSynchronize(ctypes.c_void_p(0x51))
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path, args=[between])
    assert child.returncode == 0, child.stderr[-3000:]
    objects = _objects(read_trace(tmp_path / ".local.corvane_log.json"))
    data = (tmp_path / ".local.corvane_log.data").read_bytes()
    assert (objects != [], data) == ((True, bytes([1, 2, 3, 4])) if dumped else (False, b""))


def test_constant_data_is_captured_before_the_call(tmp_path):
    code = """
    constant = (ctypes.c_uint8 * 3)(9, 8, 7)
    api.crvTensorSetHostPtr(ctypes.c_void_p(0x20), constant, ctypes.c_uint64(3), 4, True)
    api.crvTensorSetHostPtr(ctypes.c_void_p(0x21), None, ctypes.c_uint64(3), 4, True)
    print(addr(constant))
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    records = read_trace(tmp_path / ".local.corvane_log.json")
    # Not mapped, outside (before) the call's records; a null buffer is not read.
    assert _objects(records) == [
        ({"type": "uint8_t*", "at": "0x%x" % int(child.stdout.split()[-1]), "data_offset": 0,
          "byte_size": 3, "is_mapped": 0}, None),
        ({"type": "uint8_t*", "at": "0", "data_offset": 3, "byte_size": 0, "is_mapped": 0}, None)]
    assert records[0][3]["name"] == "object" and records[1][3]["ph"] == "B"
    assert (tmp_path / ".local.corvane_log.data").read_bytes() == bytes([9, 8, 7])


# Launch capture over the stand-in runtime: device buffers of 4096, 256 and 1024 bytes (float32 x
# 1024, float32 x 64, uint8 x 1024) and one of a type without a width (captured as 0 bytes),
# launched `rounds` times as a recipe whose name
# contains the graph id. The type-0 stream created first is destroyed before the captures.
LAUNCH_CAPTURE = """
sys.path.insert(0, sys.argv[2])
from kvu_counters import device_counters
u32, u64, vp = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_void_p
runtime = os.path.join(os.path.dirname(os.environ["LD_PRELOAD"]), "libCorvane.so")
def ok(status):
    assert status == 0, status
dev = u32()
ok(api.crvDeviceAcquire(ctypes.byref(dev), None))
info = (ctypes.c_uint8 * 128)()
ok(api.crvDeviceGetInfo(dev, info))
device_type = int.from_bytes(bytes(info[52:56]), "little")
first, stream = vp(), vp()
ok(api.crvStreamCreate(ctypes.byref(first), dev, 0, 0))
ok(api.crvStreamDestroy(first))
ok(api.crvStreamCreate(ctypes.byref(stream), dev, 0, 0))
command("capture_launch_data=cap")
graph = vp()
ok(api.crvGraphCreate(ctypes.byref(graph), device_type))
class Geometry(ctypes.Structure):
    _fields_ = [("sizes", u64 * 25), ("dims", u32), ("padding", u32)]
layout = [(b"a", 1024, 4), (b"b", 64, 4), (b"c", 1024, 32), (b"d", 16, 3)]  # 3: no width
for name, elements, data_type in layout:
    tensor, geometry = vp(), Geometry()
    geometry.sizes[0], geometry.dims = elements, 1
    ok(api.crvTensorHandleCreate(ctypes.byref(tensor), graph, 0, name))
    ok(api.crvTensorSetGeometryExt(tensor, ctypes.byref(geometry), 0))
    # The runtime refuses the unknown type; the logger files it all the same.
    status = api.crvTensorSetDeviceDataType(tensor, data_type)
    assert status == 0 or name == b"d", status
recipe = vp()
ok(api.crvGraphCompile(ctypes.byref(recipe), graph, b"the_cap_graph", None))
class Launch(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("address", u64), ("type", u32), ("padding", u32),
                ("sizes", u64 * 25), ("id", u64)]
records = (Launch * 4)()
contents = []
for i, (name, _, _) in enumerate(layout):
    size = [4096, 256, 1024, 64][i]
    address = u64()
    ok(api.crvDeviceMalloc(dev, u64(size), u64(0), 0, ctypes.byref(address)))
    pattern = bytes((i * 37 + k) % 251 for k in range(size))
    host = ctypes.create_string_buffer(pattern, size)
    ok(api.crvHostMap(dev, u64(size), host))
    ok(api.crvMemCopyAsync(stream, u64(ctypes.addressof(host)), u64(size), address, 0))
    ok(api.crvStreamSynchronize(stream))
    ok(api.crvHostUnmap(dev, host))
    records[i].name, records[i].address = name, address.value
    contents.append(pattern.hex() if i < 3 else "")
mappings = device_counters(runtime).live_host_mappings
for _ in range(int(sys.argv[1])):
    # The runtime refuses these records' shapes; the capture comes before the launch.
    if sys.argv[3] == "crvLaunchExt":
        api.crvLaunchExt(stream, records, 4, u64(0), recipe, 0)
    else:
        api.crvLaunchWithExternalEventsExt(stream, records, 4, u64(0), recipe, None, 0, 0)
print(json.dumps({"contents": contents, "addresses": [r.address for r in records],
                  "mappings": [mappings, device_counters(runtime).live_host_mappings]}))
"""


# Every launch road captures, each launch once: the plain launch, and the launch with external
# events answered by the logger's emulation (through the plain one) or by the runtime.
@pytest.mark.parametrize("launch, env", [
    ("crvLaunchExt", {}),
    ("crvLaunchWithExternalEventsExt", {}),
    ("crvLaunchWithExternalEventsExt", {"TF_NO_EMULATE_SIGNALING_FROM_ENCAP_OP": "1"}),
], ids=["plain", "external_emulated", "external_runtime"])
def test_launch_capture_stores_every_launch_tensor(tmp_path, launch, env):
    from conftest import build_dir
    lib = build_dir() / "lib"
    rounds = 20
    child = run_preloaded(LAUNCH_CAPTURE, lib, tmp_path, env=env,
                          args=[rounds, pathlib.Path(__file__).resolve().parent, launch])
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    records = read_trace(tmp_path / ".local.corvane_log.json")
    data = (tmp_path / ".local.corvane_log.data").read_bytes()
    begins = [r for *_, r in records if r.get("name") == "restore_launch_tensors"
              and r["ph"] == "B"]
    ends = [r for *_, r in records if r.get("name") == "restore_launch_tensors" and r["ph"] == "E"]
    assert len(begins) == len(ends) == rounds
    assert begins[0]["func"] == ("void restore_launch_tensors(const string&, const uint64_t*, "
                                 "uint32_t)")
    assert begins[0]["args"] == {"recipe_name": "the_cap_graph", "patches": out["addresses"],
                                 "numberOfTensors": 4}
    for end in ends:
        offsets, sizes = end["args"]["offsets"], end["args"]["sizes"]
        assert end["args"]["status"] == 0 and sizes == [4096, 256, 1024, 0]
        assert offsets == [offsets[0], offsets[0] + 4096, offsets[0] + 4352, offsets[0] + 5376]
        for offset, size, want in zip(offsets, sizes, out["contents"]):
            assert data[offset:offset + size].hex() == want
    # Every capture unmaps its staging buffer, and restores the mask it set to 0.
    before, after = out["mappings"]
    assert after == before
    masks = console_masks(child.stderr)
    assert masks[-2 * rounds:] == [0, ALL] * rounds


EMULATION = """
vp = ctypes.c_void_p
runtime = ctypes.CDLL(os.path.join(os.path.dirname(os.environ["LD_PRELOAD"]), "libCorvane.so"))
status = ctypes.c_int.in_dll(runtime, "stub_runtime_status")
events = (vp * 3)(0xe1, 0xe2, 0xe3)
results = [api.crvLaunchWithExternalEventsExt(vp(0x51), None, 0, ctypes.c_uint64(0), vp(0x30),
                                              events, 3, 0)]
flag = ctypes.c_bool(True)
api.crvTensorSetExternal(vp(0x20), True)
api.crvTensorSetExternal(vp(0x20), True)
api.crvTensorGetExternal(vp(0x20), ctypes.byref(flag)); results.append(flag.value)
api.crvTensorDestroy(vp(0x20))
api.crvTensorGetExternal(vp(0x20), ctypes.byref(flag)); results.append(flag.value)
api.crvTensorSetExternal(vp(0x21), True)
api.crvTensorSetExternal(vp(0x21), False)
api.crvTensorGetExternal(vp(0x21), ctypes.byref(flag)); results.append(flag.value)
status.value = 5
results.append(api.crvLaunchWithExternalEventsExt(vp(0x51), None, 0, ctypes.c_uint64(0),
                                                  vp(0x30), events, 3, 0))
print(json.dumps(results))
"""


@pytest.mark.parametrize("emulated", [True, False])
def test_partial_event_emulation(tmp_path, emulated):
    lib = logger_dir(tmp_path)
    env = {} if emulated else {"TF_NO_EMULATE_SIGNALING_FROM_ENCAP_OP": ""}
    child = run_preloaded(EMULATION, lib, tmp_path, env=env)
    assert child.returncode == 0, child.stderr[-3000:]
    results = json.loads(child.stdout.splitlines()[-1])
    records = read_trace(tmp_path / ".local.corvane_log.json")
    (calls,) = calls_per_thread(records).values()
    if emulated:
        # A plain launch, then one record per event, all within the outer call (whose begin
        # record follows theirs, stamped with its begin time); a destroyed tensor is no longer
        # external; a failing launch records no event.
        assert results == [0, True, False, False, 5]
        launch = [("crvLaunchExt", 0), ("crvEventRecord", 0), ("crvEventRecord", 0),
                  ("crvEventRecord", 0), ("crvLaunchWithExternalEventsExt", 0)]
        assert calls[:5] == launch
        assert calls[-2:] == [("crvLaunchExt", 5), ("crvLaunchWithExternalEventsExt", 5)]
        begins = [ts for _, ts, _, r in records if r.get("ph") == "B"]
        assert begins[4] <= begins[0]
    else:
        # Forwarded: the stub answers (and leaves the flag as the caller set it).
        assert results == [0, True, True, True, 5]
        assert calls[0] == ("crvLaunchWithExternalEventsExt", 0)
        assert "crvLaunchExt" not in [name for name, _ in calls]


def test_null_backend_keeps_calls_from_the_runtime(tmp_path):
    from conftest import build_dir
    code = """
    sys.path.insert(0, sys.argv[1])
    from kvu_counters import device_counters
    runtime = os.path.join(os.path.dirname(os.environ["LD_PRELOAD"]), "libCorvane.so")
    vp = ctypes.c_void_p
    api.crvInitialize()  # the initialization's restart applies the null backend's mask
    command("category_mask=*")
    size = ctypes.c_uint64(7)
    record = (ctypes.c_uint8 * 232)()
    results = [api.crvLaunchExt(vp(0x51), record, 1, ctypes.c_uint64(0), vp(0x30), 0),
               api.crvWorkspaceGetSize(ctypes.byref(size), vp(0x30)), size.value,
               api.crvHostMap(0, ctypes.c_uint64(64), vp(0x1000)),
               api.crvDeviceSynchronize(12345)]
    results.append(device_counters(runtime).launches)
    print(json.dumps(results))
    """
    trace = tmp_path / "runtime_calls.txt"
    child = run_preloaded(code, build_dir() / "lib", tmp_path,
                          args=[pathlib.Path(__file__).resolve().parent],
                          env={"KVR_CORVANE_LOGGER_COMMANDS": "use_null_backend",
                               "KVUSIM_TRACE": str(trace)})
    assert child.returncode == 0, child.stderr[-3000:]
    launch, workspace, size, host_map, synchronize, launches = json.loads(
        child.stdout.splitlines()[-1])
    assert (launch, workspace, size, host_map, launches) == (0, 0, 1, 0, 0)
    assert synchronize != 0  # always forwarded: the stand-in refuses the unknown device
    reached = [line.split()[2] for line in trace.read_text().splitlines()]
    assert "crvDeviceSynchronize" in reached
    assert not {"crvLaunchExt", "crvWorkspaceGetSize", "crvHostMap"} & set(reached)
    names = [r["name"] for *_, r in read_trace(tmp_path / ".local.corvane_log.json")
             if r.get("ph") == "E"]
    assert names == ["crvLaunchExt", "crvWorkspaceGetSize", "crvHostMap", "crvDeviceSynchronize"]


def test_device_helpers_follow_the_acquired_device(tmp_path):
    # A failing acquire leaves the remembered device as it was; a release forgets it.
    code = """
    runtime = ctypes.CDLL(os.path.join(os.path.dirname(os.environ["LD_PRELOAD"]), "libCorvane.so"))
    status = ctypes.c_int.in_dll(runtime, "stub_runtime_status")
    stop = getattr(api, "_ZN14corvane_logger15stop_hw_profileEv")
    dev = ctypes.c_uint32(3)
    api.crvDeviceAcquireByDeviceType(ctypes.byref(dev), 4)
    status.value = 2
    dev.value = 7
    api.crvDeviceAcquireByDeviceType(ctypes.byref(dev), 4)
    status.value = 0
    stop()
    api.crvDeviceRelease(3)
    stop()
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    records = [r for *_, r in read_trace(tmp_path / ".local.corvane_log.json")
               if r.get("ph") == "B"]
    profiled = [(r["name"], r["args"].get("deviceId")) for r in records
                if r["name"] in ("crvDeviceSynchronize", "crvProfilerStop", "crvProfilerGetTrace")]
    assert profiled == [("crvDeviceSynchronize", 3), ("crvProfilerStop", 3),
                        ("crvProfilerGetTrace", 3)]


def test_communicator_ids_are_recorded_by_length_and_hash(tmp_path):
    from conftest import build_dir
    code = """
    class UniqueId(ctypes.Structure):
        _fields_ = [("internal", ctypes.c_uint8 * 1024), ("length", ctypes.c_uint64)]
    uid = UniqueId()
    assert api.kvclGetUniqueId(ctypes.byref(uid)) == 0
    print(json.dumps({"length": uid.length, "bytes": bytes(uid.internal[:uid.length]).hex()}))
    """
    child = run_preloaded(code, build_dir() / "lib", tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    import hashlib
    digest = hashlib.sha256(bytes.fromhex(out["bytes"])).hexdigest()[:8]
    (end,) = [r for *_, r in read_trace(tmp_path / ".local.corvane_log.json")
              if r.get("ph") == "E" and r["name"] == "kvclGetUniqueId"]
    assert end["args"] == {"status": 0, "unique_id": {"length": out["length"], "sha256": digest}}
    assert out["length"] >= 16
    text = (tmp_path / ".local.corvane_log.json").read_text()
    # No run of the id's bytes appears in the trace in any form.
    assert out["bytes"][:16] not in text.replace("0x", "")


def test_concurrent_calls_while_commands_switch_mask_and_mode(tmp_path):
    code = """
    import threading
    vp, u64 = ctypes.c_void_p, ctypes.c_uint64
    stop = threading.Event()
    def calls(n):
        buffer = (ctypes.c_uint8 * 8)()
        stream = vp(0x100 + n)
        while not stop.is_set():
            api.crvDeviceSynchronize(n)
            api.crvMemCopyAsync(stream, u64(0xd000), u64(8), u64(addr(buffer)), 1)
            api.crvEventRecord(vp(0xe0 + n % 2), stream)
            api.crvEventSynchronize(vp(0xe0 + n % 2))
            api.crvMemCopyAsync(stream, u64(addr(buffer)), u64(8), u64(0xd000), 0)
            api.crvStreamSynchronize(stream)
            api.kvclGroupStart()
    threads = [threading.Thread(target=calls, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for _ in range(50):
        for text in ("category_mask=*", "enable_tf_profiler", "category_mask=0x10001",
                     "disable_tf_profiler", "stop_vtensor_capture", "start_data_capture",
                     "no_eager_flush", "restart", "eager_flush"):
            command(text)
            if text == "enable_tf_profiler":
                # One activity at least, however the threads are scheduled on a busy machine.
                api.crvDeviceSynchronize(99)
    stop.set()
    for t in threads:
        t.join()
    command("disable_tf_profiler")
    command("restart")
    api.crvDeviceSynchronize(0)
    print("done")
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path, env={"CORVANE_LOGGER_TF_VERSION": "fake",
                                                    "FAKE_TRACEME_FILE": str(tmp_path / "a.txt")})
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.split()[-1] == "done"
    # After the last restart the trace holds exactly the last call, whole.
    records = read_trace(tmp_path / ".local.corvane_log.json")
    assert [r["ph"] + r["name"] for *_, r in records] == ["BcrvDeviceSynchronize",
                                                         "EcrvDeviceSynchronize"]
    # Every activity handed to the profiler hooks is one whole call text.
    for line in (tmp_path / "a.txt").read_text().splitlines():
        assert re.fullmatch(r"log \d+ (crv|kvcl)\w+[#,].*\}#", line), line


def test_traceme_hooks_are_loaded_at_the_first_record_and_stay(tmp_path):
    code = """
    def hooks_loaded():
        return "kavero_device.so.fake" in open("/proc/self/maps").read()
    seen = [hooks_loaded()]
    api.crvDeviceSynchronize(1)
    seen.append(hooks_loaded())
    command("disable_tf_profiler")
    api.crvDeviceSynchronize(2)
    seen.append(hooks_loaded())
    print(json.dumps(seen))
    """
    lib = logger_dir(tmp_path)
    child = run_preloaded(code, lib, tmp_path, env={
        "KVR_CORVANE_LOGGER_COMMANDS": "enable_tf_profiler", "CORVANE_LOGGER_TF_VERSION": "fake",
        "FAKE_TRACEME_FILE": str(tmp_path / "activities.txt")})
    assert child.returncode == 0, child.stderr[-3000:]
    assert json.loads(child.stdout.splitlines()[-1]) == [False, True, True]
    assert (tmp_path / "activities.txt").read_text().splitlines() == [
        "log 1001 crvDeviceSynchronize#deviceId=1,result={status=0}#"]
    # Back in the trace file, stamped in microseconds of the system clock.
    records = read_trace(tmp_path / ".local.corvane_log.json")
    assert [(r["ph"], r["args"]) for *_, r in records] == [("B", {"deviceId": 2}),
                                                          ("E", {"status": 0})]
    assert abs(records[0][1] / 1e6 - time.time()) < 600


@pytest.mark.parametrize("flush", ["no_eager_flush", "eager_flush"])
def test_a_forked_child_leaves_its_parents_trace_alone(tmp_path, flush):
    # multiprocessing's default start method on Linux forks: records the parent had buffered
    # must not be written a second time by the child, and the child's own calls are not the
    # parent's to record; the child that restarts the trace writes its own, pid-suffixed files.
    lib = logger_dir(tmp_path)
    child = run_preloaded(f"""
        command("{flush}")
        api.crvDeviceSynchronize(1)
        pid = os.fork()
        if pid == 0:
            api.crvDeviceSynchronize(7)
            command("restart")
            api.crvDeviceSynchronize(8)
            command("disable")  # closes the child's own trace; os._exit would not
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        api.crvDeviceSynchronize(2)
        print(json.dumps({{"child": pid, "status": status, "parent": os.getpid()}}))
    """, lib, tmp_path)
    assert child.returncode == 0, child.stderr[-3000:]
    got = json.loads(child.stdout.strip().splitlines()[-1])
    assert got["status"] == 0, got
    parent = read_trace(tmp_path / ".local.corvane_log.json")
    begins = [(r["name"], list(r["args"].values())) for *_, r in parent if r["ph"] == "B"]
    assert begins == [("crvDeviceSynchronize", [1]), ("crvDeviceSynchronize", [2])], begins
    assert {r["pid"] for *_, r in parent} == {got["parent"]}
    own = read_trace(tmp_path / f".local.corvane_log.{got['child']}.json")
    assert [(r["name"], list(r["args"].values())) for *_, r in own if r["ph"] == "B"] == \
        [("crvDeviceSynchronize", [8])]


# Each child waits for the others before its first call (which opens the files) and before it
# ends, so that all three hold their files at once; each records its own number and bytes.
SHARED_DIRECTORY_CHILD = """
import pathlib, time
me, root = int(sys.argv[1]), pathlib.Path(sys.argv[2])
def wait_for(names):
    deadline = time.monotonic() + 60
    while not all((root / n).exists() for n in names):
        if time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.01)
for text in sys.argv[3].split(":"):
    command(text)
(root / f"started_{me}").touch()
wait_for([f"started_{k}" for k in range(3)])
constant = (ctypes.c_uint8 * 5)(*([0x10 + me] * 5))
for _ in range(200):
    api.crvDeviceSynchronize(me)
    api.crvTensorSetHostPtr(ctypes.c_void_p(0x20), constant, ctypes.c_uint64(5), 4, True)
(root / f"recorded_{me}").touch()
wait_for([f"recorded_{k}" for k in range(3)])
print(os.getpid())
"""


@pytest.mark.parametrize("commands, base", [
    ("eager_flush", ".local.corvane_log"),
    ("no_eager_flush", ".local.corvane_log"),
    ("file_name=shared:no_eager_flush", "shared"),
])
def test_processes_sharing_a_directory_each_write_files_of_their_own(tmp_path, commands, base):
    # Three processes of one program in one working directory: no file may mix their bytes (each
    # would otherwise truncate it and write at its own offsets). One keeps the names, the
    # others, finding them held, record into their pid-suffixed names and say so.
    lib = logger_dir(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    children = [start_preloaded(SHARED_DIRECTORY_CHILD, lib, work, args=[k, tmp_path, commands])
                for k in range(3)]
    try:
        outputs = [child.communicate(timeout=120) for child in children]
    finally:
        for child in children:
            child.kill()
            child.wait()
    for child, (_, stderr) in zip(children, outputs):
        assert child.returncode == 0, stderr[-3000:]
    pids = [int(stdout.split()[-1]) for stdout, _ in outputs]
    # Every process's records, and nothing else, in the files of one name.
    traces = sorted(p.name for p in work.glob("*.json"))
    defaults = [k for k, pid in enumerate(pids) if f"{base}.{pid}.json" not in traces]
    assert len(defaults) == 1, traces
    bases = {k: base if k in defaults else f"{base}.{pid}" for k, pid in enumerate(pids)}
    assert traces == sorted(base + ".json" for base in bases.values())
    assert sorted(p.name for p in work.glob("*.data")) == \
        sorted(base + ".data" for base in bases.values())
    for k, pid in enumerate(pids):
        records = read_trace(work / (bases[k] + ".json"))
        assert {r["pid"] for *_, r in records} == {pid}
        begins = [(r["name"], r["args"]) for *_, r in records if r["ph"] == "B"]
        assert begins == [("crvDeviceSynchronize", {"deviceId": k}),
                          ("crvTensorSetHostPtr", begins[1][1])] * 200, begins[:4]
        objects = [args for args, _ in _objects(records)]
        assert len(objects) == 200
        data = (work / (bases[k] + ".data")).read_bytes()
        assert data == bytes([0x10 + k]) * 5 * 200
        assert [(a["data_offset"], a["byte_size"]) for a in objects] == \
            [(5 * i, 5) for i in range(200)]
        warned = [line for line in outputs[k][1].splitlines() if "another process" in line]
        if k in defaults:
            assert warned == [], warned
        else:
            assert len(warned) == 1 and f"{base}.{pid}.json" in warned[0], warned
