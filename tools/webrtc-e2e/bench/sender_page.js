// Chromium as the sender under test (link_bench.mjs): answers the receiving page's
// offer with a canvas of fresh noise every frame, so the encoder always has more to
// send than the link carries, and reports its send-side estimate. The driver calls
// flAnswer(offer envelope) and flReceive(envelope), polls flStats(); the page's
// envelopes go to the driver's flSend binding, in order.
'use strict';

let pc = null;
let remoteSet = false;
const earlyIn = [];
let outQ = Promise.resolve();
let inQ = Promise.resolve();
const errors = [];

function send(env) {
  outQ = outQ.then(() => window.flSend(env)).catch((e) => errors.push('send: ' + e));
}

function noiseTrack(width, height, fps) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(width, height);
  const px = new Uint32Array(img.data.buffer);
  let x = 0x9e3779b9;
  setInterval(() => {
    for (let i = 0; i < px.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      px[i] = x | 0xff000000;
    }
    ctx.putImageData(img, 0, 0);
  }, 1000 / fps);
  return canvas.captureStream(fps).getVideoTracks()[0];
}

window.flAnswer = async (offer, cfg) => {
  pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    send({
      v: 1, kind: 'candidate',
      candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid || '', sdpMLineIndex: e.candidate.sdpMLineIndex || 0 },
    });
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
  const track = noiseTrack(cfg.width, cfg.height, cfg.fps);
  const sender = pc.addTrack(track, new MediaStream([track]));
  // Far above any cap here: the estimate, not the encoder's ceiling, sets the rate.
  const p = sender.getParameters();
  if (p.encodings && p.encodings.length) {
    p.encodings[0].maxBitrate = 20000000;
    await sender.setParameters(p).catch((e) => errors.push('setParameters: ' + e));
  }
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  send({ v: 1, kind: 'answer', sdp: pc.localDescription.sdp });
  remoteSet = true;
  for (const c of earlyIn.splice(0)) await pc.addIceCandidate(c);
};

async function receive(env) {
  if (env.kind !== 'candidate') return;
  const c = { candidate: env.candidate.candidate, sdpMid: env.candidate.sdpMid, sdpMLineIndex: env.candidate.sdpMLineIndex };
  if (remoteSet) await pc.addIceCandidate(c);
  else earlyIn.push(c);
}

window.flReceive = (env) => {
  inQ = inQ.then(() => receive(env)).catch((e) => errors.push(`${env.kind}: ${e}`));
};

window.flStats = async () => {
  const out = { errors: errors.slice(), connection: pc ? pc.connectionState : 'new', estimate: null, bytesSent: 0, codec: null };
  if (!pc) return out;
  const stats = await pc.getStats();
  let transport = null;
  stats.forEach((r) => {
    if (r.type === 'transport') transport = r;
    if (r.type === 'outbound-rtp' && r.kind === 'video') {
      out.bytesSent = r.bytesSent || 0;
      const codec = r.codecId ? stats.get(r.codecId) : null;
      out.codec = codec ? codec.mimeType : null;
    }
  });
  const pair = transport && transport.selectedCandidatePairId ? stats.get(transport.selectedCandidatePairId) : null;
  if (pair && pair.availableOutgoingBitrate != null) out.estimate = pair.availableOutgoingBitrate;
  return out;
};
