#!/usr/bin/python3
"""aiortc as the offering viewer, driving an answerer program (README.md).

Offers receive-only H.264 and a data channel "vor", starts the answerer given
after "--" and relays envelopes, then checks: decoded frames of the expected
size, the texts "msg-0".."msg-<N-1>" in order, the answerer's reports of
"page-0".."page-<N-1>", and (with --relay, through a private coturn) that the
selected candidate pair is relayed. Exit 0 on pass, 1 with the reason.

    aiortc_offer.py [--width 320] [--height 240] [--texts 10] [--relay] -- ANSWERER ARGS...
"""

import argparse
import asyncio
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as common  # noqa: E402


def parse_args(argv):
    if "--" not in argv:
        raise SystemExit("usage: aiortc_offer.py [options] -- ANSWERER ARGS...")
    cut = argv.index("--")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--texts", type=int, default=10)
    p.add_argument("--relay", action="store_true", help="only relayed candidates, through a private coturn")
    p.add_argument("--legacy-sctp", action="store_true",
                   help="offer aiortc's legacy 'DTLS/SCTP 5000' + a=sctpmap data section")
    p.add_argument("--timeout", type=float, default=45.0, help="seconds before giving up (default 45)")
    p.add_argument("--verbose", action="store_true", help="print the answerer's log lines as they come")
    a = p.parse_args(argv[:cut])
    a.answerer = argv[cut + 1:]
    if not a.answerer:
        p.error("no answerer command after --")
    return a


class Failure(Exception):
    pass


def h264_only(transceiver):
    from aiortc import RTCRtpReceiver

    caps = RTCRtpReceiver.getCapabilities("video").codecs
    chosen = [c for c in caps if c.mimeType.lower() == "video/h264"
              and c.parameters.get("packetization-mode") == "1"
              and c.parameters.get("profile-level-id", "").lower() == "42e01f"]
    chosen += [c for c in caps if c.mimeType.lower() == "video/rtx"]
    transceiver.setCodecPreferences(chosen)


def setup_of(logs):
    """The answerer's own set-up times, when it reports them."""
    prefix = "answerer: set-up: "
    found = [l[len(prefix):] for l in logs if l.startswith(prefix)]
    return f"; set-up: {'; '.join(found)}" if found else ""


