// Set-up and throughput of this stack beside libdatachannel (npm node-datachannel),
// in one run, each answerer speaking the answerer protocol of ../README.md: the
// native answerer (rtc::Peer) and ldc_answerer.mjs, both streaming the same recorded
// H.264 test stream (record_h264.py). Prints one table, judges nothing:
//   (a) a node-datachannel offerer (receive-only H.264 and a data channel): time from
//       making the offer to the open data channel, and to the first RTP packet;
//   (b) Chromium offering (offer_page.js): time from the offer to the first decoded
//       picture;
//   (c) RTP send: each answerer process sends RTP packets with 1200-byte payloads
//       (--rtp-flood) to the same native receiver (rtp_receiver.cpp, --receiver), as
//       fast as the receiver takes them and then at 100 Mbit/s: packets per second,
//       and the processor time per 1 Mbit/s of the whole answerer process (getrusage
//       over the flood), what a user pays (this stack's through rtc::Peer, the
//       product's send path, libdatachannel's with Node.js); beside them the share
//       of the packets that arrived and the receiver's own processor time, which
//       shows that it was not the limit;
//   (d) data-channel throughput, 16 and 32 KiB binary messages, the answerer sending
//       to the node-datachannel offerer: MB/s as they arrived, and the processor time
//       per MB of the whole answerer process (/proc/PID/stat, from the open channel
//       to the last byte's arrival, when the flood has gone). The CPU rows' ratio is
//       libdatachannel's over this stack's, so that above 1 is better on every row
//       of (d).
// (a) and (b) are medians of 5 with the lowest and highest, (c) and (d) medians of 5
// (each of 1 with --quick). Each answerer runs on the same two cores (--sender-cores,
// taskset; "6,7" by default), the receiver on two others (--receiver-cores, "4,5"),
// so that neither sender gets more of a shared machine than the other; "" leaves
// them unpinned.
//
//   node ldc_bench.mjs [--quick] [--verbose] [--send-only] [--dc-only] [--sender-cores LIST]
//                      [--receiver-cores LIST] --answerer PATH --receiver PATH
//
// --send-only runs (c) alone, --dc-only (d) alone.
//
// Run inside isolated.sh (run_bench.sh ldc): everything stays in the namespace, on
// a veth pair whose both ends are here (libdatachannel gathers no loopback
// candidates, so the peers meet on 10.78.0.1).
import ndc from 'node-datachannel';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { closeChromium, launchChromium, median, printTable, run, servePages, sleep, startAnswerer } from './bench_common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ADDR = '10.78.0.1';

const o = { quick: false, verbose: false, sendOnly: false, dcOnly: false, answerer: null, receiver: null,
  senderCores: '6,7', receiverCores: '4,5' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--quick') o.quick = true;
  else if (a === '--verbose') o.verbose = true;
  else if (a === '--send-only') o.sendOnly = true;
  else if (a === '--dc-only') o.dcOnly = true;
  else if (a === '--answerer') o.answerer = process.argv[++i];
  else if (a === '--receiver') o.receiver = process.argv[++i];
  else if (a === '--sender-cores') o.senderCores = process.argv[++i];
  else if (a === '--receiver-cores') o.receiverCores = process.argv[++i];
  else {
    console.error(`ldc_bench: unknown option ${a}`);
    process.exit(2);
  }
}
if (!o.answerer || !o.receiver) {
  console.error('usage: node ldc_bench.mjs [--quick] [--verbose] [--send-only] [--dc-only] --answerer PATH --receiver PATH');
  process.exit(2);
}
const note = (l) => { if (o.verbose) console.error(l); };
// A command line on those cores, where taskset is at hand.
const hasTaskset = fs.existsSync('/usr/bin/taskset');
const pinned = (cores, argv) => (cores && hasTaskset ? ['/usr/bin/taskset', '-c', cores, ...argv] : argv);
const runs = o.quick ? 1 : 5;

