#!/usr/bin/env python3
"""What the program costs while it idles: CPU ticks, context switches and memory of the
program and of every process under it (its WebKit web and network processes).

  idle_usage.py measure --pid PID [--seconds 60]
      Measures a running program and its descendants.

  idle_usage.py run [--program build/dev/quillfen] [--rounds 50] [--settle 90]
                    [--seconds 60] [--no-windows] [--open-settings]
      Starts the service double and the program in test mode with the display's windows
      (--x11-windows) in a fresh app-data folder, with a silent microphone as the audio
      server's default source; signs in with an e-mail code; runs ROUNDS rounds through
      the test-control channel's talk key (each shows the HUD and hides it again: the
      recording is silence, so each round fails and the HUD hides 3 s later); opens the
      settings window if asked; waits SETTLE seconds (WebKit tidies up once, about a
      minute after the last activity) and measures. Run it inside the test services:
        scripts/with-test-services bench/idle_usage.py run

Ticks are utime + stime of /proc/PID/stat (1/100 s each); context switches are the
voluntary and involuntary counts of every thread's /proc/PID/task/TID/status; both are the
change over the idle time (--threads also lists the threads that woke). RSS and PSS come
from /proc/PID/smaps_rollup at its end. --json prints the figures as one JSON object.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMAIL = "idle.bench@example.com"
TALK_KEY = "Ctrl+Alt+Space"


# ---- /proc --------------------------------------------------------------------------------

def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    close = text.rindex(")")
    name = text[text.index("(") + 1:close]
    # Fields from the state on: state is field 3, so field N is rest[N - 3].
    return name, text[close + 2:].split()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            _, rest = stat_fields(int(entry))
        except (OSError, ValueError):
            continue
        children.setdefault(int(rest[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def switches(path):
    count = 0
    for line in read(path).splitlines():
        key, _, value = line.partition(":")
        if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
            count += int(value)
    return count


def sample(pid):
    name, rest = stat_fields(pid)
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            thread_name, thread_rest = stat_fields(f"{pid}/task/{tid}")
            threads[tid] = {"name": thread_name, "ticks": int(thread_rest[11]) + int(thread_rest[12]),
                            "switches": switches(f"/proc/{pid}/task/{tid}/status")}
        except OSError:
            continue  # ended meanwhile
    return {
        "name": name,
        "ticks": int(rest[11]) + int(rest[12]),  # utime, stime of all its threads
        # The status file counts the main thread's switches only: every thread's, summed.
        "switches": sum(t["switches"] for t in threads.values()),
        "threads": threads,
    }


def memory_kib(pid):
    out = {"rss": 0, "pss": 0}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        key, _, value = line.partition(":")
        if key in ("Rss", "Pss"):
            out[key.lower()] = int(value.split()[0])
    return out


def measure(pid, seconds):
    pids = descendants(pid)
    before = {p: sample(p) for p in pids}
    time.sleep(seconds)
    rows = []
    for p in pids:
        try:
            after = sample(p)
            memory = memory_kib(p)
        except OSError:
            continue  # ended meanwhile
        # Threads that woke, by name: what keeps the process busy.
        woke = {}
        for tid, thread in after["threads"].items():
            was = before[p]["threads"].get(tid, {"ticks": 0, "switches": 0})
            ticks, count = thread["ticks"] - was["ticks"], thread["switches"] - was["switches"]
            if ticks or count:
                total = woke.setdefault(thread["name"], [0, 0])
                total[0] += ticks
                total[1] += count
        rows.append({
            "pid": p,
            "name": after["name"],
            "ticks": after["ticks"] - before[p]["ticks"],
            "switches": sum(t["switches"] for t in after["threads"].values())
                        - sum(before[p]["threads"].get(tid, {"switches": 0})["switches"]
                              for tid in after["threads"]),
            "rss_mib": round(memory["rss"] / 1024, 1),
            "pss_mib": round(memory["pss"] / 1024, 1),
            "threads": {name: {"ticks": t, "switches": c} for name, (t, c) in sorted(woke.items())},
        })
    total = {key: round(sum(r[key] for r in rows), 1) for key in ("ticks", "switches", "rss_mib", "pss_mib")}
    return {"seconds": seconds, "processes": rows, "total": total}


def print_table(result, threads):
    print(f"over {result['seconds']} s idle")
    print(f"{'process':<18}{'pid':>8}{'ticks':>8}{'switches':>10}{'RSS MiB':>10}{'PSS MiB':>10}")
    for r in result["processes"] + [dict(result["total"], name="total", pid="")]:
        print(f"{r['name']:<18}{r['pid']:>8}{r['ticks']:>8}{r['switches']:>10}{r['rss_mib']:>10}{r['pss_mib']:>10}")
        for name, t in (r.get("threads", {}).items() if threads else ()):
            print(f"  {name:<24}{t['ticks']:>8}{t['switches']:>10}")


# ---- the test-control channel and the pages' socket -----------------------------------------

class Control:
    def __init__(self, handover):
        data = json.loads(read(handover))
        self.origin = data["base_url"]
        self.token = data["token"]
        self.port = int(self.origin.rsplit(":", 1)[1])

    def run(self, command, args=None):
        request = urllib.request.Request(
            self.origin + "/_qf/test", method="POST",
            data=json.dumps({"command": command, "args": args or {}}).encode(),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            reply = json.loads(response.read())
        if not reply.get("ok"):
            raise RuntimeError(f"{command}: {reply.get('error')}")
        return reply.get("value")


class PageSocket:
    """A window's page socket, as the bridge script opens it: one invoke at a time."""

    def __init__(self, control, label):
        url = control.run("page.open", {"label": label})["url"]
        host = control.origin[len("http://"):]
        launch = urllib.parse.urlsplit(url).path
        with socket.create_connection(("127.0.0.1", control.port), timeout=30) as s:
            s.sendall(f"GET {launch} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        location = next(line.split(":", 1)[1].strip() for line in answer.decode().split("\r\n")
                        if line.lower().startswith("location:"))
        token = location.split("/")[1]
        self.sock = socket.create_connection(("127.0.0.1", control.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{token}/_qf/socket HTTP/1.1\r\nHost: {host}\r\nOrigin: {control.origin}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("the page socket was refused")

    def invoke(self, command, args):
        payload = json.dumps({"type": "invoke", "id": 1, "cmd": command, "args": args}).encode()
        mask = os.urandom(4)
        header = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126
                                  else bytes([0x80 | 126]) + len(payload).to_bytes(2, "big"))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            message = self.next()
            if message is None:
                return None  # the window closed first
            if message.get("type") == "reply" and message.get("id") == 1:
                return message

    def next(self):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    raise EOFError
                data += chunk
            return data
        try:
            first, second = exactly(2)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(exactly(2), "big")
            elif length == 127:
                length = int.from_bytes(exactly(8), "big")
            data = exactly(length)
        except (EOFError, OSError):
            return None
        if first & 0x0F == 0x8:
            return None
        return json.loads(data) if first & 0x0F == 0x1 else {}


def eventually(probe, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def hud_visible(control):
    return any(w["label"] == "hud" and w["visible"] for w in control.run("page.windows"))


def run(args):
    work = tempfile.mkdtemp(prefix="quillfen-idle-")
    # A microphone that hears silence, as the audio server's default source.
    microphone = subprocess.run(["pactl", "load-module", "module-null-source", "source_name=quillfen_idle_microphone"],
                                check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["pactl", "set-default-source", "quillfen_idle_microphone"], check=True)
    double = subprocess.Popen([args.double, "--dir", work], stdout=subprocess.PIPE, text=True)
    program = None
    try:
        service = json.loads(double.stdout.readline())
        app_data = os.path.join(work, "appdata")
        os.makedirs(os.path.join(app_data, "Quillfen"), mode=0o700)
        with open(os.path.join(app_data, "Quillfen", "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"ui_locale": "en"}, f)
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        handover = os.path.join(work, "handover.json")
        command = [args.program, "--test-control=" + handover, "--service=" + os.path.join(work, "double.json")]
        if not args.no_windows:
            command.append("--x11-windows")
        env = dict(os.environ, APPDATA=app_data, XDG_RUNTIME_DIR=runtime)
        # The audio server stays the one of the surrounding runtime folder.
        if "PULSE_SERVER" not in env and "XDG_RUNTIME_DIR" in os.environ:
            env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
        program = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        eventually(lambda: os.path.exists(handover), "the program's test-control channel")
        control = Control(handover)

        # Signed in with an e-mail code, as the sign-in page does it.
        control.run("account.send_code", {"email": EMAIL})
        eventually(lambda: control.run("account.send_code_results"), "the code request")
        context = ssl.create_default_context(cafile=service["ca_file"])
        query = urllib.parse.urlencode({"email": EMAIL})
        with urllib.request.urlopen(f"{service['base_url']}/_double/code?{query}", context=context) as response:
            code = json.loads(response.read())["code"]
        reply = PageSocket(control, "signin").invoke("sign_in", {"email": EMAIL, "code": code})
        if reply is not None and not reply.get("ok"):
            raise RuntimeError(f"sign-in refused: {reply}")
        eventually(lambda: any(r.get("id") == "quota" and "/" in r.get("text", "")
                               for r in control.run("tray.read")["icons"][0]["menu"]), "the account's credits")

        talk = {"hotkey": TALK_KEY}
        for round_number in range(args.rounds):
            control.run("hotkey.press", talk)
            eventually(lambda: control.run("round.read")["phase"] == "listening", "listening")
            if not args.no_windows:
                eventually(lambda: hud_visible(control), "the HUD shown")
            time.sleep(0.3)
            control.run("hotkey.release", talk)
            eventually(lambda: control.run("round.read")["phase"] in ("idle", "failed")
                       and not hud_visible(control), f"the end of round {round_number + 1}")
            eventually(lambda: control.run("round.read")["phase"] == "idle", "the HUD's reset")
        if args.open_settings:
            control.run("window.settings")
            eventually(lambda: any(w["label"] == "settings" and w["connected"] for w in control.run("page.windows")),
                       "the settings page")
        time.sleep(args.settle)
        return measure(program.pid, args.seconds)
    finally:
        if program:
            program.terminate()
            program.wait()
        double.terminate()
        double.wait()
        subprocess.run(["pactl", "unload-module", microphone], check=False)
        subprocess.run(["rm", "-rf", work], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    attach = sub.add_parser("measure")
    attach.add_argument("--pid", type=int, required=True)
    start = sub.add_parser("run")
    start.add_argument("--program", default=os.path.join(ROOT, "build", "dev", "quillfen"))
    start.add_argument("--double", default=os.path.join(ROOT, "build", "dev", "tests", "service",
                                                        "quillfen-service-double"))
    start.add_argument("--rounds", type=int, default=50)
    start.add_argument("--settle", type=float, default=90)
    start.add_argument("--no-windows", action="store_true")
    start.add_argument("--open-settings", action="store_true", help="with the settings window open while idle")
    for p in (attach, start):
        p.add_argument("--seconds", type=float, default=60)
        p.add_argument("--threads", action="store_true", help="also the threads that woke")
        p.add_argument("--json", action="store_true")
    args = parser.parse_args()
    result = measure(args.pid, args.seconds) if args.mode == "measure" else run(args)
    if args.json:
        print(json.dumps(result))
    else:
        print_table(result, args.threads)


if __name__ == "__main__":
    sys.exit(main())
