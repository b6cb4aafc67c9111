#!/usr/bin/env python3
"""Start-up and idle figures of the program, each beside a reference run in the same script.

  bench/start/run.py [--rounds N] [--seconds S] [--list-rounds N] [--backup-mib M]
                     [--only PART ...]

Parts (all by default):
  start    time from the start to the start URL in the log, with 20 and 200 servers,
           against a program that only prints that line; and the time from the start of
           `-mcp` to its answer to `initialize` (the program running), against the same
           program that only prints
  memory   resident and proportional memory (Rss, Pss; the job's guardian included) of the
           idle `-nogui` program with 20 and 200 servers, and of an idle `-mcp` bridge
  list     GET /api/instances with 20 and 200 servers at 4 and 64 connections (wrk),
           beside a file of the same size that the program serves itself (/bg/<name>),
           --list-rounds times each in turn, with the median p99 of each
  burst    the idle program's memory before, and 10 s after, a 1,000,000-line console
           flood (the flood child of bench/console, compiled here) and a backup of a world
           of --backup-mib MiB (default 1024)

Needs a built build/tarnhold (TH_BUILD_DIR for another folder), python3, a C and a C++
compiler for the reference programs and, for `list`, wrk. Only 127.0.0.1 is ever
contacted.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TH_BUILD_DIR", os.path.join(ROOT, "build"))
PROGRAM = os.path.join(BUILD, "tarnhold")
# What the program starts or opens from its own folder.
PARTS = ["tarnhold-guardian", "tarnhold-window.so"]
FLOOD_SOURCE = os.path.join(ROOT, "bench", "console", "console_flood.cpp")
START_LINE = "Tarnhold 已启动: "

ONLY_PRINTS_C = r"""
#include <signal.h>
#include <string.h>
#include <unistd.h>
/* The reference: a program that only prints the start line (and, with an argument,
   answers one line of input the way the bridge answers initialize), then waits. */
int main(int argc, char** argv) {
  if (argc > 1) {
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    (void)n;
    const char* answer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
    if (write(1, answer, strlen(answer)) < 0) return 1;
  } else {
    const char* line = "2026/01/01 00:00:00 Tarnhold 已启动: http://127.0.0.1:1/?token=0\n";
    if (write(2, line, strlen(line)) < 0) return 1;
  }
  pause();
  return 0;
}
"""


def log(text=""):
    print(text, flush=True)


class Data:
    """A data root with the program and `servers` servers, removed at the end."""

    def __init__(self, servers, mcp=False):
        self.dir = tempfile.mkdtemp(prefix="th-start-bench-")
        shutil.copy2(PROGRAM, os.path.join(self.dir, "tarnhold"))
        for part in PARTS:
            if os.path.exists(os.path.join(BUILD, part)):
                shutil.copy2(os.path.join(BUILD, part), os.path.join(self.dir, part))
        for i in range(1, servers + 1):
            self.add_server(f"bench-{i}", 30000 + i)
        if mcp:
            os.makedirs(os.path.join(self.dir, "data", "mcp"), exist_ok=True)
            with open(os.path.join(self.dir, "data", "mcp", "settings.json"), "w") as f:
                f.write('{"enabled": true}\n')
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "xdg")
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "xdg-data")

    def add_server(self, name, port, java=None):
        folder = os.path.join(self.dir, "servers", name)
        os.makedirs(folder, exist_ok=True)
        settings = {"name": name, "core": "paper", "mc": "1.20.1", "xmxMb": 2048,
                    "launchTarget": "jar:server.jar"}
        if java:
            settings["javaPath"] = java
        with open(os.path.join(folder, "instance.json"), "w") as f:
            json.dump(settings, f, indent=2)
        with open(os.path.join(folder, "server.properties"), "w") as f:
            f.write(f"#Minecraft server properties\nserver-port={port}\nmotd=bench {name}\n"
                    "max-players=20\nonline-mode=true\ndifficulty=easy\nview-distance=10\n")
        open(os.path.join(folder, "server.jar"), "w").close()
        return folder

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Running:
    """The program (or a reference) started in a data root, up to its start line."""

    def __init__(self, argv, data, want=START_LINE):
        self.started = time.perf_counter()
        self.proc = subprocess.Popen(argv, cwd=data.dir, env=data.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.line = ""
        while True:
            raw = self.proc.stderr.readline()
            if not raw:
                raise RuntimeError(f"{argv[0]} ended before its start line")
            text = raw.decode("utf-8", "replace")
            if want in text:
                self.line = text.strip()
                break
        self.seconds = time.perf_counter() - self.started
        match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", self.line)
        self.port, self.token = (int(match.group(1)), match.group(2)) if match else (0, "")

    def api(self, method, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"X-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def only_prints(workdir):
    source = os.path.join(workdir, "only_prints.c")
    binary = os.path.join(workdir, "only_prints")
    with open(source, "w") as f:
        f.write(ONLY_PRINTS_C)
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    return binary


def flood_child(workdir):
    binary = os.path.join(workdir, "console_flood")
    subprocess.run(["c++", "-O2", "-std=c++20", "-o", binary, FLOOD_SOURCE], check=True)
    return binary


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def guardians(pid):
    """The children of `pid` that are its job's guardian (the guardian program, or a forked
    copy of the program); servers and probes it runs are not counted."""
    out = []
    for c in children(pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{c}/exe")) in ("tarnhold-guardian", "tarnhold"):
                out.append(c)
        except OSError:
            pass
    return out


def rollup_kib(pid, fields, with_guardian=True):
    """The sums in KiB of smaps_rollup `fields` of `pid` and (by default) its guardian."""
    sums = [0] * len(fields)
    for p in [pid] + (guardians(pid) if with_guardian else []):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    name = line.split(":")[0]
                    if name in fields:
                        sums[fields.index(name)] += int(line.split()[1])
        except OSError:
            pass
    return sums


def memory_kib(pid, with_guardian=True):
    """Rss and Pss in KiB of `pid` and (by default) its guardian."""
    return tuple(rollup_kib(pid, ["Rss", "Pss"], with_guardian))


def rss_anon(pid):
    """Rss and its anonymous part (the heaps; the rest is code and files read in) in KiB."""
    return tuple(rollup_kib(pid, ["Rss", "Anonymous"]))


class PeakSampler:
    """The highest Rss of a process (with its heap at that moment) while it runs, read every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = rss_anon(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.02):
            now = rss_anon(self.pid)
            if now[0] > self.highest[0]:
                self.highest = now

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.highest


