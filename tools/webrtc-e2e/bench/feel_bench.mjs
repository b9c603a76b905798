// What a viewer feels on the H.264 path over a slow link: the native answerer
// streams the test H.264 source at 1280x720 with the time painted into each picture
// (--clock), padded to its own bandwidth estimate (--fill: a sender that always has
// as much to send as its estimate allows, as the program's encoder does at the rate
// it is given), to a Chromium viewer page (offer_page.js) over the shaped link
// (shaped_link.mjs) with a queue of about 50 packets (75,000 bytes). At each rate a
// fresh connection; after a settling time the page reads each picture's age on
// arrival from its clock. Prints, for each rate, the ages p50 and p95, pictures per
// second, the answerer's estimate (median of the second half of its link reports) and
// the page's NACKs (packets the link's queue dropped). Judges nothing.
// Run inside isolated.sh (run_bench.sh feel; build/linux/bench/webrtc_feel_bench).
//
//   node feel_bench.mjs [--quick] [--seconds 20] [--settle 5] [--kbit N] [--start-kbit 1000] [--verbose]
//        -- ANSWERER ARGS...
//
// --kbit measures one rate (0: no cap to speak of, 1 Gbit/s); else 1000, 3000, 10000
// and 0 one after the other.
import { median, openViewer, parseTestArgs, sleep, viewerTest } from './bench_common.mjs';

const opts = parseTestArgs('feel_bench', process.argv.slice(2),
  { quick: false, seconds: 20, settle: 5, kbit: -1, startKbit: 1000, verbose: false });
if (opts.quick) {
  opts.seconds = Math.min(opts.seconds, 3);
  opts.settle = Math.min(opts.settle, 2);
}
const note = (l) => { if (opts.verbose) console.error(l); };
const rates = opts.kbit >= 0 ? [opts.kbit] : opts.quick ? [3000] : [1000, 3000, 10000, 0];
const unshaped = 1000000;

const percentile = (v, q) => {
  if (!v.length) return null;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (v) => (v == null ? '-' : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${Math.round(v)} ms`);

async function measure(context, url, link, kbit) {
  await link.setRate(kbit || unshaped);
  const argv = [...opts.answerer, '--size', '1280x720', '--bitrate', '500', '--clock', '1', '--link-log', '1',
    '--fill', String(opts.startKbit)];
  const { answerer, status, close } = await openViewer(context, url, link, argv, note, { clock: true });
  try {
    await sleep(opts.settle * 1000);
    const a = await status();
    const t0 = Date.now();
    await sleep(opts.seconds * 1000);
    const b = await status();
    const secs = (Date.now() - t0) / 1000;
    const ages = b.ages.slice(a.ages.length);
    const estimates = answerer.logs.map((l) => /^link estimate=(\d+)/.exec(l)).filter(Boolean).map((m) => Number(m[1]))
      .filter((e) => e > 0);
    return {
      kbit, secs, pictures: b.video.framesDecoded - a.video.framesDecoded, read: ages.length, unread: b.unread - a.unread,
      p50: percentile(ages, 0.5), p95: percentile(ages, 0.95), max: percentile(ages, 1),
      estimate: median(estimates.slice(Math.floor(estimates.length / 2))),
      received: ((b.video.bytesReceived - a.video.bytesReceived) * 8) / secs,
      nacks: b.video.nackCount - a.video.nackCount,
    };
  } finally {
    await close();
  }
}

viewerTest('feel', { rateKbit: unshaped, delayMs: 0, queueBytes: 75000 }, async (context, url, link) => {
  const lines = [];
  for (const kbit of rates) {
    const r = await measure(context, url, link, kbit);
    const line = `${kbit ? `${kbit / 1000} Mbit/s` : 'unshaped'}: pictures ${ms(r.p50)} old on arrival at p50, ` +
      `${ms(r.p95)} at p95 (${r.read} read, the oldest ${ms(r.max)}), ${(r.pictures / r.secs).toFixed(1)} pictures/s, ` +
      `received ${(r.received / 1e6).toFixed(2)} Mbit/s, the estimate ${r.estimate == null ? 'n/a' :
        `${(r.estimate / 1e6).toFixed(2)} Mbit/s`}, ${r.nacks} NACKs from the page`;
    console.log(`  ${line}`);
    lines.push(line);
  }
  return { ok: null, line: `H.264, native answerer to Chromium over the shaped link${opts.quick ? ' (quick)' : ''}: ` +
    lines.join('; ') };
}).catch((e) => {
  console.log(`feel_bench: ${e.stack || e.message}`);
  process.exit(1);
});