// A node-datachannel offerer (receive-only H.264 at 102, channel "vor") against one
// answerer: when the channel opened, the first RTP packet came, and what the
// channel carried, in ms from making the offer.
// With cpuUpTo, the answerer process's processor time (s) when the channel opened
// and when that many bytes had come.
async function ndcOffer(argv, { until, timeoutMs = 15000, cpuUpTo = 0 }) {
  const pc = new ndc.PeerConnection('offerer', { iceServers: [], disableAutoNegotiation: true });
  const r = { open: null, rtp: null, first: null, last: null, bytes: 0, rtpPackets: 0, error: null,
    cpuOpen: null, cpuDone: null };
  let answered = false;
  const early = [];
  const onEnvelope = (env) => {
    try {
      if (env.kind === 'answer') {
        pc.setRemoteDescription(env.sdp, 'answer');
        answered = true;
        for (const c of early.splice(0)) pc.addRemoteCandidate(c.candidate, c.sdpMid);
      } else if (env.kind === 'candidate') {
        if (answered) pc.addRemoteCandidate(env.candidate.candidate, env.candidate.sdpMid);
        else early.push(env.candidate);
      }
    } catch (e) {
      r.error ??= `offerer: ${e.message}`;
    }
  };
  const answerer = startAnswerer(argv, { onEnvelope, note, onLog: (l) => note(`answerer: ${l}`) });
  await sleep(400);  // the answerer's start-up is not set-up time
  let t0 = 0;
  const ms = () => Date.now() - t0;
  const video = new ndc.Video('0', 'RecvOnly');
  video.addH264Codec(102, 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f');
  const track = pc.addTrack(video);
  track.onMessage(() => {
    r.rtpPackets++;
    r.rtp ??= ms();
  });
  pc.onLocalDescription((sdp, type) => answerer.send({ v: 1, kind: type, sdp }));
  pc.onLocalCandidate((c, mid) => answerer.send({
    v: 1, kind: 'candidate', candidate: { candidate: c.replace(/^a=/, ''), sdpMid: mid, sdpMLineIndex: 0 },
  }));
  t0 = Date.now();
  const dc = pc.createDataChannel('vor');
  dc.onOpen(() => {
    r.open ??= ms();
    if (cpuUpTo) r.cpuOpen ??= processCpu(answerer.child.pid);
  });
  dc.onMessage((m) => {
    if (typeof m === 'string') {
      // The flooding answerer's marks go back at once: they pace it to what arrives.
      if (m.startsWith('rtp-mark ')) try { dc.sendMessage(m); } catch {}
      return;
    }
    r.first ??= ms();
    r.last = ms();
    r.bytes += m.byteLength ?? m.length;
    if (cpuUpTo && r.bytes >= cpuUpTo) r.cpuDone ??= processCpu(answerer.child.pid);
  });
  pc.setLocalDescription('offer');
  const end = Date.now() + timeoutMs;
  while (!until(r, answerer) && !r.error && !answerer.exited && Date.now() < end) await sleep(5);
  if (!until(r, answerer) && !r.error) r.error = answerer.exited ? 'the answerer ended' : 'timed out';
  try { dc.close(); } catch {}
  try { pc.close(); } catch {}
  await answerer.stop();
  r.logs = answerer.logs;
  return r;
}

// A process's processor time so far, all its threads, in seconds.
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
function processCpu(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / clockTicks;  // utime and stime
  } catch {
    return null;
  }
}

