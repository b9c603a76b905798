#!/usr/bin/python3
"""Reference answerer for the end-to-end harness, built on aiortc.

Speaks the answerer protocol of README.md on stdin/stdout: answers the offer with
an H.264 video track carrying a moving test picture, sends "msg-0".."msg-<N-1>" on
the data channel the offerer opens, and reports every text it receives as a
{"data": ...} line. It proves the harness before the native answerer exists.
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as common  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", default="320x240", help="picture size WIDTHxHEIGHT (default 320x240)")
    p.add_argument("--texts", type=int, default=10, help="how many msg-i texts to send (default 10)")
    p.add_argument("--host", action="append", default=None,
                   help="host candidate address (repeatable; default 127.0.0.1)")
    a = p.parse_args()
    try:
        w, h = (int(v) for v in a.size.lower().split("x"))
    except ValueError:
        p.error(f"bad --size {a.size!r}")
    if w <= 0 or h <= 0 or w % 2 or h % 2:
        p.error("--size needs even positive width and height")
    a.width, a.height = w, h
    return a


def make_track(width, height):
    import numpy
    from aiortc.mediastreams import VideoStreamTrack
    from av import VideoFrame

    class TestPicture(VideoStreamTrack):
        """A grey ramp with a bright bar moving across it, in I420, at 30 frames a second."""

        def __init__(self):
            super().__init__()
            self.n = 0
            ramp = (numpy.arange(width, dtype=numpy.uint32) * 200 // max(width - 1, 1) + 16)
            self.luma = numpy.tile(ramp.astype(numpy.uint8), (height, 1))
            self.chroma = numpy.full((height // 2, width), 128, dtype=numpy.uint8)

        async def recv(self):
            pts, time_base = await self.next_timestamp()
            y = self.luma.copy()
            bar = (self.n * 4) % width
            y[:, bar:bar + max(width // 16, 2)] = 235
            frame = VideoFrame.from_ndarray(numpy.vstack([y, self.chroma]), format="yuv420p")
            frame.pts = pts
            frame.time_base = time_base
            self.n += 1
            return frame

    return TestPicture()


def prefer_h264(transceiver):
    from aiortc import RTCRtpSender

    caps = RTCRtpSender.getCapabilities("video").codecs
    chosen = [c for c in caps if c.mimeType.lower() == "video/h264"
              and c.parameters.get("packetization-mode") == "1"
              and c.parameters.get("profile-level-id", "").lower() == "42e01f"]
    chosen += [c for c in caps if c.mimeType.lower() == "video/rtx"]
    transceiver.setCodecPreferences(chosen)


class Answerer:
    def __init__(self, args):
        self.args = args
        self.pc = None
        self.remote_set = False
        self.early = []
        self.done = asyncio.Event()

    def log(self, text):
        common.emit({"log": text})

    async def on_offer(self, env):
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

        if self.pc is not None:
            self.log("second offer ignored")
            return
        cfg = RTCConfiguration(iceServers=common.ice_servers_from_envelope(env.get("ice")))
        pc = self.pc = RTCPeerConnection(cfg)

        @pc.on("connectionstatechange")
        async def _():
            self.log(f"connection {pc.connectionState}")
            if pc.connectionState == "failed":
                self.done.set()

        @pc.on("datachannel")
        def on_channel(channel):
            self.log(f"data channel {channel.label!r} opened by the offerer")

            @channel.on("message")
            def on_message(message):
                if isinstance(message, str):
                    common.emit({"data": message})
                else:
                    self.log(f"binary message of {len(message)} bytes")

            def send_texts():
                for i in range(self.args.texts):
                    channel.send(f"msg-{i}")

            if channel.readyState == "open":
                send_texts()
            else:
                channel.on("open", send_texts)

        # The track goes on before the offer so that its transceiver, with H.264 as
        # the only choice, is the one the offer's video section binds to.
        pc.addTrack(make_track(self.args.width, self.args.height))
        prefer_h264(pc.getTransceivers()[0])
        await pc.setRemoteDescription(RTCSessionDescription(sdp=env["sdp"], type="offer"))
        self.remote_set = True
        await pc.setLocalDescription(await pc.createAnswer())
        common.emit({"envelope": {"v": 1, "kind": "answer", "sdp": pc.localDescription.sdp}})
        for env in self.early:
            await self.on_candidate(env)
        self.early.clear()

    async def on_candidate(self, env):
        if not self.remote_set:
            self.early.append(env)
            return
        try:
            cand = common.candidate_from_envelope(env.get("candidate"))
        except Exception as e:  # a candidate this stack cannot read is skipped
            self.log(f"unreadable candidate skipped: {e}")
            return
        if cand is None:
            return
        if cand.protocol.lower() != "udp":
            return
        await self.pc.addIceCandidate(cand)

    async def run(self):
        reader = await common.stdin_lines()
        done_wait = asyncio.ensure_future(self.done.wait())
        try:
            while True:
                line_wait = asyncio.ensure_future(reader.readline())
                await asyncio.wait({line_wait, done_wait}, return_when=asyncio.FIRST_COMPLETED)
                if not line_wait.done():
                    line_wait.cancel()
                    break
                line = line_wait.result()
                if not line:
                    break
                line = line.strip()
                if not line:
                    continue
                msg = common.json.loads(line)
                env = msg.get("envelope")
                if not isinstance(env, dict):
                    self.log("input line without an envelope ignored")
                    continue
                kind = env.get("kind")
                if kind == "offer":
                    await self.on_offer(env)
                elif kind == "candidate":
                    await self.on_candidate(env)
                elif kind == "bye":
                    self.log("bye")
                    break
                else:
                    self.log(f"envelope kind {kind!r} ignored")
        finally:
            done_wait.cancel()
            if self.pc is not None:
                await self.pc.close()


def main():
    args = parse_args()
    common.gather_host_candidates_on(args.host or ["127.0.0.1"])
    asyncio.run(Answerer(args).run())


if __name__ == "__main__":
    main()