class Offerer:
    def __init__(self, args):
        self.args = args
        self.turn = None
        self.child = None
        self.pc = None
        self.texts = []
        self.reported = []
        self.frames = 0
        self.sized_frames = 0
        self.last_size = None
        self.answer_codec = None
        self.logs = []
        self.error = None
        self.pair = None
        self.child_gone = asyncio.Event()

    def note(self, line):
        self.logs.append(line)
        if self.args.verbose:
            print(line, file=sys.stderr, flush=True)

    async def send(self, env):
        self.child.stdin.write((json.dumps({"envelope": env}) + "\n").encode())
        await self.child.stdin.drain()

    async def read_answerer(self):
        from aiortc import RTCSessionDescription

        while True:
            line = await self.child.stdout.readline()
            if not line:
                break
            text = line.decode(errors="replace").strip()
            if not text:
                continue
            try:
                msg = json.loads(text)
                if not isinstance(msg, dict) or len(msg) != 1:
                    raise ValueError("not an object with exactly one member")
            except ValueError as e:
                self.error = f"answerer wrote a line outside the protocol ({e}): {text[:200]!r}"
                break
            if "log" in msg:
                self.note(f"answerer: {msg['log']}")
            elif "data" in msg:
                self.reported.append(msg["data"])
            elif "envelope" in msg:
                env = msg["envelope"]
                kind = env.get("kind") if isinstance(env, dict) else None
                self.note(f"answerer envelope: {kind}")
                if not isinstance(env, dict) or env.get("v") != 1:
                    self.error = f"answerer envelope without v 1: {text[:200]!r}"
                    break
                if kind == "answer":
                    m = re.search(r"^a=rtpmap:(\d+) ([^/\r\n]+)/", env.get("sdp", ""), re.M)
                    self.answer_codec = m.group(2) if m else None
                    await self.pc.setRemoteDescription(RTCSessionDescription(sdp=env["sdp"], type="answer"))
                elif kind == "candidate":
                    cand = common.candidate_from_envelope(env.get("candidate"))
                    if cand is not None and cand.protocol.lower() == "udp":
                        await self.pc.addIceCandidate(cand)
                elif kind == "bye":
                    self.note("answerer said bye")
                else:
                    self.error = f"answerer envelope of unknown kind {kind!r}"
                    break
            else:
                self.error = f"answerer line with unknown member: {text[:200]!r}"
                break
        self.child_gone.set()

    async def read_stderr(self):
        while True:
            line = await self.child.stderr.readline()
            if not line:
                return
            self.note("answerer stderr: " + line.decode(errors="replace").rstrip())

    async def consume_video(self, track):
        from aiortc.mediastreams import MediaStreamError

        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frames += 1
            self.last_size = (frame.width, frame.height)
            if self.last_size == (self.args.width, self.args.height):
                self.sized_frames += 1

    def selected_pair_types(self):
        """(local type, remote type) of the nominated pair, from aioice's state."""
        try:
            ice = self.pc.getTransceivers()[0].receiver.transport.transport
            conn = ice._connection
            pair = next(iter(conn._nominated.values()))
            return pair.local_candidate.type, pair.remote_candidate.type
        except Exception:  # private aioice state; only used for the report
            return None

    def missing(self):
        a = self.args
        expected = [f"msg-{i}" for i in range(a.texts)]
        sent = [f"page-{i}" for i in range(a.texts)]
        out = []
        if self.answer_codec is not None and self.answer_codec.upper() != "H264":
            out.append(f"the answer's first video codec is {self.answer_codec}, not H264")
        if self.sized_frames == 0:
            out.append(f"no decoded {a.width}x{a.height} frame (frames {self.frames}, last size {self.last_size})")
        if self.texts[:len(expected)] != expected[:len(self.texts)] or len(self.texts) < len(expected):
            out.append(f"texts from the answerer {self.texts} (want {expected})")
        if self.reported[:len(sent)] != sent[:len(self.reported)] or len(self.reported) < len(sent):
            out.append(f"answerer reported {self.reported} (want {sent})")
        if a.relay:
            types = self.selected_pair_types()
            if types is None or types[0] != "relay":
                out.append(f"selected pair is not relayed: {types}")
        return out

    async def run(self):
        from aiortc import RTCConfiguration, RTCPeerConnection

        a = self.args
        ice = []
        if a.relay:
            self.turn = common.Coturn()
            self.turn.start()
            ice = self.turn.ice_servers()
            common.gather_host_candidates_on([])
        else:
            common.gather_host_candidates_on(["127.0.0.1"])

        self.child = await asyncio.create_subprocess_exec(
            *a.answerer, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, limit=1 << 20)
        tasks = [asyncio.ensure_future(self.read_answerer()), asyncio.ensure_future(self.read_stderr())]

        pc = self.pc = RTCPeerConnection(RTCConfiguration(iceServers=common.ice_servers_from_envelope(ice)))
        if not a.legacy_sctp:
            pc._sctpLegacySdp = False  # the form browsers offer: UDP/DTLS/SCTP + a=sctp-port
        h264_only(pc.addTransceiver("video", direction="recvonly"))
        channel = pc.createDataChannel("vor")

        @channel.on("open")
        def on_open():
            self.note("data channel open")
            for i in range(a.texts):
                channel.send(f"page-{i}")

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                self.texts.append(message)

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                tasks.append(asyncio.ensure_future(self.consume_video(track)))

        @pc.on("connectionstatechange")
        def on_state():
            self.note(f"connection {pc.connectionState}")

        await pc.setLocalDescription(await pc.createOffer())
        offer = {"v": 1, "kind": "offer", "sdp": pc.localDescription.sdp}
        if ice:
            offer["ice"] = ice
        await self.send(offer)

        start = time.monotonic()
        try:
            while True:
                if self.error:
                    raise Failure(self.error)
                if not self.missing():
                    self.pair = self.selected_pair_types()
                    return
                if pc.connectionState == "failed":
                    raise Failure("connection failed")
                if self.child_gone.is_set():
                    raise Failure(f"answerer ended early (exit {self.child.returncode})")
                if time.monotonic() - start > a.timeout:
                    raise Failure(f"timed out after {a.timeout:.0f} s")
                await asyncio.sleep(0.1)
        except Failure as f:
            if self.turn:
                self.note("coturn log: " + self.turn.log_tail())
            raise Failure(f"{f}; missing: {'; '.join(self.missing()) or 'nothing'}") from None
        finally:
            await self.shutdown(tasks)

    async def shutdown(self, tasks):
        if self.child and self.child.returncode is None:
            try:
                await self.send({"v": 1, "kind": "bye"})
                self.child.stdin.close()
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                await asyncio.wait_for(self.child.wait(), 3)
            except asyncio.TimeoutError:
                self.child.send_signal(signal.SIGTERM)
                try:
                    await asyncio.wait_for(self.child.wait(), 2)
                except asyncio.TimeoutError:
                    self.child.kill()
                    await self.child.wait()
        if self.pc is not None:
            await self.pc.close()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        # A grandchild may still hold the pipes open; close them while the loop runs.
        transport = getattr(self.child, "_transport", None) if self.child else None
        if transport is not None:
            transport.close()
        if self.turn:
            self.turn.stop()


def main():
    args = parse_args(sys.argv[1:])
    off = Offerer(args)
    started = time.monotonic()
    try:
        asyncio.run(off.run())
    except (Failure, RuntimeError, OSError) as e:
        print("\n".join(off.logs[-60:]), file=sys.stderr)
        print(f"FAIL aiortc offer: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        if off.turn:
            off.turn.stop()
    print(f"PASS aiortc offer{' (relay)' if args.relay else ''}: {off.sized_frames} frames of "
          f"{args.width}x{args.height}, {len(off.texts)} texts in, {len(off.reported)} texts out, "
          f"pair {off.pair}, {time.monotonic() - started:.1f} s{setup_of(off.logs)}")


if __name__ == "__main__":
    main()