// The native receiver (rtp_receiver.cpp) offering to one answerer, the two processes'
// lines relayed: resolves once until(r, answerer) holds, with the receiver's counts
// then (r.stats) and the answerer's log.
async function nativeOffer(argv, { until, timeoutMs = 15000 }) {
  const rxArgv = pinned(o.receiverCores, [o.receiver, '--address', ADDR]);
  const rx = spawn(rxArgv[0], rxArgv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  const r = { offer: null, open: false, rtp: false, stats: null, error: null, exited: false };
  rx.on('exit', () => { r.exited = true; });
  rx.on('error', (e) => { r.exited = true; r.error ??= `receiver: ${e.message}`; });
  rx.stdin.on('error', () => {});
  const toRx = (m) => { if (!r.exited) rx.stdin.write(JSON.stringify(m) + '\n'); };
  readline.createInterface({ input: rx.stderr }).on('line', (l) => note(`receiver stderr: ${l}`));
  readline.createInterface({ input: rx.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.offer) r.offer = m.offer;
    if (m.event === 'open') r.open = true;
    if (m.event === 'rtp') r.rtp = true;
    if (m.stats) r.stats = m.stats;
    if (m.failed) r.error ??= `receiver: ${m.failed}`;
  });
  const answerer = startAnswerer(argv, {
    onEnvelope: (env) => {
      if (env.kind === 'answer') toRx({ answer: env.sdp });
      else if (env.kind === 'candidate' && env.candidate) toRx({ candidate: env.candidate.candidate });
    },
    note,
    onLog: (l) => note(`answerer: ${l}`),
  });
  const end = Date.now() + timeoutMs;
  const wait = async (f) => {
    while (!f() && !r.error && !r.exited && !answerer.exited && Date.now() < end) await sleep(5);
    return f();
  };
  try {
    if (!await wait(() => r.offer)) throw new Error('no offer');
    await sleep(400);  // the answerer's start-up
    answerer.send({ v: 1, kind: 'offer', sdp: r.offer });
    if (!await wait(() => until(r, answerer))) throw new Error('not done');
    await sleep(200);  // the last datagrams on their way
    toRx({ stats: true });
    r.stats = null;
    if (!await wait(() => r.stats)) throw new Error('no stats');
  } catch {
    r.error ??= answerer.exited ? 'the answerer ended' : r.exited ? 'the receiver ended' : 'timed out';
  }
  await answerer.stop();
  rx.stdin.end();
  for (let i = 0; i < 30 && !r.exited; i++) await sleep(100);
  if (!r.exited) rx.kill('SIGKILL');
  r.logs = answerer.logs;
  return r;
}

// Chromium offering to one answerer: ms from the offer to the first decoded picture.
async function chromiumOffer(context, url, argv) {
  const page = await context.newPage();
  let q = Promise.resolve();
  const answerer = startAnswerer(argv, {
    onEnvelope: (env) => {
      q = q.then(() => page.evaluate((e) => window.flReceive(e), env)).catch(() => {});
    },
    note,
  });
  try {
    await page.exposeFunction('flSend', (env) => answerer.send(env));
    await page.goto(url);
    await sleep(400);
    const t0 = Date.now();
    await page.evaluate((cfg) => window.flStart(cfg), {
      iceServers: [], envelopeIce: [], relay: false, audio: false, h264Only: true, texts: 0, payloadType: 102,
    });
    for (const end = t0 + 15000; Date.now() < end;) {
      const st = await page.evaluate(() => window.flStatus());
      if (st.video && st.video.framesDecoded > 0) return { ms: Date.now() - t0 };
      if (st.errors.length) return { error: st.errors.join('; ') };
      if (answerer.exited) return { error: 'the answerer ended' };
      await sleep(10);
    }
    return { error: 'no decoded picture within 15 s' };
  } finally {
    await page.close().catch(() => {});
    await answerer.stop();
  }
}

// The median of runs runs, with the lowest and the highest.
async function medianOf(label, f) {
  const got = [];
  let error = null;
  for (let i = 0; i < runs; i++) {
    const r = await f();
    if (r.error || r.value == null) error ??= r.error ?? 'no figure';
    else got.push(r.value);
  }
  note(`${label}: ${JSON.stringify(got)}${error ? ` (${error})` : ''}`);
  return { value: median(got), low: got.length ? Math.min(...got) : null, high: got.length ? Math.max(...got) : null,
    error: got.length ? null : error };
}

