"""Child interpreters that start with NumPy and TensorFlow already imported.

Importing TensorFlow costs every child a few CPU-seconds, and most children do little more. A
server process per test process imports NumPy and TensorFlow once, with none of the plug-in's
switches set and no plug-in loaded, and forks a child for each script it is sent: the child takes
the script's environment, working directory, arguments and output files and runs the script as
`python -c` runs it (the name "__main__", argv[0] "-c", "" first on sys.path, an uncaught
exception's traceback and exit status 1, the interpreter's normal exit with its atexit handlers).
The plug-in is loaded by the script itself, after its environment is in place.

A script starts there only where a fresh interpreter would behave the same (`eligible`):
- its environment differs from the server's only in settings of the plug-in, the stand-in or
  TensorFlow that are not read while NumPy and TensorFlow are imported (TF_CPP_VMODULE is read
  then, for one, so a script that sets it gets a fresh interpreter);
- it imports TensorFlow before it changes its environment, imports a module of the plug-in or
  looks at sys.modules (an import-order script sees what it means to see);
- it does not look at its own process: memory, threads, parent, command line, standard input.
Everything else runs as before. Forked children share the server's hash seed; NumPy's and
Python's random generators are seeded afresh in each child; what the server imported is left out
of the children's garbage collections (gc.freeze), so the objects of those imports that only a
collection would free are not freed when a child exits.
"""
import io
import locale
import os
import pickle
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

# The plug-in's, the stand-in's and TensorFlow's own settings are the names a script's
# environment may set apart from the server's, except those that NumPy and TensorFlow read while
# they are imported (test_warm_interpreter.py checks this list against what they read).
_SETTINGS = ("TF_", "KVU", "KAVERO", "KVR_", "KVCL", "CORVANE", "VEXA_")
_READ_AT_IMPORT = {
    "TF_CLUSTER_COORDINATOR_WATCH_DOG_TIMEOUT", "TF_CPP_MAX_VLOG_LEVEL",
    "TF_CPP_MIN_VLOG_LEVEL", "TF_CPP_VMODULE", "TF_ENABLED_DEVICE_TYPES", "TF_ENABLE_COND_V2",
    "TF_ENABLE_CONTROL_FLOW_V2", "TF_ENABLE_ONEDNN_OPTS", "TF_ENABLE_TENSOR_ARRAY_V2",
    "TF_ENABLE_WHILE_V2", "TF_FORWARD_COMPATIBILITY_DELTA_DAYS", "TF_FUNCTION_JIT_COMPILE_DEFAULT",
    "TF_NP_CHECK_LINK", "TF_NP_DOC_FORM", "TF_NP_SIG_MISMATCH_IS_ERROR",
    "TF_RUN_EAGER_OP_AS_FUNCTION", "TF_USE_MODULAR_FILESYSTEM",
}
# Set by TensorFlow's import before anything reads it: a child is given the value it left.
SET_BY_IMPORT = {"TF2_BEHAVIOR"}
# Set by pytest for each test; nothing the server imports reads it.
_PER_TEST = {"PYTEST_CURRENT_TEST"}


def may_differ(name, is_switch):
    """Whether a script's environment may give `name` another value than the server's."""
    if name in _PER_TEST or name in SET_BY_IMPORT:
        return True
    return (is_switch(name) or name.startswith(_SETTINGS)) and name not in _READ_AT_IMPORT


_IMPORTS_TENSORFLOW = re.compile(r"^\s*(import tensorflow|from tensorflow[ .])", re.M)
# What a script may do only after TensorFlow is imported: change its environment, look at or load
# modules, import the plug-in's own.
_OURS = re.compile(r"kavero|kvcl|corvane|vexa|media_dataset")
_BEFORE_TENSORFLOW = re.compile(
    r"os\.environ|putenv|unsetenv|sys\.modules|importlib|__import__|" + _OURS.pattern)
# A plain "import json, importlib.util" line: imports the standard library, does nothing else.
_PLAIN_IMPORT = re.compile(r"^[ \t]*import [\w., \t]+$", re.M)
# What tells a forked child from a fresh process anywhere in a script.
_OWN_PROCESS = re.compile(
    r"/proc/self|getppid|ru_maxrss|resource\.getrusage|tracemalloc|threading\.(active_count|"
    r"enumerate)|sys\.orig_argv|sys\.stdin|faulthandler|PYTHONHASHSEED")

