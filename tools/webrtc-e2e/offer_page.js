// The viewer side of the end-to-end test, run in Chromium by browser_offer.mjs.
// The driver calls flStart(config), passes the answerer's envelopes to
// flReceive(envelope) and polls flStatus(); the page hands its own envelopes to
// the driver's flSend binding, in order. With config.clock the page shows the
// video and reads each picture's age on arrival from the clock the answerer's
// source paints into it (h264_source.h), into flStatus().ages.
'use strict';

const state = {
  texts: [], binary: 0, errors: [], dc: 'none', ice: 'new', connection: 'new', bye: false,
  offeredPT: null, ages: [], unread: 0,
};

// The clock of h264_source.h, read from each picture the video presents: its cells'
// time against the picture's arrival (the receive time of its last packet).
function readClock(track) {
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.srcObject = new MediaStream([track]);
  document.body.append(video);
  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const look = (now, meta) => {
    video.requestVideoFrameCallback(look);
    const w = meta.width, h = meta.height;
    const cell = Math.max(2, Math.floor(w / 40 / 2) * 2);
    if (!w || 34 * cell > w || 3 * cell > h) return;
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    g.drawImage(video, 0, 0, w, h);
    const d = g.getImageData(0, 0, 34 * cell, 3 * cell).data;
    const lum = (x, y) => { const i = (y * 34 * cell + x) * 4; return d[i] + d[i + 1] + d[i + 2]; };
    let t = 0;
    for (let i = 0; i < 32; i++) {
      const x = Math.floor((i + 1.5) * cell);
      const a = lum(x, Math.floor(1.5 * cell)), b = lum(x, Math.floor(2.5 * cell));
      if (Math.abs(a - b) < 200) { state.unread++; return; }
      t = t * 2 + (a < b ? 1 : 0);
    }
    const arrived = performance.timeOrigin + (meta.receiveTime ?? now);
    let age = (Math.round(arrived) % 2 ** 32) - t;
    if (age > 2 ** 31) age -= 2 ** 32;
    if (age < -(2 ** 31)) age += 2 ** 32;
    state.ages.push(age);
  };
  video.requestVideoFrameCallback(look);
}
let pc = null;
let remoteSet = false;
const earlyOut = [];  // our candidates gathered before the offer went out
const earlyIn = [];   // the answerer's candidates that came before its answer
let outQ = Promise.resolve();
let inQ = Promise.resolve();

function send(env) {
  outQ = outQ.then(() => window.flSend(env)).catch((e) => state.errors.push('send: ' + e));
}

// Gives H.264 constrained baseline (42e01f) with packetization-mode 1 payload type
// `target` in the video section, swapping numbers with whatever held `target`;
// with onlyH264, every other video codec except that one's rtx goes.
function renumberH264(sdp, target, onlyH264) {
  const lines = sdp.split('\r\n');
  const start = lines.findIndex((l) => l.startsWith('m=video '));
  if (start < 0) throw new Error('offer has no video section');
  let end = lines.findIndex((l, i) => i > start && l.startsWith('m='));
  if (end < 0) end = lines.length;
  const section = lines.slice(start, end);
  const fmtp = {};
  const rtpmap = {};
  for (const l of section) {
    let m = /^a=fmtp:(\d+) (.*)$/.exec(l);
    if (m) fmtp[m[1]] = m[2];
    m = /^a=rtpmap:(\d+) ([^/]+)\//.exec(l);
    if (m) rtpmap[m[1]] = m[2];
  }
  const h264 = Object.keys(rtpmap).find((pt) => rtpmap[pt].toUpperCase() === 'H264' &&
    /profile-level-id=42e01f/i.test(fmtp[pt] || '') && /packetization-mode=1/.test(fmtp[pt] || ''));
  if (!h264) throw new Error('Chromium offers no H.264 42e01f packetization-mode 1');
  const rtx = Object.keys(fmtp).find((pt) => (rtpmap[pt] || '').toLowerCase() === 'rtx' &&
    new RegExp('(^|;)apt=' + h264 + '(;|$)').test(fmtp[pt]));
  const keep = (pt) => !onlyH264 || pt === h264 || pt === rtx;
  const map = (pt) => (pt === h264 ? String(target) : pt === String(target) ? h264 : pt);
  const out = [];
  for (const l of section) {
    let m = /^m=video (\S+) (\S+) (.*)$/.exec(l);
    if (m) {
      out.push(`m=video ${m[1]} ${m[2]} ` + m[3].split(' ').filter(keep).map(map).join(' '));
      continue;
    }
    m = /^a=(rtpmap|fmtp|rtcp-fb):(\d+)( .*)$/.exec(l);
    if (m) {
      if (!keep(m[2])) continue;
      const rest = m[3].replace(/(^|[ ;])apt=(\d+)/, (_, sep, pt) => `${sep}apt=${map(pt)}`);
      out.push(`a=${m[1]}:${map(m[2])}${rest}`);
      continue;
    }
    out.push(l);
  }
  return lines.slice(0, start).concat(out, lines.slice(end)).join('\r\n');
}

