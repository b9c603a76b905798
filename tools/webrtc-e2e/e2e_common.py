"""Shared pieces of the aiortc end-to-end tools: JSON-line I/O, host candidates on
loopback, a private coturn and the answerer program's child process.

Test tooling only; nothing here is part of the product.
"""

import asyncio
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TURN_USER = "fl-e2e"
TURN_PASSWORD = "fl-e2e-secret"
TURN_REALM = "fernlight.test"


def emit(obj):
    """Writes one JSON line on stdout (the answerer protocol's only output form)."""
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def gather_host_candidates_on(addresses):
    """Makes aioice gather host candidates on exactly these addresses.

    aioice never gathers on loopback, and the tests run in a network namespace
    that has nothing else; an empty list leaves only relayed candidates, which is
    how the offerer forces a relay (aiortc has no iceTransportPolicy)."""
    import aioice.ice

    if not hasattr(aioice.ice, "get_host_addresses"):
        raise SystemExit("aioice has no get_host_addresses: this aioice version is not supported")
    chosen = list(addresses)
    aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: list(chosen)


def ice_servers_from_envelope(ice):
    from aiortc import RTCIceServer

    servers = []
    for s in ice or []:
        servers.append(RTCIceServer(urls=s.get("urls", []), username=s.get("username"),
                                    credential=s.get("credential")))
    return servers


def candidate_from_envelope(c):
    """The envelope's candidate object as an aiortc candidate; None for an
    end-of-candidates marker (empty line)."""
    from aiortc.sdp import candidate_from_sdp

    line = (c or {}).get("candidate", "")
    if line.startswith("a="):
        line = line[2:]
    if line.startswith("candidate:"):
        line = line[len("candidate:"):]
    if not line.strip():
        return None
    cand = candidate_from_sdp(line)
    cand.sdpMid = c.get("sdpMid") or None
    cand.sdpMLineIndex = c.get("sdpMLineIndex", 0)
    return cand


async def stdin_lines():
    """An asyncio reader over this process's stdin."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stun_binding_answers(port, timeout=0.2):
    """True when a STUN server answers a Binding request on 127.0.0.1:port."""
    tid = secrets.token_bytes(12)
    req = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + tid
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(req, ("127.0.0.1", port))
            data, _ = s.recvfrom(2048)
        except OSError:
            return False
    return len(data) >= 20 and data[8:20] == tid


class Coturn:
    """coturn on 127.0.0.1 with one static long-term user, stopped by its pid."""

    def __init__(self, binary="turnserver"):
        self.binary = binary
        self.proc = None
        self.dir = None
        self.port = None

    def start(self, deadline_s=5.0):
        if shutil.which(self.binary) is None:
            raise RuntimeError(f"{self.binary} not found (Debian package coturn)")
        self.dir = tempfile.mkdtemp(prefix="fl-e2e-turn-")
        self.port = free_udp_port()
        args = [self.binary, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                f"--listening-port={self.port}", "--lt-cred-mech",
                f"--user={TURN_USER}:{TURN_PASSWORD}", f"--realm={TURN_REALM}",
                "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli",
                f"--pidfile={self.dir}/turnserver.pid", f"--userdb={self.dir}/turndb",
                f"--log-file={self.dir}/turnserver.log", "--no-stdout-log", "--simple-log"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"turnserver exited with {self.proc.returncode}: {self.log_tail()}")
            if stun_binding_answers(self.port):
                return
        raise RuntimeError(f"turnserver did not answer on 127.0.0.1:{self.port}: {self.log_tail()}")

    def ice_servers(self):
        return [{"urls": [f"turn:127.0.0.1:{self.port}?transport=udp"],
                 "username": TURN_USER, "credential": TURN_PASSWORD}]

    def log_tail(self, lines=20):
        try:
            with open(os.path.join(self.dir, "turnserver.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no log)"

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def stop_process(proc, grace_s=3.0):
    """Ends one child we started: SIGTERM, then SIGKILL after a grace period."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        pass
