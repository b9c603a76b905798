// What the benchmark drivers share: system tools, an answerer process that speaks
// the answerer protocol of ../README.md, the pages' server, Chromium, the table, and
// the rig of the tests that stream to a Chromium viewer over the shaped link.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium as launchBrowser } from '../chromium.mjs';
import { run, sbin } from './commands.mjs';
import { openShapedLink, shapedLinkMissing } from './shaped_link.mjs';

export { run, sbin };

const here = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An answerer process: envelopes in through send, its envelopes to onEnvelope, its
// log lines to onLog and kept in logs; stop says bye, then ends it by its pid.
export function startAnswerer(argv, { onEnvelope, onLog = () => {}, note = () => {} }) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  const a = { child, exited: false, logs: [] };
  child.on('exit', () => { a.exited = true; });
  child.on('error', (e) => { a.exited = true; a.logs.push(e.message); });
  child.stdin.on('error', () => {});
  readline.createInterface({ input: child.stderr }).on('line', (l) => note(`answerer stderr: ${l}`));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.envelope) onEnvelope(m.envelope);
    if (typeof m.log === 'string') {
      a.logs.push(m.log);
      onLog(m.log);
    }
  });
  a.send = (env) => { if (!a.exited) child.stdin.write(JSON.stringify({ envelope: env }) + '\n'); };
  a.stop = async () => {
    if (a.exited) return;
    a.send({ v: 1, kind: 'bye' });
    child.stdin.end();
    for (let i = 0; i < 30 && !a.exited; i++) await sleep(100);
    if (!a.exited) child.kill('SIGKILL');
  };
  return a;
}

