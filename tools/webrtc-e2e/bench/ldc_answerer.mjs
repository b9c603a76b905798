// An answerer on libdatachannel (npm node-datachannel) that speaks the answerer
// protocol of ../README.md, for ldc_bench.mjs to set beside the program's own
// native answerer. It answers with a send-only H.264 track at the offer's payload
// type for 42e01f mode 1 and streams a recording (record_h264.py's format) at 30
// pictures a second, and sends the numbered texts once the data channel is open.
//
//   node ldc_answerer.mjs [--recorded FILE] [--texts N] [--dc-flood MB] [--dc-message N]
//                         [--rtp-flood MBIT] [--flood-seconds S]
//
// --dc-flood sends MB megabytes (10^6) of binary messages of --dc-message bytes (16384
// by default) once the channel is open, as fast as the channel takes them, and logs
// "dc-flood done". --rtp-flood
// sends ready RTP packets with 1200-byte payloads for S seconds (3 by default)
// instead of the recording, once the data channel is open, as the native answerer
// does: at MBIT Mbit/s in 1 ms slots, or with 0 as fast as the viewer takes them
// ("rtp-mark N" texts every 32 packets, sent back by the viewer, at most 512 packets
// beyond the last one back, one not back within 20 ms given up), and logs
// "rtp-flood packets=N cpu_s=F wall_s=F" (the whole process's processor time over
// the flood and half a second after it, for what was still queued).
// libdatachannel's cleanup() crashes here: the peer is closed and the process exits
// instead.
import ndc from 'node-datachannel';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';

const o = { recorded: null, texts: 10, dcFlood: 0, dcMessage: 16384, rtpFlood: null, floodSeconds: 3 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--recorded') o.recorded = argv[++i];
  else if (argv[i] === '--texts') o.texts = Number(argv[++i]);
  else if (argv[i] === '--dc-flood') o.dcFlood = Number(argv[++i]);
  else if (argv[i] === '--dc-message') o.dcMessage = Number(argv[++i]);
  else if (argv[i] === '--rtp-flood') o.rtpFlood = Number(argv[++i]);
  else if (argv[i] === '--flood-seconds') o.floodSeconds = Number(argv[++i]);
  else {
    process.stderr.write(`ldc_answerer: unknown option ${argv[i]}\n`);
    process.exit(2);
  }
}

