// A key frame on the viewer's own request: the native answerer streams the test
// H.264 to a Chromium viewer (offer_page.js) over the shaped link (shaped_link.mjs),
// then the relay swallows a few video packets and every resend of them, so that
// NACK cannot repair the picture they belong to and the pictures after it stay
// undecodable. Chromium asks for a key frame (PLI) when it has decoded nothing for
// about 3 s. Passes when the page's PLI count rose, the answerer logged
// "keyframe requested", and the page decoded a key frame within --max-key-ms of the
// PLI and went on decoding. Run the answerer with a key-frame interval longer than
// the test (--keyframe-interval 3000): a key frame that comes by itself would
// repair the picture before Chromium asks, or pass for an answer to the request.
// Exit 0 on pass, 1 with the reason, 77 when the link cannot be made here. Run
// inside isolated.sh (run_bench.sh pli-test).
//
//   node pli_test.mjs [--drop 3] [--seconds 10] [--max-key-ms 2000] [--verbose] -- ANSWERER ARGS...
import { openViewer, parseTestArgs, sleep, viewerTest } from './bench_common.mjs';

const opts = parseTestArgs('pli_test', process.argv.slice(2), { drop: 3, seconds: 10, maxKeyMs: 2000, verbose: false });
const note = (l) => { if (opts.verbose) console.error(l); };
const REQUESTED = 'keyframe requested';

async function measure(context, url, link) {
  const { answerer, status, close } = await openViewer(context, url, link, opts.answerer, note);
  try {
    const requests = () => answerer.logs.filter((l) => l === REQUESTED).length;
    const first = (await status()).video;
    const firstRequests = requests();
    await link.impair({ blackhole: opts.drop });
    const t0 = Date.now();
    const r = { first, pliAt: null, requestAt: null, keyAt: null, last: first };
    let keysBeforePli = first.keyFramesDecoded;  // as of the last look without the PLI
    while (Date.now() - t0 < opts.seconds * 1000) {
      await sleep(10);
      const v = (await status()).video;
      const at = Date.now() - t0;
      if (v.framesDecoded !== r.last.framesDecoded || v.pliCount !== r.last.pliCount ||
          v.keyFramesDecoded !== r.last.keyFramesDecoded) {
        note(`${at} ms: frames ${v.framesDecoded} key ${v.keyFramesDecoded} pli ${v.pliCount} nack ${v.nackCount}`);
      }
      if (r.pliAt == null && v.pliCount > first.pliCount) r.pliAt = at;
      if (r.pliAt == null) keysBeforePli = v.keyFramesDecoded;
      r.last = v;
      if (r.requestAt == null && requests() > firstRequests) r.requestAt = at;
      if (r.pliAt != null && r.keyAt == null && v.keyFramesDecoded > keysBeforePli) {
        r.keyAt = at;
        r.framesAtKey = v.framesDecoded;
      }
      // Decoding again: a few pictures after the key frame.
      if (r.keyAt != null && r.requestAt != null && v.framesDecoded >= r.framesAtKey + 10) break;
    }
    r.ms = Date.now() - t0;
    r.dropped = (await link.stats()).blackholed;
    return r;
  } finally {
    await close();
  }
}

viewerTest('pli', { rateKbit: 4000, delayMs: 20 }, async (context, url, link) => {
  const r = await measure(context, url, link);
  const d = (k) => r.last[k] - r.first[k];
  const ms = (t) => (t == null ? 'never' : `${t} ms`);
  const line = `${r.dropped} datagrams of ${opts.drop} packets swallowed; within ${(r.ms / 1000).toFixed(1)} s ` +
    `the page's PLI at ${ms(r.pliAt)}, the answerer's "${REQUESTED}" at ${ms(r.requestAt)}, ` +
    `a key frame decoded at ${ms(r.keyAt)}; ${d('pliCount')} PLIs, ${d('nackCount')} NACKs, ` +
    `${d('keyFramesDecoded')} key frames, ${d('framesDecoded')} frames`;
  const why = [];
  if (r.pliAt == null) why.push('no PLI from the page');
  if (r.requestAt == null) why.push(`no "${REQUESTED}" from the answerer`);
  if (r.keyAt == null) why.push('no key frame decoded after the PLI');
  else if (r.keyAt - r.pliAt > opts.maxKeyMs) why.push(`the key frame came ${r.keyAt - r.pliAt} ms after the PLI`);
  else if (r.last.framesDecoded - r.framesAtKey < 10) why.push('no pictures decoded after the key frame');
  return why.length ? { ok: false, line: `${line}; ${why.join(', ')}` } : { ok: true, line };
}).catch((e) => {
  console.log(`pli_test: ${e.stack || e.message}`);
  process.exit(1);
});