// The namespace's UDP counters (/proc/net/snmp is the run's own network namespace's):
// datagrams dropped at a full receive buffer, and sends refused at a full send buffer.
function udpCounters() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  if (lines.length < 2) return { rcvbuf: 0, sndbuf: 0 };
  const names = lines[0].split(/\s+/);
  const values = lines[1].split(/\s+/).map(Number);
  const get = (n) => values[names.indexOf(n)] ?? 0;
  return { rcvbuf: get('RcvbufErrors'), sndbuf: get('SndbufErrors') };
}

// One --rtp-flood run of an answerer at mbit (0: as fast as the receiver takes
// them) into the native receiver: packets per second sent, and the answerer
// process's processor time per 1 Mbit/s of SRTP (header, payload and the 16-byte tag
// of AES-GCM, the profile both pick here; the header extensions of either are left
// out, so both count the same bytes); the share of the packets that arrived, and the
// receiver's own processor time (its one thread's, and its whole process's) over
// the span from its first packet to its last, in cores.
async function sendCost(argv, mbit) {
  const seconds = o.quick ? 1 : 3;
  const udp0 = udpCounters();
  const r = await nativeOffer([...argv, '--rtp-flood', String(mbit), '--flood-seconds', String(seconds)], {
    until: (x, a) => a.logs.some((l) => l.startsWith('rtp-flood ')), timeoutMs: 15000 + seconds * 1000,
  });
  const line = r.logs.find((l) => l.startsWith('rtp-flood '));
  if (!line || !r.stats) return { error: r.error ?? 'no rtp-flood figure' };
  const packets = Number(/packets=(\d+)/.exec(line)[1]);
  const cpu = Number(/cpu_s=([\d.e-]+)/.exec(line)[1]);
  const wall = Number(/wall_s=([\d.e-]+)/.exec(line)[1]);
  const mbits = (packets * (12 + 1200 + 16) * 8) / 1e6;
  const s = r.stats;
  note(`rtp send: ${line}; receiver ${JSON.stringify(s)}`);
  const udp1 = udpCounters();
  return {
    udpRcvbuf: udp1.rcvbuf - udp0.rcvbuf, udpSndbuf: udp1.sndbuf - udp0.sndbuf,
    pps: packets / wall, cpu: (cpu / mbits) * 1e6, cores: cpu / wall, arrived: packets ? s.packets / packets : 0,
    rxThread: s.span_s > 0 ? s.thread_cpu_s / s.span_s : 0, rxProcess: s.span_s > 0 ? s.cpu_s / s.span_s : 0,
    rxPps: s.span_s > 0 ? s.packets / s.span_s : 0, rejected: s.rejected,
  };
}

// The send runs, this stack and libdatachannel in turn, runs times each: the medians.
async function sendRows(ours, theirs) {
  const rows = [];
  for (const [mbit, label] of [[0, 'as fast as taken'], [100, 'at 100 Mbit/s']]) {
    const got = { ours: [], theirs: [] };
    const errors = {};
    for (let i = 0; i < (o.quick ? 1 : 5); i++) {
      for (const [key, argv] of [['ours', ours], ['theirs', theirs]]) {
        const r = await sendCost(argv, mbit);
        if (r.error) errors[key] ??= r.error;
        else got[key].push(r);
      }
    }
    note(`rtp send ${label}: ${JSON.stringify(got)}`);
    const fig = (key, f) => (got[key].length
      ? { value: median(got[key].map(f)), low: Math.min(...got[key].map(f)), high: Math.max(...got[key].map(f)) }
      : { error: errors[key] });
    const m = (key, f) => median(got[key].map(f));
    const extra = (key) => got[key].length
      ? { extra: `${m(key, (r) => r.pps).toFixed(0)} packets/s, ${m(key, (r) => r.cores).toFixed(2)} cores busy; ` +
        `the receiver got ${(m(key, (r) => r.arrived) * 100).toFixed(1)}% of them, ` +
        `${m(key, (r) => r.rxPps).toFixed(0)} packets/s, its thread ${m(key, (r) => r.rxThread).toFixed(2)} ` +
        `cores busy (its process ${m(key, (r) => r.rxProcess).toFixed(2)})` +
        (m(key, (r) => r.rejected) > 0 ? `, ${m(key, (r) => r.rejected)} that did not unprotect` : '') +
        `; UDP datagrams dropped at a full receive buffer ${m(key, (r) => r.udpRcvbuf)}, ` +
        `sends refused at a full send buffer ${m(key, (r) => r.udpSndbuf)}` }
      : {};
    if (mbit === 0) {
      rows.push([`RTP send ${label}`, fig('ours', (r) => r.pps), fig('theirs', (r) => r.pps), 'packets/s']);
      rows.push([`RTP send ${label}: arrived`, fig('ours', (r) => r.rxPps), fig('theirs', (r) => r.rxPps),
        'packets/s']);
    }
    rows.push([`RTP send ${label}: process cpu per 1 Mbit/s`, { ...fig('ours', (r) => r.cpu), ...extra('ours') },
      { ...fig('theirs', (r) => r.cpu), ...extra('theirs') }, 'us/s', 1]);
  }
  return rows;
}

