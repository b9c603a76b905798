// Chromium as the offering viewer, driving an answerer program (README.md).
//
//   node browser_offer.mjs [--width 320] [--height 240] [--texts 10] [--relay] [--audio]
//        [--h264-only] [--link-reports N] [--timeout 45] [--verbose] -- ANSWERER ARGS...
//
// Starts the answerer, serves the test page on 127.0.0.1, launches headless Chromium
// on it and relays envelopes both ways. Passes when the page has decoded H.264 frames
// of the given size, got "msg-0".."msg-<N-1>" in order, the answerer has reported
// "page-0".."page-<N-1>", and (with --relay, through a private coturn) the selected
// candidate pair is relayed. With --link-reports N (for an answerer run with
// --link-log 1) also the answerer's last N link reports, once a second, each with
// a loss, a round-trip time and an estimate. Exit 0 on pass, 1 with the reason. Run it inside
// isolated.sh: Chromium calls out to the network at start.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TURN = { user: 'fl-e2e', password: 'fl-e2e-secret', realm: 'fernlight.test' };

function usage(msg) {
  console.error(`browser_offer: ${msg}\nusage: node browser_offer.mjs [--width N] [--height N] [--texts N] ` +
    '[--relay] [--audio] [--h264-only] [--link-reports N] [--timeout S] [--verbose] -- ANSWERER ARGS...');
  process.exit(2);
}

function parseArgs(argv) {
  const cut = argv.indexOf('--');
  if (cut < 0 || cut === argv.length - 1) usage('no answerer command after --');
  const o = {
    width: 320, height: 240, texts: 10, relay: false, audio: false, h264Only: false, linkReports: 0, timeout: 45,
    verbose: false, chromium: process.env.FL_CHROMIUM || '/usr/bin/chromium', answerer: argv.slice(cut + 1),
  };
  const own = argv.slice(0, cut);
  for (let i = 0; i < own.length; i++) {
    const a = own[i];
    const num = () => {
      const v = Number(own[++i]);
      if (!Number.isFinite(v) || v <= 0) usage(`${a} needs a positive number`);
      return v;
    };
    if (a === '--width') o.width = num();
    else if (a === '--height') o.height = num();
    else if (a === '--texts') o.texts = num();
    else if (a === '--timeout') o.timeout = num();
    else if (a === '--link-reports') o.linkReports = num();
    else if (a === '--relay') o.relay = true;
    else if (a === '--audio') o.audio = true;
    else if (a === '--h264-only') o.h264Only = true;
    else if (a === '--verbose') o.verbose = true;
    else if (a === '--chromium') o.chromium = own[++i];
    else usage(`unknown option ${a}`);
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const t0 = Date.now();
// The answerer's own set-up times, when it reports them.
const setupOf = (lines) => {
  const prefix = 'answerer: set-up: ';
  const found = lines.map((l) => l.indexOf(prefix)).map((at, i) => (at < 0 ? null : lines[i].slice(at + prefix.length)))
    .filter((l) => l !== null);
  return found.length ? `; set-up: ${found.join('; ')}` : '';
};
const logs = [];
function note(line) {
  const l = `[${((Date.now() - t0) / 1000).toFixed(2)}] ${line}`;
  logs.push(l);
  if (opts.verbose) console.error(l);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function stunAnswers(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    const tid = crypto.randomBytes(12);
    const req = Buffer.concat([Buffer.from([0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42]), tid]);
    const done = (ok) => { clearTimeout(timer); s.close(); resolve(ok); };
    const timer = setTimeout(() => done(false), 200);
    s.on('error', () => done(false));
    s.on('message', (m) => done(m.length >= 20 && m.subarray(8, 20).equals(tid)));
    s.send(req, port, '127.0.0.1');
  });
}

// Every process this driver starts, so that cleanup ends exactly these.
const children = [];
function track(name, child) {
  const entry = { name, child, exited: false, code: null };
  child.on('exit', (code, sig) => { entry.exited = true; entry.code = code ?? sig; note(`${name} exited (${entry.code})`); });
  // A program that could not start never exits; it counts as gone.
  child.on('error', (e) => { entry.exited = true; entry.code = e.message; child.emit('fl-gone'); });
  child.on('exit', () => child.emit('fl-gone'));
  children.push(entry);
  return entry;
}
async function stopChild(entry, graceMs = 3000) {
  if (!entry || entry.exited) return;
  const gone = new Promise((r) => entry.child.once('fl-gone', () => r(true)));
  entry.child.kill('SIGTERM');
  if (await Promise.race([gone, sleep(graceMs).then(() => false)])) return;
  entry.child.kill('SIGKILL');
  await Promise.race([gone, sleep(graceMs)]);
}

async function startCoturn(dir) {
  const port = await freeUdpPort();
  const args = ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
    '--lt-cred-mech', `--user=${TURN.user}:${TURN.password}`, `--realm=${TURN.realm}`, '--no-tls', '--no-dtls',
    '--allow-loopback-peers', '--no-cli', `--pidfile=${dir}/turnserver.pid`, `--userdb=${dir}/turndb`,
    `--log-file=${dir}/turnserver.log`, '--no-stdout-log', '--simple-log'];
  const entry = track('turnserver', spawn('turnserver', args, { stdio: 'ignore' }));
  const spawnError = new Promise((resolve) => entry.child.once('error', resolve));
  // A bound against a broken coturn, far beyond its start on a loaded machine.
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    const err = await Promise.race([spawnError, sleep(0).then(() => null)]);
    if (err) throw new Error(`turnserver could not start (${err.message}); Debian package coturn`);
    if (entry.exited) throw new Error(`turnserver exited with ${entry.code}`);
    if (await stunAnswers(port)) return { entry, port };
  }
  throw new Error(`turnserver did not answer on 127.0.0.1:${port}`);
}

