// Loss repaired by retransmission: the native answerer streams the test H.264 to a
// Chromium viewer (offer_page.js) over the shaped link (shaped_link.mjs) while the
// relay drops a share of the datagrams. Passes when the page keeps decoding: the
// longest gap between two decoded frames stays within a few frame intervals (as
// measured before the loss), most frames still come, and the page did ask for lost
// packets. A lost packet
// that is not sent again leaves its picture undecodable until a key frame comes,
// a freeze of many frames. Exit 0 on pass, 1 with the reason, 77 when the link
// cannot be made here. A lost NACK or a lost resend costs a second round trip, so a
// gap of a few frames beyond the first repair is allowed. Run inside isolated.sh
// (run_bench.sh nack-test).
//
//   node nack_test.mjs [--seconds 8] [--loss 0.02] [--max-gap 10] [--verbose] -- ANSWERER ARGS...
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeChromium, launchChromium, rewriter, servePages, sleep, startAnswerer } from './bench_common.mjs';
import { openShapedLink, shapedLinkMissing } from './shaped_link.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const cut = argv.indexOf('--');
  const own = cut < 0 ? argv : argv.slice(0, cut);
  const o = { seconds: 8, loss: 0.02, maxGap: 10, verbose: false, answerer: cut < 0 ? [] : argv.slice(cut + 1) };
  for (let i = 0; i < own.length; i++) {
    const a = own[i];
    if (a === '--seconds') o.seconds = Number(own[++i]);
    else if (a === '--loss') o.loss = Number(own[++i]);
    else if (a === '--max-gap') o.maxGap = Number(own[++i]);
    else if (a === '--verbose') o.verbose = true;
    else {
      console.error(`nack_test: unknown option ${a}`);
      process.exit(2);
    }
  }
  if (!o.answerer.length) {
    console.error('nack_test: the answerer command goes after --');
    process.exit(2);
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const note = (l) => { if (opts.verbose) console.error(l); };

async function measure(context, url, link) {
  const page = await context.newPage();
  const toPage = rewriter(link, note, (env) => page.evaluate((e) => window.flReceive(e), env));
  const answerer = startAnswerer(opts.answerer, { onEnvelope: (env) => toPage(env), note });
  const toAnswerer = rewriter(link, note, (env) => answerer.send(env));
  try {
    await page.exposeFunction('flSend', (env) => toAnswerer(env));
    await page.goto(url);
    await page.evaluate((cfg) => window.flStart(cfg), {
      iceServers: [], envelopeIce: [], relay: false, audio: false, h264Only: true, texts: 0, payloadType: 102,
    });
    const status = () => page.evaluate(() => window.flStatus());
    // Connected and decoding before the loss starts.
    for (const end = Date.now() + 20000; ;) {
      const st = await status();
      if (st.errors.length) throw new Error(`page: ${st.errors.join('; ')}`);
      if (answerer.exited) throw new Error(`the answerer ended: ${answerer.logs.slice(-5).join('; ')}`);
      if ((st.video?.framesDecoded ?? 0) > 10) break;
      if (Date.now() > end) throw new Error(`no pictures within 20 s (${st.connection})`);
      await sleep(100);
    }
    // The frame interval, measured before the loss.
    const clean = await status();
    const cleanAt = Date.now();
    await sleep(1500);
    const cleanEnd = await status();
    const interval = (Date.now() - cleanAt) / Math.max(1, cleanEnd.video.framesDecoded - clean.video.framesDecoded);
    await link.impair({ loss: opts.loss });
    const before = (await link.stats()).lost ?? null;
    const first = await status();
    const t0 = Date.now();
    let lastFrames = first.video.framesDecoded;
    let lastChange = t0;
    let longest = 0;
    let last = first;
    while (Date.now() - t0 < opts.seconds * 1000) {
      await sleep(10);
      last = await status();
      const now = Date.now();
      const frames = last.video?.framesDecoded ?? lastFrames;
      if (frames !== lastFrames) {
        longest = Math.max(longest, now - lastChange);
        lastFrames = frames;
        lastChange = now;
      }
    }
    const end = Date.now();
    longest = Math.max(longest, end - lastChange);
    await link.impair({ loss: 0 });
    const after = (await link.stats()).lost ?? null;
    const frames = last.video.framesDecoded - first.video.framesDecoded;
    return {
      frames, ms: end - t0, longest, interval, nacks: last.video.nackCount - first.video.nackCount,
      lost: before != null && after != null ? after - before : null,
    };
  } finally {
    await answerer.stop();
    await page.close().catch(() => {});
  }
}

async function main() {
  const missing = await shapedLinkMissing();
  if (missing) {
    console.log(`nack_test: skipped: ${missing}`);
    process.exit(77);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-nack-test-'));
  const link = await openShapedLink({ rateKbit: 4000, delayMs: 20 });
  let server = null;
  let context = null;
  let code = 1;
  try {
    server = await servePages({ '/': path.join(here, '..', 'offer_page.js') });
    context = await launchChromium(path.join(tmp, 'profile'));
    const r = await measure(context, `http://127.0.0.1:${server.address().port}/`, link);
    const { interval } = r;
    const gap = r.longest / interval;
    const expected = r.ms / interval;
    const line = `${r.frames} frames in ${(r.ms / 1000).toFixed(1)} s at ${opts.loss * 100}% loss` +
      `${r.lost != null ? ` (${r.lost} datagrams dropped)` : ''}, frame interval ${interval.toFixed(1)} ms before the loss, ` +
      `longest gap ${r.longest} ms (${gap.toFixed(1)} intervals), ${r.nacks} NACKs from the page`;
    if (r.frames >= 0.8 * expected && gap <= opts.maxGap && r.nacks > 0) {
      console.log(`PASS nack: ${line}`);
      code = 0;
    } else {
      console.log(`FAIL nack: ${line}; want a gap of at most ${opts.maxGap} intervals, ` +
        `${Math.ceil(0.8 * expected)} frames or more and some NACKs`);
    }
  } catch (e) {
    console.log(`FAIL nack: ${e.message}`);
  } finally {
    if (context) await closeChromium(context);
    if (server) server.close();
    await link.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(code);
}

main().catch((e) => {
  console.log(`nack_test: ${e.stack || e.message}`);
  process.exit(1);
});