const emit = (key, value) => process.stdout.write(JSON.stringify({ [key]: value }) + '\n');
const log = (t) => emit('log', t);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readRecording(file) {
  const b = fs.readFileSync(file);
  const units = [];
  for (let at = 0; at + 4 <= b.length;) {
    const n = b.readUInt32BE(at);
    units.push(b.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  return units;
}

// The offer's video section: its mid and the payload type of H.264 42e01f mode 1.
function videoOf(sdp) {
  const sections = sdp.split(/\r?\n(?=m=)/);
  const v = sections.find((s) => s.startsWith('m=video'));
  if (!v) return null;
  const mid = /\r?\na=mid:(\S+)/.exec(v)?.[1] ?? '0';
  for (const m of v.matchAll(/a=rtpmap:(\d+) H264\/90000/gi)) {
    const fmtp = new RegExp(`a=fmtp:${m[1]} (.*)`).exec(v)?.[1] ?? '';
    if (/profile-level-id=42e01f/i.test(fmtp) && /packetization-mode=1/.test(fmtp)) return { mid, pt: Number(m[1]), fmtp };
  }
  return { mid, pt: null };
}

let pc = null;
let done = false;
// The flood waits for both the track and the data channel.
let floodTrackOpen;
const floodTrack = new Promise((r) => { floodTrackOpen = r; });
const finish = () => {
  if (done) return;
  done = true;
  try { pc?.close(); } catch {}
  setTimeout(() => process.exit(0), 50);
};

async function streamRecording(track, cfg) {
  const units = readRecording(o.recorded);
  const t0 = Date.now();
  for (let i = 0; !done; i++) {
    cfg.timestamp = (cfg.timestamp + 3000) >>> 0;
    try { track.sendMessageBinary(units[i % units.length]); } catch { return; }
    const due = t0 + (i + 1) * 33.333;
    await sleep(Math.max(0, due - Date.now()));
  }
}

// The last "rtp-mark N" the viewer sent back, and who waits for it.
const marks = { back: 0, wake: null };

// Ready RTP packets, 1200-byte payloads: see --rtp-flood above.
async function floodRtp(track, dc, pt, ssrc) {
  const payload = crypto.randomBytes(1200);
  const pkt = Buffer.alloc(12 + payload.length);
  pkt[0] = 0x80;
  pkt[1] = pt;
  pkt.writeUInt32BE(ssrc, 8);
  payload.copy(pkt, 12);
  const perMs = (o.rtpFlood * 1e6) / 8 / pkt.length / 1000;
  const markEvery = 32;
  const window = 512;
  let seq = 0;
  let ts = 0;
  let sent = 0;
  let forgiven = 0;
  const waitBack = async (upTo) => {
    if (marks.back + forgiven >= upTo) return;
    await new Promise((r) => {
      const timer = setTimeout(r, 20);
      marks.wake = () => { if (marks.back + forgiven >= upTo) { clearTimeout(timer); r(); } };
    });
    marks.wake = null;
    if (marks.back + forgiven < upTo) forgiven = sent - marks.back;
  };
  const cpu0 = process.cpuUsage();
  const t0 = Date.now();
  for (let owed = 0; Date.now() - t0 < o.floodSeconds * 1000 && !done;) {
    // What the rate owes by now: a late timer is made up for, as the native answerer does.
    owed = perMs > 0 ? perMs * (Date.now() - t0 + 1) - sent : markEvery;
    for (; owed >= 1; owed--) {
      pkt.writeUInt16BE(seq, 2);
      pkt.writeUInt32BE(ts, 4);
      seq = (seq + 1) & 0xffff;
      if (seq % 8 === 0) ts = (ts + 3000) >>> 0;
      try { track.sendMessageBinary(pkt); } catch { return; }
      sent++;
    }
    if (perMs > 0) {
      await sleep(1);
    } else {
      try { dc.sendMessage(`rtp-mark ${sent}`); } catch { return; }
      if (sent > window) await waitBack(sent - window);
      else await new Promise(setImmediate);
    }
  }
  const wall = (Date.now() - t0) / 1000;
  if (perMs === 0) {
    try { dc.sendMessage(`rtp-mark ${sent}`); } catch {}
    await waitBack(sent);
  }
  // Half a second for what is still queued, as the native answerer waits.
  await sleep(500);
  const cpu = process.cpuUsage(cpu0);
  log(`rtp-flood packets=${sent} cpu_s=${(cpu.user + cpu.system) / 1e6} wall_s=${wall}`);
}

async function floodChannel(dc) {
  const msg = crypto.randomBytes(o.dcMessage);
  const total = Math.ceil((o.dcFlood * 1e6) / msg.length);
  dc.setBufferedAmountLowThreshold(1 << 20);
  let low = null;
  dc.onBufferedAmountLow(() => low?.());
  for (let i = 0; i < total && !done; i++) {
    while (dc.bufferedAmount() > (4 << 20)) await new Promise((r) => { low = r; setTimeout(r, 20); });
    dc.sendMessageBinary(msg);
  }
  log('dc-flood done');
}

function answer(env) {
  pc = new ndc.PeerConnection('ldc-answerer', { iceServers: [], disableAutoNegotiation: true });
  pc.onLocalCandidate((c, mid) => emit('envelope', {
    v: 1, kind: 'candidate', candidate: { candidate: c.replace(/^a=/, ''), sdpMid: mid, sdpMLineIndex: 0 },
  }));
  pc.onStateChange((s) => { if (s === 'closed' || s === 'failed') log(`peer ${s}`); });
  pc.onDataChannel((dc) => {
    dc.onMessage((m) => {
      if (typeof m !== 'string') return;
      if (m.startsWith('rtp-mark ')) {
        marks.back = Math.max(marks.back, Number(m.slice(9)));
        marks.wake?.();
      } else {
        emit('data', m);
      }
    });
    const opened = () => {
      for (let i = 0; i < o.texts; i++) dc.sendMessage(`msg-${i}`);
      if (o.dcFlood) floodChannel(dc);
      if (o.rtpFlood != null) floodTrack.then((t) => floodRtp(t.track, dc, t.pt, t.ssrc));
    };
    if (dc.isOpen()) opened(); else dc.onOpen(opened);
  });
  pc.setRemoteDescription(env.sdp, 'offer');
  const video = videoOf(env.sdp);
  if (video && video.pt != null) {
    const ssrc = crypto.randomBytes(4).readUInt32BE(0) >>> 1;
    const media = new ndc.Video(video.mid, 'SendOnly');
    media.addH264Codec(video.pt, video.fmtp);
    media.addSSRC(ssrc, 'vor-screen', 'vor-screen', 'screen');
    const track = pc.addTrack(media);
    const cfg = new ndc.RtpPacketizationConfig(ssrc, 'vor-screen', video.pt, 90000);
    if (o.rtpFlood == null) {
      const packetizer = new ndc.H264RtpPacketizer('StartSequence', cfg, 1200);
      packetizer.addToChain(new ndc.RtcpSrReporter(cfg));
      packetizer.addToChain(new ndc.RtcpNackResponder());
      track.setMediaHandler(packetizer);
    }
    track.onOpen(() => {
      if (o.rtpFlood != null) floodTrackOpen({ track, pt: video.pt, ssrc });
      else if (o.recorded) streamRecording(track, cfg);
    });
  }
  pc.setLocalDescription('answer');
  emit('envelope', { v: 1, kind: 'answer', sdp: pc.localDescription().sdp });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let env;
  try {
    env = JSON.parse(line).envelope;
  } catch {
    log(`unreadable input line: ${line.slice(0, 80)}`);
    return;
  }
  if (!env) return;
  if (env.kind === 'offer' && !pc) answer(env);
  else if (env.kind === 'candidate' && pc) {
    try { pc.addRemoteCandidate(env.candidate.candidate, env.candidate.sdpMid); } catch (e) { log(`candidate refused: ${e.message}`); }
  } else if (env.kind === 'bye') finish();
}).on('close', finish);
process.on('SIGTERM', finish);