function coturnLog(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'turnserver.log'), 'utf8').split('\n').slice(-20).join('\n');
  } catch {
    return '(no coturn log)';
  }
}

function servePage() {
  const html = '<!doctype html><meta charset="utf-8"><title>fernlight e2e viewer</title>' +
    '<script src="/offer_page.js"></script>';
  const js = fs.readFileSync(path.join(here, 'offer_page.js'));
  const server = http.createServer((req, res) => {
    if (req.url === '/') res.writeHead(200, { 'content-type': 'text/html' }).end(html);
    else if (req.url === '/offer_page.js') res.writeHead(200, { 'content-type': 'text/javascript' }).end(js);
    else res.writeHead(204).end();  // favicon and the like
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The answerer program: envelopes in on stdin, JSON lines out on stdout.
function startAnswerer(onEnvelope, state) {
  const [cmd, ...args] = opts.answerer;
  const entry = track('answerer', spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] }));
  entry.child.on('error', (e) => { state.error = `answerer could not start: ${e.message}`; });
  entry.child.stdin.on('error', () => {});  // a closed pipe shows as the exit
  readline.createInterface({ input: entry.child.stderr }).on('line', (l) => note(`answerer stderr: ${l}`));
  readline.createInterface({ input: entry.child.stdout }).on('line', (line) => {
    if (!line.trim()) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      state.error ??= `answerer wrote a line that is not JSON: ${JSON.stringify(line.slice(0, 200))}`;
      return;
    }
    const keys = msg && typeof msg === 'object' && !Array.isArray(msg) ? Object.keys(msg) : [];
    if (keys.length !== 1) {
      state.error ??= `answerer line is not an object with one member: ${line.slice(0, 200)}`;
    } else if (keys[0] === 'log') {
      note(`answerer: ${msg.log}`);
      const link = /^link estimate=(\d+) loss=(\S+) rtt_ms=\d+ relay=[01] rtt_us=(\d+)$/.exec(msg.log);
      if (link) state.links.push({ at: Date.now(), estimate: Number(link[1]), loss: Number(link[2]), rttUs: Number(link[3]) });
    } else if (keys[0] === 'data') {
      state.reported.push(msg.data);
    } else if (keys[0] === 'envelope') {
      const env = msg.envelope;
      if (!env || env.v !== 1 || !['answer', 'candidate', 'bye'].includes(env.kind)) {
        state.error ??= `answerer sent a bad envelope: ${line.slice(0, 300)}`;
        return;
      }
      note(`answerer envelope: ${env.kind}${env.kind === 'candidate' ? ' ' + env.candidate?.candidate : ''}`);
      if (env.kind === 'answer') state.answer = env.sdp;
      onEnvelope(env);
    } else {
      state.error ??= `answerer line with unknown member ${keys[0]}`;
    }
  });
  return {
    entry,
    send(env) {
      if (!entry.exited) entry.child.stdin.write(JSON.stringify({ envelope: env }) + '\n');
    },
  };
}

