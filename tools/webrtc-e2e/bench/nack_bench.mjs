// Loss repaired by retransmission, in figures: the native answerer streams the test
// H.264 to a Chromium viewer (offer_page.js) over the shaped link (shaped_link.mjs)
// while the relay drops a share of the datagrams. Prints the frame interval before
// the loss and, under it, the pictures decoded, the longest gap between two of them
// (in frame intervals: a lost packet repaired on the first NACK costs about one
// round trip, a lost NACK or resend a second one, a packet never sent again a freeze
// until the next key frame) and the page's NACKs. Judges nothing; that loss is
// repaired at all is the test's (nack_test.mjs). Run inside isolated.sh
// (run_bench.sh nack; build/linux/bench/webrtc_nack_bench).
//
//   node nack_bench.mjs [--quick] [--seconds 8] [--loss 0.02] [--verbose] -- ANSWERER ARGS...
import { openViewer, parseTestArgs, sleep, viewerTest } from './bench_common.mjs';

const opts = parseTestArgs('nack_bench', process.argv.slice(2), { quick: false, seconds: 8, loss: 0.02, verbose: false });
if (opts.quick) opts.seconds = Math.min(opts.seconds, 3);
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
  const line = `${r.frames} frames in ${(r.ms / 1000).toFixed(1)} s (${((r.frames * 1000) / r.ms).toFixed(1)} per s) ` +
    `at ${opts.loss * 100}% loss${r.lost != null ? ` (${r.lost} datagrams dropped)` : ''}, ` +
    `frame interval ${interval.toFixed(1)} ms before the loss, longest gap ${r.longest} ms ` +
    `(${(r.longest / interval).toFixed(1)} intervals), ${r.nacks} NACKs from the page${opts.quick ? ' (quick)' : ''}`;
  return { ok: null, line };
}).catch((e) => {
  console.log(`nack_bench: ${e.stack || e.message}`);
  process.exit(1);
});