// One data-channel flood of an answerer: MB/s as the bytes arrived, and its whole
// process's processor time per MB.
async function flood(argv, message) {
  const mb = o.quick ? 8 : 64;
  const r = await ndcOffer([...argv, '--dc-flood', String(mb), '--dc-message', String(message)], {
    until: (x) => x.bytes >= mb * 1e6, timeoutMs: 60000, cpuUpTo: mb * 1e6,
  });
  if (r.error) return { error: r.error };
  if (r.cpuOpen == null || r.cpuDone == null) return { error: 'no processor time for the answerer' };
  const mbs = r.bytes / 1e6;
  return { mbps: mbs / ((r.last - r.first) / 1000), cpu: ((r.cpuDone - r.cpuOpen) / mbs) * 1000 };
}

// The data-channel rows, this stack and libdatachannel in turn, runs times each.
async function floodRows(ours, theirs) {
  const rows = [];
  for (const kib of [16, 32]) {
    const got = { ours: [], theirs: [] };
    const errors = {};
    for (let i = 0; i < runs; i++) {
      for (const [key, argv] of [['ours', ours], ['theirs', theirs]]) {
        const r = await flood(argv, kib * 1024);
        if (r.error) errors[key] ??= r.error;
        else got[key].push(r);
      }
    }
    note(`data channel ${kib} KiB: ${JSON.stringify(got)}`);
    const fig = (key, f) => (got[key].length
      ? { value: median(got[key].map(f)), low: Math.min(...got[key].map(f)), high: Math.max(...got[key].map(f)) }
      : { error: errors[key] });
    rows.push([`data channel, ${kib} KiB messages`, fig('ours', (r) => r.mbps), fig('theirs', (r) => r.mbps),
      'MB/s', 1]);
    rows.push([`data channel, ${kib} KiB messages: process cpu per MB (ratio theirs/ours)`,
      fig('ours', (r) => r.cpu), fig('theirs', (r) => r.cpu), 'ms', 2, true]);
  }
  return rows;
}

function table(rows) {
  // lowerIsBetter: the ratio is theirs over ours.
  const cells = rows.map(([label, ours, theirs, unit, digits = 0, lowerIsBetter = false]) => {
    const spread = (x) => (x.low != null && x.high != null && runs > 1
      ? ` (${x.low.toFixed(digits)}-${x.high.toFixed(digits)})` : '');
    const fmt = (x) => (x.value == null ? `n/a` : `${x.value.toFixed(digits)} ${unit}${spread(x)}`);
    const [a, b] = lowerIsBetter ? [theirs, ours] : [ours, theirs];
    const ratio = a.value != null && b.value != null && b.value !== 0 ? (a.value / b.value).toFixed(2) : 'n/a';
    return [label, fmt(ours), fmt(theirs), ratio];
  });
  printTable(['measure', 'this stack', 'libdatachannel', 'ratio'], cells);
  for (const [label, ours, theirs] of rows) {
    if (ours.error) console.log(`${label}, this stack: ${ours.error}`);
    if (theirs.error) console.log(`${label}, libdatachannel: ${theirs.error}`);
    if (ours.extra) console.log(`${label}, this stack: ${ours.extra}`);
    if (theirs.extra) console.log(`${label}, libdatachannel: ${theirs.extra}`);
  }
}