def rss_anon_text(kib):
    return f"Rss {mib(kib[0])} (heap {mib(kib[1])}, files {mib(kib[0] - kib[1])})"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def ms(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return f"median {statistics.median(values) * 1000:.1f} ms, min {values[0] * 1000:.1f}, p90 {p90 * 1000:.1f}"


def part_start(args, ref):
    log("== start to the start URL")
    ref_data = Data(0)
    times = []
    for _ in range(args.rounds):
        r = Running([ref], ref_data)
        times.append(r.seconds)
        r.proc.kill()
        r.proc.wait()
        r.proc.stderr.close()
    log(f"a program that only prints: {ms(times)}")
    ref_data.remove()
    for servers in (20, 200):
        data = Data(servers)
        times = []
        for _ in range(args.rounds):
            r = Running([os.path.join(data.dir, "tarnhold"), "-nogui", "-port", "0"], data)
            times.append(r.seconds)
            r.stop()
        log(f"tarnhold -nogui, {servers} servers: {ms(times)}")
        data.remove()

    log("== -mcp: start to the answer to initialize (the program running)")
    data = Data(20, mcp=True)
    program = Running([os.path.join(data.dir, "tarnhold"), "-nogui", "-port", "0"], data)
    runtime = os.path.join(data.dir, "data", "mcp", "runtime.json")
    for _ in range(200):
        if os.path.exists(runtime):
            break
        time.sleep(0.05)
    init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"
    for label, argv in (("a program that only answers", [ref, "answer"]),
                        ("tarnhold -mcp", [os.path.join(data.dir, "tarnhold"), "-mcp"])):
        times = []
        for _ in range(args.rounds):
            started = time.perf_counter()
            p = subprocess.Popen(argv, cwd=data.dir, env=data.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            p.stdin.write(init.encode())
            p.stdin.flush()
            answer = p.stdout.readline()
            times.append(time.perf_counter() - started)
            if b'"result"' not in answer:
                log(f"  unexpected answer: {answer[:200]!r}")
            p.kill()
            p.wait()
        log(f"{label}: {ms(times)}")
    program.stop()
    data.remove()


def part_memory(args, ref):
    log("== idle memory (Rss, Pss; the guardian included), 5 s after the start")
    for servers in (20, 200):
        data = Data(servers, mcp=True)
        r = Running([os.path.join(data.dir, "tarnhold"), "-nogui", "-port", "0"], data)
        time.sleep(5)
        rss, pss = memory_kib(r.proc.pid)
        log(f"tarnhold -nogui, {servers} servers: Rss {mib(rss)}, Pss {mib(pss)}")
        if servers == 20:
            bridge = subprocess.Popen([os.path.join(data.dir, "tarnhold"), "-mcp"], cwd=data.dir,
                                      env=data.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(3)
            rss, pss = memory_kib(bridge.pid)
            log(f"tarnhold -mcp (idle bridge): Rss {mib(rss)}, Pss {mib(pss)}")
            bridge.kill()
            bridge.wait()
        r.stop()
        data.remove()
    ref_data = Data(0)
    r = Running([ref], ref_data)
    rss, pss = memory_kib(r.proc.pid)
    log(f"a program that only prints: Rss {mib(rss)}, Pss {mib(pss)}")
    r.proc.kill()
    r.proc.wait()
    ref_data.remove()


def cpu_times():
    with open("/proc/stat") as f:
        return [int(v) for v in f.readline().split()[1:]]


def wrk(url, token, connections, seconds):
    """One wrk run: requests per second, p50 and p99 in ms (None when wrk did not say),
    the errors it counted, as a text, and the share of CPU time the machine's host took
    away meanwhile (steal: on a shared virtual machine, the noise that no reference
    removes)."""
    before = cpu_times()
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "--timeout", "2s",
                          "--latency", "-H", f"X-Token: {token}", url],
                         capture_output=True, text=True).stdout

    def at(pct):
        m = re.search(rf"^\s*{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)] if m else None

    rate = re.search(r"Requests/sec:\s*([\d.]+)", out)
    errors = re.search(r"Socket errors:.*", out)
    non2xx = re.search(r"Non-2xx.*", out)
    extra = "".join(f"; {m.group(0).strip()}" for m in (errors, non2xx) if m)
    spent = [b - a for a, b in zip(before, cpu_times())]
    steal = spent[7] / max(sum(spent), 1) if len(spent) > 7 else 0.0
    return {"rate": float(rate.group(1)) if rate else 0.0, "p50": at(50), "p99": at(99), "extra": extra,
            "steal": steal}


def wrk_text(w):
    def f(v):
        return "?" if v is None else f"{v:.2f} ms"
    return (f"{w['rate']:.0f} req/s, p50 {f(w['p50'])}, p99 {f(w['p99'])}{w['extra']}"
            f" (steal {w['steal'] * 100:.0f} %)")


# p99 goals of the list in ms, by (servers, connections).
LIST_GOALS = {(20, 4): 2, (200, 4): 5, (20, 64): 10, (200, 64): 10}


def part_list(args, ref):
    if not shutil.which("wrk"):
        log("== list: skipped (wrk is missing: apt-get install wrk)")
        return
    log(f"== GET /api/instances against a file of the same size, {args.list_rounds} rounds of "
        f"{args.seconds} s each, the two taking turns so that both meet the same noise")
    for servers in (20, 200):
        data = Data(servers)
        r = Running([os.path.join(data.dir, "tarnhold"), "-nogui", "-port", "0"], data)
        with urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{r.port}/api/instances", headers={"X-Token": r.token})) as resp:
            size = len(resp.read())
        bg = os.path.join(data.dir, "bg")
        os.makedirs(bg, exist_ok=True)
        with open(os.path.join(bg, "same-size.png"), "wb") as f:
            f.write(os.urandom(size))
        for connections in (4, 64):
            log(f"{servers} servers, {connections} connections, {size} bytes:")
            p99 = {"list": [], "file": []}
            for _ in range(args.list_rounds):
                for kind, path in (("list", "/api/instances"), ("file", "/bg/same-size.png")):
                    w = wrk(f"http://127.0.0.1:{r.port}{path}", r.token, connections, args.seconds)
                    log(f"  {path:<18} {wrk_text(w)}")
                    if w["p99"] is not None:
                        p99[kind].append(w["p99"])
            if p99["list"] and p99["file"]:
                log(f"  median p99: list {statistics.median(p99['list']):.2f} ms, "
                    f"file {statistics.median(p99['file']):.2f} ms "
                    f"(goal for the list {LIST_GOALS[(servers, connections)]} ms)")
        r.stop()
        data.remove()


def wait_stopped(r, name, limit=600):
    end = time.time() + limit
    while time.time() < end:
        rows = r.api("GET", "/api/instances")["data"]
        if all(row["status"] == "stopped" for row in rows if row["name"] == name):
            return True
        time.sleep(0.5)
    return False


def delta(a, b):
    files = (a[0] - a[1]) - (b[0] - b[1])
    return (f"Rss {(a[0] - b[0]) / 1024:+.1f} MiB, heap {(a[1] - b[1]) / 1024:+.1f} MiB, "
            f"files {files / 1024:+.1f} MiB")


def part_burst(args, ref):
    log("== memory back after a burst (Rss of the program and its guardian)")
    data = Data(20)
    flood_dir = data.add_server("flood", 39999, java=flood_child(data.dir))
    with open(os.path.join(flood_dir, "flood.conf"), "w") as f:
        f.write(f"1000000 buffered bench {os.path.join(flood_dir, 'flood.result')}\n")
    world = os.path.join(data.dir, "servers", "bench-1", "world")
    os.makedirs(world, exist_ok=True)
    # Half of the bytes compress like region files, half do not at all.
    chunk = 16 << 20
    for i in range(args.backup_mib * (1 << 20) // chunk):
        with open(os.path.join(world, f"r.{i}.mca"), "wb") as f:
            f.write(os.urandom(chunk // 2) + bytes(range(256)) * (chunk // 512))
    r = Running([os.path.join(data.dir, "tarnhold"), "-nogui", "-port", "0"], data)
    time.sleep(3)
    idle = rss_anon(r.proc.pid)
    log(f"idle: {rss_anon_text(idle)}")
    viewer = subprocess.Popen(["curl", "-sN", "-H", f"X-Token: {r.token}",
                               f"http://127.0.0.1:{r.port}/api/instances/flood/console"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r.api("POST", "/api/instances/flood/start", {})
    time.sleep(1)
    wait_stopped(r, "flood")
    peak = rss_anon(r.proc.pid)
    time.sleep(10)
    after = rss_anon(r.proc.pid)
    viewer.kill()
    viewer.wait()
    log(f"1,000,000-line flood with one viewer: at its end {rss_anon_text(peak)}, 10 s later "
        f"{rss_anon_text(after)} ({delta(after, idle)} against idle)")
    before = rss_anon(r.proc.pid)
    sampler = PeakSampler(r.proc.pid)
    started = time.perf_counter()
    r.api("POST", "/api/instances/bench-1/backups", {})
    took = time.perf_counter() - started
    highest = sampler.stop()
    peak = rss_anon(r.proc.pid)
    time.sleep(10)
    after = rss_anon(r.proc.pid)
    log(f"backup of {args.backup_mib} MiB in {took:.1f} s: at its end {rss_anon_text(peak)}, 10 s later "
        f"{rss_anon_text(after)} ({delta(after, before)} against before it)")
    # The backup's buffers (DeflatePipeBytes in src/zip/deflate_pipe.cpp: 3 MiB a worker,
    # 8 to 48 MiB) and 16 MiB for its compressors, on the CPUs the program may use.
    cpus = len(os.sched_getaffinity(r.proc.pid))
    bound_mib = min(max(3 * cpus, 8), 48) + 16
    rise_mib = (highest[0] - before[0]) / 1024
    log(f"backup's peak in the program: {rss_anon_text(highest)}, {rise_mib:+.1f} MiB above before it "
        f"(goal <= {bound_mib} MiB on {cpus} CPUs: {'met' if rise_mib <= bound_mib else 'MISSED'})")
    r.stop()
    data.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--list-rounds", type=int, default=3)
    parser.add_argument("--backup-mib", type=int, default=1024)
    parser.add_argument("--only", nargs="*", choices=["start", "memory", "list", "burst"])
    args = parser.parse_args()
    if not os.access(PROGRAM, os.X_OK):
        sys.exit(f"build first: {PROGRAM} is missing")
    work = tempfile.mkdtemp(prefix="th-start-ref-")
    try:
        ref = only_prints(work)
        for name in args.only or ["start", "memory", "list", "burst"]:
            globals()[f"part_{name}"](args, ref)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
