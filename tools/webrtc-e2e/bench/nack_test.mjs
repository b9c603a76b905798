// Loss repaired by retransmission: the native answerer streams the test H.264 to a
// Chromium viewer (offer_page.js) over the shaped link (shaped_link.mjs) while the
// relay drops a share of the datagrams. Run the answerer with a key-frame interval
// longer than the test (--keyframe-interval 100000), so that only the page's own
// PLI brings a key frame. A lost packet that is not sent again leaves its picture,
// and every picture after it, undecodable until a key frame comes. So the test
// passes once the page has decoded --frames pictures in a row under the loss with
// no key frame among them, while the relay dropped datagrams and the page sent
// NACKs, --after-nack of them after its first NACK: each of those pictures rests
// on the ones whose packets were lost. A PLI
// (the page had nothing to decode for seconds) starts the count again. It waits for
// these events, not for a time: the figures of speed (frame rate, longest gap)
// are the benchmark's (nack_bench.mjs). Exit 0 on pass, 1 with the reason, 77
// when the link cannot be made here. Run inside isolated.sh (run_bench.sh
// nack-test).
//
//   node nack_test.mjs [--frames 90] [--after-nack 30] [--dropped 10] [--loss 0.02] [--limit 60] [--verbose] -- ANSWERER ARGS...
import { openViewer, parseTestArgs, sleep, viewerTest } from './bench_common.mjs';

const opts = parseTestArgs('nack_test', process.argv.slice(2),
  { frames: 90, afterNack: 30, dropped: 10, loss: 0.02, limit: 60, verbose: false });
const note = (l) => { if (opts.verbose) console.error(l); };

async function measure(context, url, link) {
  const { status, close } = await openViewer(context, url, link, opts.answerer, note);
  try {
    const lost = async () => (await link.stats()).lost ?? 0;
    await link.impair({ loss: opts.loss });
    // The run since the last key frame the page decoded under the loss.
    let from = { video: (await status()).video, lost: await lost() };
    const first = from;
    let restarts = 0;
    let nackAt = null;
    let last = from;
    // Only a bound against a hang; a pass never depends on it.
    const end = Date.now() + opts.limit * 1000;
    for (;;) {
      const st = await status();
      const v = st.video;
      last = { video: v, lost: await lost() };
      if (st.errors.length) return { ok: false, why: `page: ${st.errors.join('; ')}`, first, from, last, restarts };
      if (v.keyFramesDecoded !== from.video.keyFramesDecoded) {
        note(`a key frame after ${v.pliCount - first.video.pliCount} PLIs: the count starts again`);
        from = last;
        nackAt = null;
        ++restarts;
      }
      // The pictures decoded since the page first asked for a lost packet: without
      // the resend they would stop.
      if (nackAt == null && v.nackCount > from.video.nackCount) nackAt = v.framesDecoded;
      const frames = v.framesDecoded - from.video.framesDecoded;
      if (frames >= opts.frames && last.lost - from.lost >= opts.dropped && nackAt != null &&
          v.framesDecoded - nackAt >= opts.afterNack) {
        return { ok: true, first, from, last, restarts, nackAt };
      }
      if (Date.now() > end) {
        return { ok: false, why: `not within the ${opts.limit} s bound`, first, from, last, restarts, nackAt };
      }
      await sleep(20);
    }
  } finally {
    await link.impair({ loss: 0 }).catch(() => {});
    await close();
  }
}

viewerTest('nack', { rateKbit: 4000, delayMs: 20 }, async (context, url, link) => {
  const r = await measure(context, url, link);
  const d = (k) => r.last.video[k] - r.from.video[k];
  const line = `at ${opts.loss * 100}% loss ${d('framesDecoded')} pictures decoded in a row with no key frame ` +
    `(${r.nackAt == null ? 'no NACK' : `${r.last.video.framesDecoded - r.nackAt} after the first NACK`}) ` +
    `while the relay dropped ${r.last.lost - r.from.lost} datagrams and the page sent ${d('nackCount')} NACKs` +
    ` (${r.last.video.pliCount - r.first.video.pliCount} PLIs, ${r.restarts} key frames since the loss began)`;
  if (r.ok) return { ok: true, line };
  return {
    ok: false,
    line: `${line}; ${r.why}: want ${opts.frames} pictures in a row, ${opts.afterNack} of them after the first NACK, ` +
      `and ${opts.dropped} datagrams dropped`,
  };
}).catch((e) => {
  console.log(`nack_test: ${e.stack || e.message}`);
  process.exit(1);
});
