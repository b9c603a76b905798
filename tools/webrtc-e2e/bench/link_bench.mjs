// How a sender's send-side bandwidth estimate follows a shaped link (shaped_link.mjs):
// the cap starts at 2 Mbit/s, drops to 1, comes back to 2, then the relay drops 5% of
// the datagrams. Once a second it prints each sender's estimate and what the
// receiving page got; at the end one table of the times until the estimate settles
// within 20% of the cap (it stays there for the hold time) and the steady estimate
// under loss, one column per sender under test. Prints figures, judges nothing.
//
//   node link_bench.mjs [--quick] [--senders chromium,native] [--delay MS] [-- ANSWERER ARGS...]
//
// Senders: "chromium" (a page that answers with a canvas of noise, VP8 or whatever
// the two pages agree on; its estimate is getStats' availableOutgoingBitrate of the
// selected candidate pair) and "native" (the answerer program after --, streaming
// the test H.264 source padded to its estimate, or to 2.5 Mbit/s while it has none;
// its estimate comes from its "link" log lines, the peer's link reports, and reads
// "n/a" while they carry none). The receiver is
// always a Chromium page (offer_page.js, the viewer of the end-to-end tests), which
// makes the offer. Run inside isolated.sh (run_bench.sh link).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  closeChromium, launchChromium, median, printTable, rewriter, servePages, sleep, startAnswerer,
} from './bench_common.mjs';
import { openShapedLink } from './shaped_link.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const cut = argv.indexOf('--');
  const own = cut < 0 ? argv : argv.slice(0, cut);
  const o = { quick: false, senders: null, delay: 20, answerer: cut < 0 ? [] : argv.slice(cut + 1), verbose: false };
  for (let i = 0; i < own.length; i++) {
    const a = own[i];
    if (a === '--quick') o.quick = true;
    else if (a === '--senders') o.senders = own[++i].split(',');
    else if (a === '--delay') o.delay = Number(own[++i]);
    else if (a === '--verbose') o.verbose = true;
    else {
      console.error(`link_bench: unknown option ${a}`);
      process.exit(2);
    }
  }
  o.senders ??= o.answerer.length ? ['chromium', 'native'] : ['chromium'];
  if (o.senders.includes('native') && !o.answerer.length) {
    console.error('link_bench: the native sender needs the answerer command after --');
    process.exit(2);
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const note = (l) => { if (opts.verbose) console.error(l); };

// The run: each phase's cap (kbit/s), loss and length in seconds.
const phases = opts.quick
  ? [{ name: 'start', cap: 2000, loss: 0, s: 3 }, { name: 'drop', cap: 1000, loss: 0, s: 2 },
    { name: 'lift', cap: 2000, loss: 0, s: 2 }, { name: 'loss', cap: 2000, loss: 0.05, s: 2 }]
  : [{ name: 'start', cap: 2000, loss: 0, s: 30 }, { name: 'drop', cap: 1000, loss: 0, s: 25 },
    { name: 'lift', cap: 2000, loss: 0, s: 30 }, { name: 'loss', cap: 2000, loss: 0.05, s: 25 }];
const hold = opts.quick ? 1 : 3;  // samples in the band that count as settled

// The native answerer as the sender, with its link estimate.
function startNative(onEnvelope) {
  const a = startAnswerer([...opts.answerer, '--link-log', '1', '--fill', '2500'], {
    onEnvelope,
    note,
    onLog: (l) => {
      const link = /^link estimate=(\d+)/.exec(l);
      if (!link) return note(`answerer: ${l}`);
      a.sawLink = true;
      a.estimate = Number(link[1]) > 0 ? Number(link[1]) : null;
    },
  });
  a.estimate = null;
  a.sawLink = false;
  return a;
}

// The first time (s from the phase's start) from which hold samples in a row are
// within 20% of the cap; null when that never happened.
function settled(samples, cap) {
  for (let i = 0; i + hold <= samples.length; i++) {
    if (samples.slice(i, i + hold).every((x) => x.est != null && Math.abs(x.est - cap * 1000) <= cap * 200)) {
      return samples[i].t;
    }
  }
  return null;
}
const mbit = (bps) => (bps == null ? 'n/a' : `${(bps / 1e6).toFixed(2)}`);

async function runSender(kind, context, url, link) {
  const receiver = await context.newPage();
  let sender = null;
  let native = null;
  const toReceiver = rewriter(link, note, (env) => receiver.evaluate((e) => window.flReceive(e), env));
  let toSender;
  if (kind === 'chromium') {
    sender = await context.newPage();
    await sender.exposeFunction('flSend', (env) => toReceiver(env));
    await sender.goto(url + 'sender');
    toSender = rewriter(link, note, (env) => (env.kind === 'offer'
      ? sender.evaluate(([e, c]) => window.flAnswer(e, c), [env, { width: 1280, height: 720, fps: 30 }])
      : sender.evaluate((e) => window.flReceive(e), env)));
  } else {
    native = startNative((env) => toReceiver(env));
    toSender = rewriter(link, note, (env) => native.send(env));
  }
  await receiver.exposeFunction('flSend', (env) => toSender(env));
  await receiver.goto(url);
  await receiver.evaluate((cfg) => window.flStart(cfg), {
    iceServers: [], envelopeIce: [], relay: false, audio: false, h264Only: kind === 'native', texts: 0, payloadType: 102,
  });

  const result = { kind, phases: [], error: null };
  try {
    const end = Date.now() + 20000;
    for (;;) {
      const st = await receiver.evaluate(() => window.flStatus());
      if (st.connection === 'connected') break;
      if (st.errors.length) throw new Error(`receiver: ${st.errors.join('; ')}`);
      if (native?.exited) throw new Error('the answerer ended');
      if (Date.now() > end) throw new Error(`not connected within 20 s (${st.connection})`);
      await sleep(100);
    }
    let lastBytes = 0;
    let lastFrames = 0;
    let lastAt = Date.now();
    let codec = null;
    for (const ph of phases) {
      await link.setRate(ph.cap);
      await link.impair({ loss: ph.loss });
      const samples = [];
      const t0 = Date.now();
      for (let i = 1; i <= ph.s; i++) {
        await sleep(t0 + i * 1000 - Date.now());
        const st = await receiver.evaluate(() => window.flStatus());
        const now = Date.now();
        const bytes = st.video ? st.video.bytesReceived : 0;
        const frames = st.video ? st.video.framesDecoded : 0;
        const fps = (frames - lastFrames) / ((now - lastAt) / 1000);
        lastFrames = frames;
        const got = ((bytes - lastBytes) * 8 * 1000) / (now - lastAt);
        lastBytes = bytes;
        lastAt = now;
        let est = null;
        if (sender) {
          const s = await sender.evaluate(() => window.flStats());
          est = s.estimate;
          codec = s.codec;
        } else {
          est = native.estimate;
          codec = st.video?.codec ?? codec;
        }
        samples.push({ t: i, est, got });
        console.log(`  ${kind.padEnd(8)} ${ph.name.padEnd(5)} t=${String(i).padStart(2)} s  cap ${(ph.cap / 1000).toFixed(1)} Mbit/s` +
          `${ph.loss ? `, ${ph.loss * 100}% loss` : ''}  estimate ${mbit(est).padStart(5)}  received ${mbit(got)} Mbit/s, ${fps.toFixed(0)} pictures/s`);
      }
      result.phases.push({ ...ph, samples });
    }
    result.codec = codec;
    if (native && !native.sawLink) result.note = 'the answerer wrote no link reports';
  } catch (e) {
    result.error = e.message;
    console.log(`  ${kind}: ${e.message}`);
  } finally {
    await receiver.close().catch(() => {});
    if (sender) await sender.close().catch(() => {});
    if (native) await native.stop();
    await link.setRate(2000).catch(() => {});
    await link.impair({ loss: 0 }).catch(() => {});
  }
  return result;
}

function table(results) {
  const rows = [
    ['time to within 20% of 2 Mbit/s from the start', (r) => r.phases[0] && settled(r.phases[0].samples, 2000)],
    ['time to within 20% of 1 Mbit/s after the drop', (r) => r.phases[1] && settled(r.phases[1].samples, 1000)],
    ['time to within 20% of 2 Mbit/s after the lift', (r) => r.phases[2] && settled(r.phases[2].samples, 2000)],
  ];
  const cells = [];
  for (const [label, f] of rows) {
    cells.push([label, ...results.map((r) => {
      if (r.error || !r.phases.length) return 'n/a';
      const ph = r.phases[rows.findIndex((x) => x[0] === label)];
      if (ph.samples.every((x) => x.est == null)) return 'n/a';
      const t = f(r);
      return t == null ? `> ${ph.s} s` : `${t} s`;
    })]);
  }
  const steady = (r, i, key) => {
    const ph = r.phases[i];
    if (r.error || !ph) return null;
    return median(ph.samples.slice(Math.floor(ph.samples.length / 2)).map((x) => x[key]).filter((x) => x != null));
  };
  cells.push(['steady estimate at 2 Mbit/s with 5% loss (Mbit/s)', ...results.map((r) => mbit(steady(r, 3, 'est')))]);
  cells.push(['received at 2 Mbit/s with 5% loss (Mbit/s)', ...results.map((r) => mbit(steady(r, 3, 'got')))]);
  cells.push(['received at 1 Mbit/s, second half (Mbit/s)', ...results.map((r) => mbit(steady(r, 1, 'got')))]);
  cells.push(['codec', ...results.map((r) => r.codec ?? 'n/a')]);
  printTable(['measure', ...results.map((r) => (r.kind === 'native' ? 'this stack' : 'Chromium'))], cells);
  for (const r of results) {
    if (r.error) console.log(`${r.kind}: ${r.error}`);
    if (r.note) console.log(`${r.kind}: ${r.note}`);
  }
}

async function main() {
  console.log(`link_bench: send-side estimate over a tbf-capped veth through a relay, ${opts.delay} ms each way` +
    `${opts.quick ? ' (quick)' : ''}; settled = ${hold} s in a row within 20% of the cap`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-link-bench-'));
  const link = await openShapedLink({ rateKbit: 2000, delayMs: opts.delay });
  let server = null;
  let context = null;
  try {
    server = await servePages({ '/': path.join(here, '..', 'offer_page.js'), '/sender': path.join(here, 'sender_page.js') });
    const url = `http://127.0.0.1:${server.address().port}/`;
    // Two pages at once, neither in front: no timer of theirs may be slowed down.
    context = await launchChromium(path.join(tmp, 'profile'),
      ['--disable-background-timer-throttling', '--disable-renderer-backgrounding']);
    const results = [];
    for (const kind of opts.senders) results.push(await runSender(kind, context, url, link));
    table(results);
  } finally {
    if (context) await closeChromium(context);
    if (server) server.close();
    await link.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(0);
}

main().catch((e) => {
  console.log(`link_bench: ${e.stack || e.message}`);
  process.exit(1);
});