_SERVER = r'''
import os, pickle, struct, sys
# The control channel; the server's own standard streams go nowhere.
control_in, control_out = os.dup(0), os.dup(1)
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 1)
import numpy
import tensorflow
set_by_import = {name: os.environ[name] for name in SET_BY_IMPORT if name in os.environ}

def send(message):
    data = pickle.dumps(message)
    os.write(control_out, struct.pack("<Q", len(data)) + data)

def receive():
    head = b""
    while len(head) < 8:
        part = os.read(control_in, 8 - len(head))
        if not part:
            return None
        head += part
    size, = struct.unpack("<Q", head)
    data = b""
    while len(data) < size:
        data += os.read(control_in, size - len(data))
    return pickle.loads(data)

def run_child(request):
    out = os.open(request["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    err = os.open(request["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(null, 0)
    os.dup2(out, 1)
    os.dup2(err, 2)
    for fd in (out, err, null, control_in, control_out):
        os.close(fd)
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    os.environ.update(set_by_import)
    import random, types, numpy
    random.seed()
    numpy.random.seed()
    main = types.ModuleType("__main__")
    sys.modules["__main__"] = main
    path = request["path"]
    if path is None:  # python -c code
        source, name, sys.path[0] = request["code"], "<string>", ""
    else:  # python path
        with open(path, "rb") as f:
            source = f.read()
        name, sys.path[0], main.__file__ = path, os.path.dirname(os.path.realpath(path)), path
    sys.argv = [name if path else "-c", *request["args"]]
    try:
        exec(compile(source, name, "exec"), main.__dict__)
    except SystemExit:
        raise
    except BaseException:
        kind, value, trace = sys.exc_info()
        sys.excepthook(kind, value.with_traceback(trace.tb_next), trace.tb_next)
        sys.exit(1)
    sys.exit(0)

sys.stdout.flush()
sys.stderr.flush()
# What the imports made stays out of the children's garbage collections, their last one at exit
# above all (most of a child's exit otherwise): each child collects only what it made itself.
import gc
gc.collect()
gc.freeze()
threads = len(os.listdir("/proc/self/task"))
send({"ready": threads == 1, "threads": threads})
while True:
    request = receive()
    if request is None:
        break
    pid = os.fork()
    if pid == 0:
        run_child(request)  # ends in SystemExit, and the interpreter's own exit
    send({"pid": pid})
    _, status = os.waitpid(pid, 0)
    send({"status": os.waitstatus_to_exitcode(status)})
'''


class _Unavailable(Exception):
    pass


class WarmInterpreter:
    """One server process, started on first use; not shared between threads."""

    def __init__(self, env, is_switch):
        self.env = dict(env)
        self.is_switch = is_switch
        self.proc = None
        self.lock = threading.Lock()
        self.broken = None
        self.served = 0  # the scripts it ran

    def _start(self):
        server = f"SET_BY_IMPORT = {sorted(SET_BY_IMPORT)!r}\n" + _SERVER
        self.proc = subprocess.Popen([sys.executable, "-c", server], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=self.env, cwd=tempfile.gettempdir())
        hello = self._receive(600)
        if not hello.get("ready"):
            raise _Unavailable(f"the server runs {hello.get('threads')} threads: fork is unsafe")

    def _receive(self, timeout):
        fd = self.proc.stdout.fileno()
        data = b""
        while True:
            want = 8 if len(data) < 8 else 8 + struct.unpack("<Q", data[:8])[0]
            if len(data) == want and want > 8:
                return pickle.loads(data[8:])
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                raise subprocess.TimeoutExpired("warm interpreter", timeout)
            part = os.read(fd, want - len(data))
            if not part:
                raise _Unavailable(f"the server ended (status {self.proc.wait()})")
            data += part

    def _send(self, message):
        data = pickle.dumps(message)
        self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
        self.proc.stdin.flush()

    def run(self, code, args, env, cwd, timeout, path=None):
        """As subprocess.run([python, "-c", code, *args], capture_output=True, text=True,
        env=env, cwd=cwd, timeout=timeout), or with a `path` as [python, path, *args] (`code`
        being that file's text); None when the server cannot take it."""
        with self.lock:
            if self.broken:
                return None
            try:
                if self.proc is None:
                    self._start()
            except (_Unavailable, OSError, subprocess.TimeoutExpired) as e:
                self.broken = str(e)
                self.close()
                return None
            outputs = tempfile.mkdtemp(prefix="kvu-warm-child-")
            try:
                return self._run(code, args, env, cwd, timeout, outputs, path)
            except (_Unavailable, OSError) as e:
                # The child's result is lost with the server: the test fails, nothing reruns.
                self.broken = str(e)
                self.close()
                raise RuntimeError(f"the warm interpreter failed: {e}") from e
            finally:
                shutil.rmtree(outputs, ignore_errors=True)

    def _run(self, code, args, env, cwd, timeout, outputs, path):
        paths = {name: os.path.join(outputs, name) for name in ("stdout", "stderr")}
        path = None if path is None else str(path)
        self._send(dict(code=code, path=path, args=list(args), env=dict(env), cwd=str(cwd),
                        **paths))
        pid = self._receive(60)["pid"]
        expired = None
        try:
            status = self._receive(timeout)["status"]
        except subprocess.TimeoutExpired:
            os.kill(pid, signal.SIGKILL)
            status = self._receive(60)["status"]
            expired = timeout
        self.served += 1
        stdout, stderr = (_text(paths[name]) for name in ("stdout", "stderr"))
        cmd = [sys.executable, *(["-c", code] if path is None else [path]), *args]
        if expired is not None:
            raise subprocess.TimeoutExpired(cmd, expired, output=stdout, stderr=stderr)
        return subprocess.CompletedProcess(cmd, status, stdout, stderr)

    def eligible(self, code, env, cwd):
        if not os.path.isdir(cwd):
            return False  # subprocess.run raises in the caller: leave that to it
        if self.broken:
            return False
        for key in set(env) | set(self.env):
            if env.get(key) != self.env.get(key) and not may_differ(key, self.is_switch):
                return False
        first = _IMPORTS_TENSORFLOW.search(code)
        if first is None:
            return False
        # Plain imports of other modules than the plug-in's do nothing a fresh interpreter
        # would see; everything else before TensorFlow's import is checked.
        before = _PLAIN_IMPORT.sub(lambda m: m.group() if _OURS.search(m.group()) else "",
                                   code[:first.start()])
        if _BEFORE_TENSORFLOW.search(before):
            return False
        return _OWN_PROCESS.search(code) is None

    def close(self):
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None


def _text(path):
    """A child's output as subprocess.run(text=True) gives it."""
    with open(path, "rb") as f:
        data = f.read()
    return io.TextIOWrapper(io.BytesIO(data), encoding=locale.getpreferredencoding(False)).read()
