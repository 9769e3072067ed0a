"""A Python program that uses libvdlsdk_bmc from several threads during the
first start, run as `python_host.py <case>`, each case in a process of its own
(ctest gives each a time limit; a child the case forks has one of its own).

  connect_at_once   8 threads, each connecting as soon as it is started,
                    while the kit activation is held until all of them are on
                    their way into the library: each gets 0.
  call_backs        the kit activation calls the library back: through
                    ctypes.CDLL and ctypes.PyDLL on its own thread, and from a
                    thread it starts and waits for. Each call back gets -1
                    with a line; the connect that started it all gets 0.
  profiled_host     the thread that makes the first connect has a profile
                    function of its own: it sees the activation's calls and is
                    still that thread's afterwards.
  exit_while_waiting
                    the program ends while 3 daemon threads wait in the
                    library for a kit activation that never ends (run as a
                    program of its own, with a time limit): it exits.
  fork_in_activation
                    a child forked while another thread is inside the kit
                    activation: its connect is refused with a line at once
                    instead of waiting for a thread that is not there.

The library writes its log lines to standard output; each case catches them
in a file of its own and shows them when it fails.
"""
import ctypes
import os
import select
import signal
import sys
import tempfile
import threading

from vdl_bmc import control
import vdl_common.vdlk

LIBRARY = os.environ["VDLBMC_LIBRARY"]
THREADS = 8
# Far beyond what a child that does not hang needs, even on a loaded host.
CHILD_TIME_LIMIT_MS = 60000

CONNECT_ARGS = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]


def load(kind):
    """The library through ctypes.PyDLL (the interpreter's lock held during
    each call) or ctypes.CDLL (let go of)."""
    lib = kind(LIBRARY)
    lib.vdlbmc_connect.argtypes = CONNECT_ARGS
    lib.vdlbmc_read_numeric_sensor_value.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_char_p,
        ctypes.c_int]
    lib.vdlbmc_disconnect.argtypes = [ctypes.c_void_p]
    lib.vdlbmc_disconnect.restype = None
    return lib


locked = load(ctypes.PyDLL)
unlocked = load(ctypes.CDLL)
activate_kits = vdl_common.vdlk.use_kits


def hold_activation(hold):
    """Makes the package's kit activation run `hold` before its own work."""
    def use_kits():
        hold()
        return activate_kits()
    vdl_common.vdlk.use_kits = use_kits


def connect(lib):
    """(result, handle) of a connect to card 0 over "sim"."""
    handle = ctypes.c_void_p(1)
    return lib.vdlbmc_connect(b"sim", 0, None, ctypes.byref(handle)), handle


