#!/usr/bin/python3
"""Start-up figures of programs that show one main window, taken from outside on the
current X display (no window manager): the time from exec to the main window mapped,
and the resident memory some time after that.

usage: startup_probe.py RUNS SETTLE_SECONDS TITLE NAME=PROGRAM [NAME=PROGRAM ...]
(a PROGRAM may carry arguments after blanks: "floor-tokens=bare_window --tokens")

The programs are started in turn, RUNS rounds, each in a fresh working folder under
the current directory. For each start one line goes to standard output:
    NAME ROUND MAP_SECONDS RSS_KIB HWM_KIB GUI_CPU_MS ALL_CPU_MS MAP_RSS_KIB
RSS is read from /proc SETTLE_SECONDS after the map, HWM is the peak until then,
MAP_RSS when the map was seen. The
CPU times are those spent until the map was seen: by the main (GUI) thread, and by all
threads together. Unlike the wall time they hardly depend on how busy the machine is.
"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X, display


def title_of(d, window):
    wm_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    try:
        prop = window.get_full_property(wm_name, utf8)
        if prop:
            return prop.value.decode("utf-8")
        return window.get_wm_name() or ""
    except Exception:
        return ""


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def cpu_ms(pid):
    """CPU time of the main thread and of all threads of the process, in ms."""
    def run_ns(path):
        with open(path) as f:
            return int(f.read().split()[0])
    main = run_ns("/proc/%d/task/%d/schedstat" % (pid, pid))
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            total += run_ns("/proc/%d/task/%s/schedstat" % (pid, task))
        except OSError:
            pass
    return main / 1e6, total / 1e6


def await_map(d, title, deadline):
    """The monotonic time at which a top-level window with the title was mapped."""
    while True:
        while d.pending_events():
            event = d.next_event()
            if event.type == X.MapNotify and title_of(d, event.window) == title:
                return time.monotonic()
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        select.select([d.fileno()], [], [], left)


def one_start(d, program, title, settle, folder):
    started = time.monotonic()
    process = subprocess.Popen(program.split(), cwd=folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    mapped = await_map(d, title, started + 60)
    try:
        if mapped is None:
            raise RuntimeError("%s showed no window \"%s\" within 60 s" % (program, title))
        gui_cpu, all_cpu = cpu_ms(process.pid)
        map_rss, _ = memory_kib(process.pid)
        time.sleep(settle)
        if process.poll() is not None:
            raise RuntimeError("%s ended early with status %d" % (program, process.returncode))
        rss, hwm = memory_kib(process.pid)
        return mapped - started, rss, hwm, gui_cpu, all_cpu, map_rss
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        # The window's unmap and destruction, so that they do not mix with the next start.
        d.sync()
        while d.pending_events():
            d.next_event()


def main():
    runs, settle, title = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    programs = [arg.split("=", 1) for arg in sys.argv[4:]]
    d = display.Display()
    d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    for run in range(1, runs + 1):
        for name, program in programs:
            folder = tempfile.mkdtemp(prefix="start-%s-" % name, dir=os.getcwd())
            figures = one_start(d, program, title, settle, folder)
            print("%s %d %.4f %d %d %.1f %.1f %d" % ((name, run) + figures), flush=True)
            time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