window.flStart = async (cfg) => {
  pc = new RTCPeerConnection({
    iceServers: cfg.iceServers,
    iceTransportPolicy: cfg.relay ? 'relay' : 'all',
  });
  pc.oniceconnectionstatechange = () => { state.ice = pc.iceConnectionState; };
  pc.onconnectionstatechange = () => { state.connection = pc.connectionState; };
  pc.addTransceiver('video', { direction: 'recvonly' });
  if (cfg.clock) pc.ontrack = (e) => { if (e.track.kind === 'video') readClock(e.track); };
  if (cfg.audio) pc.addTransceiver('audio', { direction: 'recvonly' });
  const dc = pc.createDataChannel('vor');
  dc.onopen = () => {
    state.dc = 'open';
    for (let i = 0; i < cfg.texts; i++) dc.send('page-' + i);
  };
  dc.onclose = () => { state.dc = 'closed'; };
  dc.onmessage = (e) => {
    if (typeof e.data === 'string') state.texts.push(e.data);
    else state.binary++;
  };
  let offerSent = false;
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;  // end of candidates: nothing to send
    const env = {
      v: 1, kind: 'candidate',
      candidate: {
        candidate: e.candidate.candidate,
        sdpMid: e.candidate.sdpMid || '',
        sdpMLineIndex: e.candidate.sdpMLineIndex || 0,
      },
    };
    if (offerSent) send(env);
    else earlyOut.push(env);
  };
  const offer = await pc.createOffer();
  const sdp = renumberH264(offer.sdp, cfg.payloadType, cfg.h264Only);
  await pc.setLocalDescription({ type: 'offer', sdp });
  const env = { v: 1, kind: 'offer', sdp: pc.localDescription.sdp };
  if (cfg.envelopeIce && cfg.envelopeIce.length) env.ice = cfg.envelopeIce;
  send(env);
  offerSent = true;
  for (const c of earlyOut.splice(0)) send(c);
  // What Chromium took: the payload type that H.264 42e01f mode 1 has in its offer.
  const local = pc.localDescription.sdp;
  const fmtp = new RegExp('^a=fmtp:' + cfg.payloadType + ' (.*)$', 'm').exec(local);
  state.offeredPT = new RegExp('^a=rtpmap:' + cfg.payloadType + ' H264/90000', 'm').test(local) && fmtp &&
    /profile-level-id=42e01f/i.test(fmtp[1]) && /packetization-mode=1/.test(fmtp[1]) ? cfg.payloadType : null;
};

async function receive(env) {
  if (env.kind === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: env.sdp });
    remoteSet = true;
    for (const c of earlyIn.splice(0)) await pc.addIceCandidate(c);
  } else if (env.kind === 'candidate') {
    const c = {
      candidate: env.candidate.candidate,
      sdpMid: env.candidate.sdpMid,
      sdpMLineIndex: env.candidate.sdpMLineIndex,
    };
    if (remoteSet) await pc.addIceCandidate(c);
    else earlyIn.push(c);
  } else if (env.kind === 'bye') {
    state.bye = true;
  } else {
    throw new Error('envelope of kind ' + env.kind);
  }
}

window.flReceive = (env) => {
  inQ = inQ.then(() => receive(env)).catch((e) => state.errors.push(`${env.kind}: ${e}`));
};

window.flStatus = async () => {
  const out = { ...state, texts: state.texts.slice(), errors: state.errors.slice(), ages: state.ages.slice(), video: null,
    pair: null };
  if (!pc) return out;
  const stats = await pc.getStats();
  let transport = null;
  const pairs = [];
  stats.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') {
      const codec = r.codecId ? stats.get(r.codecId) : null;
      out.video = {
        framesDecoded: r.framesDecoded || 0, frameWidth: r.frameWidth || 0, frameHeight: r.frameHeight || 0,
        packetsReceived: r.packetsReceived || 0, bytesReceived: r.bytesReceived || 0, nackCount: r.nackCount || 0,
        pliCount: r.pliCount || 0, keyFramesDecoded: r.keyFramesDecoded || 0,
        codec: codec ? codec.mimeType : null, payloadType: codec ? codec.payloadType : null,
      };
    }
    if (r.type === 'transport') transport = r;
    if (r.type === 'candidate-pair') pairs.push(r);
  });
  let pair = transport && transport.selectedCandidatePairId ? stats.get(transport.selectedCandidatePairId) : null;
  if (!pair) pair = pairs.find((p) => p.nominated && p.state === 'succeeded') || null;
  if (pair) {
    const l = stats.get(pair.localCandidateId);
    const r = stats.get(pair.remoteCandidateId);
    out.pair = {
      local: l ? l.candidateType : null, remote: r ? r.candidateType : null,
      localAddress: l ? `${l.address}:${l.port}` : null, remoteAddress: r ? `${r.address}:${r.port}` : null,
    };
  }
  return out;
};