// Serves each page (a path and the script it loads, a file) on 127.0.0.1.
export function servePages(pages) {
  const scripts = new Map(Object.values(pages).map((file) => [`/${path.basename(file)}`, file]));
  const server = http.createServer((req, res) => {
    if (pages[req.url]) {
      res.writeHead(200, { 'content-type': 'text/html' })
        .end(`<!doctype html><meta charset="utf-8"><script src="/${path.basename(pages[req.url])}"></script>`);
    } else if (scripts.has(req.url)) {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(fs.readFileSync(scripts.get(req.url)));
    } else {
      res.writeHead(204).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Headless Chromium on a fresh profile. It gathers no loopback candidates: the
// peers meet on the run's veth. The camera grant gives real host addresses instead
// of mDNS names.
// Chromium headless for a benchmark or a test over the shaped link.
export const launchChromium = (profile, args = []) => launchBrowser(profile, { args: ['--headless', ...args] });

export const closeChromium = (context) => Promise.race([context.close().catch(() => {}), sleep(5000)]);

export const median = (v) => (v.length ? [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] : null);

// Rows of cells under a head, columns padded, "|" between them.
export function printTable(head, rows) {
  const w = head.map((_, i) => Math.max(...[head, ...rows].map((c) => String(c[i]).length)));
  const line = (c) => c.map((x, i) => String(x).padEnd(w[i])).join(' | ');
  console.log(line(head));
  console.log(w.map((n) => '-'.repeat(n)).join('-|-'));
  for (const c of rows) console.log(line(c));
}

// Envelopes one way through the link's candidate rewriting, in order; a candidate
// that cannot pass through the relay is left out.
export function rewriter(link, note, deliver) {
  let q = Promise.resolve();
  return (env) => {
    q = q.then(async () => {
      if (env.sdp) env = { ...env, sdp: await link.rewriteSdp(env.sdp) };
      if (env.kind === 'candidate') {
        const c = await link.rewriteCandidate(env.candidate.candidate);
        if (!c) return;
        env = { ...env, candidate: { ...env.candidate, candidate: c } };
      }
      await deliver(env);
    }).catch((e) => note(`envelope not passed on: ${e.message}`));
  };
}

// The native answerer streaming to a Chromium viewer page (offer_page.js at url)
// over the shaped link, connected and decoding: the page, the answerer and the
// page's status (flStatus). close ends both. page adds to the page's flStart config.
export async function openViewer(context, url, link, argv, note, pageConfig = {}) {
  const page = await context.newPage();
  const toPage = rewriter(link, note, (env) => page.evaluate((e) => window.flReceive(e), env));
  const answerer = startAnswerer(argv, { onEnvelope: (env) => toPage(env), note });
  const toAnswerer = rewriter(link, note, (env) => answerer.send(env));
  const close = async () => {
    await answerer.stop();
    await page.close().catch(() => {});
  };
  try {
    await page.exposeFunction('flSend', (env) => toAnswerer(env));
    await page.goto(url);
    await page.evaluate((cfg) => window.flStart(cfg), {
      iceServers: [], envelopeIce: [], relay: false, audio: false, h264Only: true, texts: 0, payloadType: 102,
      ...pageConfig,
    });
    const status = () => page.evaluate(() => window.flStatus());
    // Only a bound against a hang, within the test's own 90 s: on a busy machine an
    // answerer under the sanitizers once took longer than 20 s to connect.
    for (const end = Date.now() + 60000; ;) {
      const st = await status();
      if (st.errors.length) throw new Error(`page: ${st.errors.join('; ')}`);
      if (answerer.exited) throw new Error(`the answerer ended: ${answerer.logs.slice(-5).join('; ')}`);
      if ((st.video?.framesDecoded ?? 0) > 10) break;
      if (Date.now() > end) throw new Error(`no pictures within 60 s (${st.connection})`);
      await sleep(100);
    }
    return { page, answerer, status, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// A test of a Chromium viewer over the shaped link (run inside isolated.sh): exit 77
// when the link cannot be made here; otherwise the link, the pages' server and
// Chromium for body(context, url, link), which gives back { ok, line }; prints
// "PASS name: line" or "FAIL name: line" and exits 0 or 1. A benchmark gives ok
// null: "name: line", judged by no one, and exit 0.
export async function viewerTest(name, linkOptions, body) {
  const missing = await shapedLinkMissing();
  if (missing) {
    console.log(`${name}_test: skipped: ${missing}`);
    process.exit(77);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `fl-${name}-test-`));
  const link = await openShapedLink(linkOptions);
  let server = null;
  let context = null;
  let code = 1;
  try {
    server = await servePages({ '/': path.join(here, '..', 'offer_page.js') });
    context = await launchChromium(path.join(tmp, 'profile'));
    const r = await body(context, `http://127.0.0.1:${server.address().port}/`, link);
    console.log(r.ok == null ? `${name}: ${r.line}` : `${r.ok ? 'PASS' : 'FAIL'} ${name}: ${r.line}`);
    if (r.ok !== false) code = 0;
  } catch (e) {
    console.log(`FAIL ${name}: ${e.message}`);
  } finally {
    if (context) await closeChromium(context);
    if (server) server.close();
    await link.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(code);
}

// A test's options before "--" and the answerer's command line after it: each
// "--some-name" sets defaults' someName, a number where the default is one, true
// where it is a boolean. Exit 2 on a mistake.
export function parseTestArgs(name, argv, defaults) {
  const cut = argv.indexOf('--');
  const own = cut < 0 ? argv : argv.slice(0, cut);
  const o = { ...defaults, answerer: cut < 0 ? [] : argv.slice(cut + 1) };
  for (let i = 0; i < own.length; i++) {
    const key = own[i].startsWith('--') ? own[i].slice(2).replace(/-(.)/g, (_, c) => c.toUpperCase()) : null;
    if (typeof defaults[key] === 'boolean') o[key] = true;
    else if (typeof defaults[key] === 'number' && i + 1 < own.length) o[key] = Number(own[++i]);
    else {
      console.error(`${name}: unknown option ${own[i]}`);
      process.exit(2);
    }
  }
  if (!o.answerer.length) {
    console.error(`${name}: the answerer command goes after --`);
    process.exit(2);
  }
  return o;
}