async function main() {
  console.log(`ldc_bench: this stack beside libdatachannel ${ndc.getLibraryVersion?.() ?? ''}, on ${ADDR} in the run's ` +
    `own namespace${o.quick ? ' (quick: one run each, short floods)'
      : `; set-up figures are medians of ${runs} (lowest-highest), RTP send and data channel medians of 5`}` +
    (hasTaskset && o.senderCores ? `; each answerer on cores ${o.senderCores}` : '') +
    (hasTaskset && o.receiverCores ? `, the receiver on ${o.receiverCores}` : ''));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-ldc-bench-'));
  await run('ip', ['link', 'add', 'name', 'fl-da', 'type', 'veth', 'peer', 'name', 'fl-db']);
  await run('ip', ['addr', 'add', `${ADDR}/24`, 'dev', 'fl-da']);
  await run('ip', ['link', 'set', 'fl-da', 'up']);
  await run('ip', ['link', 'set', 'fl-db', 'up']);
  let context = null;
  let server = null;
  try {
    const rec = path.join(tmp, 'stream.h264');
    await run('/usr/bin/python3', [path.join(here, '..', 'record_h264.py'), rec, '--size', '320x240', '--frames', '90']);
    const ours = pinned(o.senderCores, [o.answerer, '--recorded', rec, '--texts', '0']);
    const theirs = pinned(o.senderCores,
      [process.execPath, path.join(here, 'ldc_answerer.mjs'), '--recorded', rec, '--texts', '0']);
    const setup = (argv, key) => medianOf(`${key} ${argv === ours ? "this stack" : "libdatachannel"}`, async () => {
      const r = await ndcOffer(argv, { until: (x) => x.open != null && x.rtp != null });
      return { value: r[key], error: r.error };
    });
    const rows = [];
    if (!o.sendOnly && !o.dcOnly) {
      rows.push(['node-datachannel offers: data channel open', await setup(ours, 'open'), await setup(theirs, 'open'), 'ms']);
      rows.push(['node-datachannel offers: first RTP packet', await setup(ours, 'rtp'), await setup(theirs, 'rtp'), 'ms']);

      server = await servePages({ '/': path.join(here, '..', 'offer_page.js') });
      const url = `http://127.0.0.1:${server.address().port}/`;
      context = await launchChromium(path.join(tmp, 'profile'));
      const decoded = (argv) => medianOf(`decoded ${argv === ours ? "this stack" : "libdatachannel"}`, async () => {
        const r = await chromiumOffer(context, url, argv);
        return { value: r.ms, error: r.error };
      });
      rows.push(['Chromium offers: first decoded picture', await decoded(ours), await decoded(theirs), 'ms']);
      await closeChromium(context);
      context = null;
    }
    if (!o.dcOnly) rows.push(...await sendRows(ours, theirs));
    if (!o.sendOnly) rows.push(...await floodRows(ours, theirs));
    table(rows);
    if (!o.dcOnly) {
      console.log('(RTP send: both answerers into one native receiver; the whole answerer process, getrusage over ' +
        'the flood; libdatachannel\'s with Node.js)');
    }
    if (!o.sendOnly) console.log('(data channel: each answerer into the same node-datachannel offerer; the whole answerer process ' +
      'from the open channel to the last byte\'s arrival; libdatachannel\'s with Node.js)');
  } finally {
    if (context) await closeChromium(context);
    if (server) server.close();
    await run('ip', ['link', 'del', 'fl-da']).catch(() => {});
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(0);
}

main().catch((e) => {
  console.log(`ldc_bench: ${e.stack || e.message}`);
  process.exit(1);
});
