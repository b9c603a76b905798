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
import { openViewer, parseTestArgs, sleep, viewerTest } from './bench_common.mjs';

const opts = parseTestArgs('nack_test', process.argv.slice(2), { seconds: 8, loss: 0.02, maxGap: 10, verbose: false });
const note = (l) => { if (opts.verbose) console.error(l); };

async function measure(context, url, link) {
  const { status, close } = await openViewer(context, url, link, opts.answerer, note);
  try {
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
    await close();
  }
}

viewerTest('nack', { rateKbit: 4000, delayMs: 20 }, async (context, url, link) => {
  const r = await measure(context, url, link);
  const { interval } = r;
  const gap = r.longest / interval;
  const expected = r.ms / interval;
  const line = `${r.frames} frames in ${(r.ms / 1000).toFixed(1)} s at ${opts.loss * 100}% loss` +
    `${r.lost != null ? ` (${r.lost} datagrams dropped)` : ''}, frame interval ${interval.toFixed(1)} ms before the loss, ` +
    `longest gap ${r.longest} ms (${gap.toFixed(1)} intervals), ${r.nacks} NACKs from the page`;
  if (r.frames >= 0.8 * expected && gap <= opts.maxGap && r.nacks > 0) return { ok: true, line };
  return {
    ok: false,
    line: `${line}; want a gap of at most ${opts.maxGap} intervals, ${Math.ceil(0.8 * expected)} frames or more and some NACKs`,
  };
}).catch((e) => {
  console.log(`nack_test: ${e.stack || e.message}`);
  process.exit(1);
});