class Output:
    """Standard output, caught in a file while the case runs."""

    def __enter__(self):
        sys.stdout.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(1)
        os.dup2(self.file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()

    def lines(self, text):
        return [line for line in self.text.splitlines() if text in line]


def connect_at_once():
    arrived = threading.Condition()
    count = [0]
    results = [None] * THREADS

    # The activation ends only once every thread is on its way into the
    # library, so all the others find it running.
    def hold():
        with arrived:
            arrived.wait_for(lambda: count[0] == THREADS)

    hold_activation(hold)

    def worker(i):
        with arrived:
            count[0] += 1
            arrived.notify_all()
        result, handle = connect(locked)
        value = ctypes.c_double()
        read = locked.vdlbmc_read_numeric_sensor_value(handle, b"FPGA Temp", ctypes.byref(value),
                                                       None, 0) if result == 0 else None
        results[i] = (result, read, value.value)
        if result == 0:
            locked.vdlbmc_disconnect(handle)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if results != [(0, 0, 45.0)] * THREADS:
        return "results (connect, read, value) %r" % (results,)
    if control.use_kits_count() != 1:
        return "kits activated %d times" % control.use_kits_count()
    return None


def call_backs():
    results = []

    def package_thread():
        results.append(connect(locked)[0])

    def hold():
        results.append(connect(unlocked)[0])
        results.append(connect(locked)[0])
        thread = threading.Thread(target=package_thread)
        thread.start()
        thread.join()

    hold_activation(hold)
    result, handle = connect(locked)
    if result != 0:
        return "connect gave %d" % result
    locked.vdlbmc_disconnect(handle)
    if results != [-1, -1, -1]:
        return "call backs gave %r" % (results,)
    return None


def profiled_host():
    seen = []

    def host_profile(frame, event, argument):
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(host_profile)
    result, handle = connect(locked)
    kept = sys.getprofile()
    sys.setprofile(None)
    if result != 0:
        return "connect gave %d" % result
    locked.vdlbmc_disconnect(handle)
    if kept is not host_profile:
        return "the thread's profile function is now %r" % (kept,)
    if "use_kits" not in seen:
        return "the host's profile function did not see the activation"
    return None


def exit_while_waiting():
    """The program itself is `python_host.py _waiting_at_exit`."""
    import subprocess
    try:
        ended = subprocess.run([sys.executable, __file__, "_waiting_at_exit"],
                               timeout=CHILD_TIME_LIMIT_MS / 1000, capture_output=True)
    except subprocess.TimeoutExpired:
        return "the program did not end: its exit waits for the threads waiting in the library"
    if ended.returncode != 0:
        return "the program ended with %d: %s" % (ended.returncode, ended.stderr.decode())
    return None


def waiting_at_exit():
    # The interpreter's lock changes hands only where a thread lets go of it:
    # each waiter below keeps it from its count until it waits in the library.
    sys.setswitchinterval(1000)
    inside = threading.Event()
    hold_activation(lambda: inside.set() or threading.Event().wait())
    threading.Thread(target=connect, args=(locked,), daemon=True).start()
    inside.wait()
    arrived = threading.Condition()
    count = [0]

    def waiter():
        with arrived:
            count[0] += 1
            arrived.notify_all()
        connect(locked)

    for _ in range(3):
        threading.Thread(target=waiter, daemon=True).start()
    with arrived:
        arrived.wait_for(lambda: count[0] == 3)
    return None


def wait_for_child(pid):
    """Its exit status; None when it did not end within the limit (killed)."""
    ended = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(ended, select.POLLIN)
        if not poller.poll(CHILD_TIME_LIMIT_MS):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
    finally:
        os.close(ended)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def fork_in_activation():
    inside = threading.Event()
    release = threading.Event()

    def hold():
        inside.set()
        release.wait()

    hold_activation(hold)
    first = []
    thread = threading.Thread(target=lambda: first.append(connect(locked)))
    thread.start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        result, handle = connect(locked)
        os._exit(0 if result == -1 and not handle.value else 1)
    status = wait_for_child(pid)
    release.set()
    thread.join()
    result, handle = first[0]
    if result == 0:
        locked.vdlbmc_disconnect(handle)
    if status is None:
        return "the child did not end: it waited for the activation"
    if status != 0:
        return "the child's connect was not refused (exit %d)" % status
    if result != 0:
        return "the parent's connect gave %d" % result
    return None


# Each case: its body, and the lines it must log (a text and how many lines
# hold it).
CASES = {
    "connect_at_once": (connect_at_once, [("refused", 0)]),
    "call_backs": (call_backs, [
        ("A call from inside the kit activation cannot wait for it to end: refused", 2),
        ("The kit activation runs on another thread", 1),
        ("refused", 3),
    ]),
    "profiled_host": (profiled_host, [("refused", 0)]),
    "exit_while_waiting": (exit_while_waiting, []),
    "_waiting_at_exit": (waiting_at_exit, []),
    "fork_in_activation": (fork_in_activation, [
        ("The kit activation began in process %d, which this process was forked from: refused"
         % os.getpid(), 1),
        ("refused", 1),
    ]),
}


def main():
    body, expected = CASES[sys.argv[1]]
    with Output() as output:
        failure = body()
    for text, count in expected:
        found = len(output.lines(text))
        if failure is None and found != count:
            failure = "%d lines hold %r, not %d" % (found, text, count)
    if failure is not None:
        sys.stderr.write("%s: %s\nlog:\n%s" % (sys.argv[1], failure, output.text))
        return 1
    print("%s ok" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