function missing(st, state) {
  const out = [];
  const want = Array.from({ length: opts.texts }, (_, i) => `msg-${i}`);
  const sent = Array.from({ length: opts.texts }, (_, i) => `page-${i}`);
  const v = st?.video;
  if (!v || v.framesDecoded <= 0) {
    out.push(`no decoded frames (${v ? `${v.packetsReceived} packets received` : 'no inbound video'})`);
  } else if (v.frameWidth !== opts.width || v.frameHeight !== opts.height) {
    out.push(`frames are ${v.frameWidth}x${v.frameHeight}, want ${opts.width}x${opts.height}`);
  }
  if (v && v.codec && v.codec.toLowerCase() !== 'video/h264') out.push(`video codec is ${v.codec}, want video/H264`);
  if (st && st.offeredPT !== 102) out.push('the offer does not carry H.264 42e01f mode 1 as payload type 102');
  if (v && v.payloadType != null && v.payloadType !== 102) out.push(`video arrives as payload type ${v.payloadType}, want 102`);
  const texts = st?.texts ?? [];
  if (texts.length < want.length || want.some((t, i) => texts[i] !== t)) {
    out.push(`texts in the page ${JSON.stringify(texts)}, want ${JSON.stringify(want)}`);
  }
  if (state.reported.length < sent.length || sent.some((t, i) => state.reported[i] !== t)) {
    out.push(`answerer reported ${JSON.stringify(state.reported)}, want ${JSON.stringify(sent)}`);
  }
  if (opts.relay && st?.pair?.local !== 'relay') out.push(`selected pair is not relayed: ${JSON.stringify(st?.pair)}`);
  if (opts.linkReports) {
    const last = state.links.slice(-opts.linkReports);
    const full = (l) => l.estimate > 0 && l.loss >= 0 && l.loss <= 1 && l.rttUs > 0;
    const gaps = last.slice(1).map((l, i) => l.at - last[i].at);
    if (last.length < opts.linkReports || !last.every(full) || gaps.some((g) => g < 700 || g > 1300)) {
      out.push(`${opts.linkReports} link reports a second apart with loss, round trip and estimate; the last ones: ` +
        JSON.stringify(last.map((l) => ({ ...l, at: l.at - t0 }))));
    }
  }
  return out;
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-e2e-browser-'));
  const state = { reported: [], error: null, answer: null, links: [] };
  let server = null;
  let context = null;
  let answerer = null;
  let lastStatus = null;
  let code = 1;
  let verdict = '';
  // A step that hangs (a launch, an evaluate) still ends the run on time, as does a signal.
  let deadline;
  let stop;
  const stopped = new Promise((_, reject) => {
    stop = reject;
    deadline = setTimeout(() => reject(new Error(`timed out after ${opts.timeout} s`)), opts.timeout * 1000);
  });
  stopped.catch(() => {});
  process.on('SIGTERM', () => stop(new Error('stopped by SIGTERM')));
  process.on('SIGINT', () => stop(new Error('stopped by SIGINT')));
  const run = async () => {
    let ice = [];
    if (opts.relay) {
      const turn = await startCoturn(tmp);
      ice = [{ urls: [`turn:127.0.0.1:${turn.port}?transport=udp`], username: TURN.user, credential: TURN.password }];
      note(`coturn on 127.0.0.1:${turn.port}`);
    }
    server = await servePage();
    const url = `http://127.0.0.1:${server.address().port}/`;

    let page = null;
    const toPage = [];
    answerer = startAnswerer((env) => {
      if (page) page.evaluate((e) => window.flReceive(e), env).catch((e) => { state.error ??= `page: ${e.message}`; });
      else toPage.push(env);
    }, state);

    context = await launchChromium(path.join(tmp, 'profile'), {
      executablePath: opts.chromium, args: ['--headless', '--allow-loopback-in-peer-connection'],
    });
    const p = context.pages()[0] ?? await context.newPage();
    p.on('console', (m) => note(`page console ${m.type()}: ${m.text()}`));
    p.on('pageerror', (e) => { state.error ??= `page error: ${e.message}`; });
    await p.exposeFunction('flSend', (env) => {
      note(`page envelope: ${env.kind}${env.kind === 'candidate' ? ' ' + env.candidate.candidate : ''}`);
      answerer.send(env);
    });
    await p.goto(url);
    note(`browser up (${context.browser()?.version() ?? 'persistent context'})`);
    await p.evaluate((cfg) => window.flStart(cfg), {
      iceServers: ice, envelopeIce: ice, relay: opts.relay, audio: opts.audio, h264Only: opts.h264Only,
      texts: opts.texts, payloadType: 102,
    });
    page = p;
    for (const env of toPage.splice(0)) await p.evaluate((e) => window.flReceive(e), env);

    for (;;) {
      if (state.error) throw new Error(state.error);
      if (answerer.entry.exited) throw new Error(`answerer ended early (exit ${answerer.entry.code})`);
      lastStatus = await page.evaluate(() => window.flStatus());
      if (lastStatus.errors.length) throw new Error(`page: ${lastStatus.errors.join('; ')}`);
      if (lastStatus.connection === 'failed') throw new Error('connection failed');
      if (missing(lastStatus, state).length === 0) break;
      await sleep(100);
    }
    const v = lastStatus.video;
    return `PASS browser offer${opts.relay ? ' (relay)' : ''}: ${v.framesDecoded} frames of ${v.frameWidth}x${v.frameHeight} ` +
      `${v.codec} pt ${v.payloadType}, ${lastStatus.texts.length} texts in, ${state.reported.length} texts out, ` +
      `pair ${lastStatus.pair?.local}/${lastStatus.pair?.remote}, ${((Date.now() - t0) / 1000).toFixed(1)} s` +
      (opts.linkReports ? `; link reports ${JSON.stringify(state.links.slice(-opts.linkReports).map((l) => l.estimate))} bit/s, ` +
        `loss ${state.links.at(-1).loss}, rtt ${state.links.at(-1).rttUs} µs` : '') +
      setupOf(logs);
  };
  try {
    const running = run();
    running.catch(() => {});  // after a time-out its remaining steps fail as the browser closes
    verdict = await Promise.race([running, stopped]);
    code = 0;
  } catch (e) {
    code = 1;
    const why = missing(lastStatus, state);
    verdict = `FAIL browser offer${opts.relay ? ' (relay)' : ''}: ${e.message}` +
      (why.length ? `\n  missing: ${why.join('\n  missing: ')}` : '') +
      `\n  page state: ${JSON.stringify(lastStatus ? { ...lastStatus, texts: undefined } : null)}`;
    if (opts.relay) logs.push(`coturn log:\n${coturnLog(tmp)}`);
  } finally {
    clearTimeout(deadline);
    if (answerer && !answerer.entry.exited) {
      answerer.send({ v: 1, kind: 'bye' });
      answerer.entry.child.stdin.end();
      await Promise.race([new Promise((r) => answerer.entry.child.once('fl-gone', r)), sleep(3000)]);
    }
    if (context) await Promise.race([context.close().catch(() => {}), sleep(5000)]);
    for (const c of children) await stopChild(c);
    if (server) server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  if (code !== 0 && !opts.verbose) console.error(logs.slice(-80).join('\n'));
  (code === 0 ? console.log : console.error)(verdict);
  process.exit(code);
}

main();
