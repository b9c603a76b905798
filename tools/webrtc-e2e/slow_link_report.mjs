// The slow-link benchmark's figures from its runs' folders: a screen_session_windows.sh
// DIR in FL_SESSION_MODE=slowlink (DIR/drive.out holds the viewer page's RESULT line),
// or a folder of scripts/slow-link-bench.sh holding one as session/ beside run.json,
// which says which road, link and files the run had.
//   node slow_link_report.mjs run DIR        the figures of one run, a few lines
//   node slow_link_report.mjs table DIR...   one line per road, link and files, the
//                                            medians of the runs that measured (a
//                                            Markdown table)
import fs from 'node:fs';
import path from 'node:path';

const result = (dir) => {
  try {
    const file = fs.existsSync(path.join(dir, 'drive.out')) ? path.join(dir, 'drive.out') : path.join(dir, 'session', 'drive.out');
    const line = fs.readFileSync(file, 'utf8').split('\n').find((l) => l.startsWith('RESULT '));
    return line ? JSON.parse(line.slice(7)).slowLink || null : null;
  } catch {
    return null;
  }
};
const meta = (dir) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'run.json'), 'utf8'));
  } catch {
    return {};
  }
};
const num = (v, d = 0) => v === null || v === undefined || Number.isNaN(v) ? '-' :
  v.toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d });
const ms = (v) => v === null || v === undefined ? '-' : `${num(v)} ms`;
const mbit = (v) => v === null || v === undefined ? '-' : num(v / 1e6, 1);
const pct = (v) => v === null || v === undefined ? '-' : `${num(v * 100, 1)}%`;
const mbps = (t) => t && t.whole && t.seconds ? t.bytes / 1e6 / t.seconds : null;
const moved = (name, t) => !t ? `${name} -` : t.whole ? `${name} 1 MB in ${num(t.seconds, 1)} s (${num(mbps(t), 2)} MB/s, ` +
  'SHA-256 checked, whole)' : t.unfinished ? `${name} unfinished after ${t.unfinished} s` : t.refused ?
  `${name} refused (${t.refused})` : `${name} NOT whole (SHA-256 ${t.sha256})`;

function runLines(r) {
  const out = [];
  out.push(`slow link (${r.codec === 'h264' ? 'H.264' : 'JPEG'}): ${num(r.picturesPerSecond, 2)} pictures/s ` +
    `(${r.pictures} in ${num(r.seconds, 1)} s${r.unread ? `, ${r.unread} without a readable clock` : ''}), ` +
    `age p50 ${ms(r.ageP50)}, p95 ${ms(r.ageP95)}, max ${ms(r.ageMax)} (${r.agesRead} read` +
    `${r.codec === 'h264' ? ', when shown' : ', on arrival'})` +
    (r.recvAgeP50 !== undefined && r.recvAgeP50 !== null ? `; on the last packet's arrival p50 ${ms(r.recvAgeP50)}, ` +
      `p95 ${ms(r.recvAgeP95)}` : '') +
    (r.pictureBytes ? `; pictures of ${num(r.pictureBytes / 1000)} KB` : ''));
  if (r.ageSeries) out.push(`slow link: age p50 every 10 s ${r.ageSeries.map((v) => num(v)).join(' ')} ms`);
  const b = r.bottleneck;
  out.push(b ? `slow link: at the bottleneck ${num(b.dropped)} of ${num(b.sent + b.dropped)} packets dropped ` +
    `(${pct(b.share)}), ${num(b.bytesPerSecond / 1e6, 3)} MB/s through it` +
    (b.overlimits === undefined ? '' : `, a packet held back for tokens ${num(b.overlimits)} times (not a loss)`) :
    'slow link: no bottleneck (unshaped)');
  const e = r.encoderRates;
  if (e) {
    out.push(`slow link: the encoder (${e.classes.join(', ') || 'no class'}): ${e.set} settings of its rates, the mean up to ` +
      `${mbit(e.max)} Mbit/s (peak up to ${mbit(e.peakMax)}), ${mbit(e.medianSecondHalf)} Mbit/s at the median of the ` +
      `second half; every ${e.seriesStep} s ${e.series.map(mbit).join(' ')} Mbit/s; ${e.forcedKeys} key pictures ` +
      `forced, ${r.keyPictures ?? '-'} decoded`);
  }
  if (r.files) {
    const f = r.files;
    out.push(`slow link: files ${moved('up', f.upload)}, ${moved('down (one chunk in flight)', f.download)}; ` +
      `${f.withinMeasurement ? 'both within the measurement' : 'NOT both within the measurement'}, pictures ` +
      `${ms(f.ageP95)} old at p95 meanwhile`);
  }
  const s = r.stream;
  out.push(`slow link: "places" answered in ${ms(r.tripP50)} at p50, ${ms(r.tripP95)} at p95 (${r.answered} of ` +
    `${r.asked}); the stream at the end: ${s.encoded}, scale ${s.scale}, at most ${s.maxFps} frames/s, ` +
    `${s.quality === undefined ? '' : `quality ${s.quality}, `}${num(s.bitrate)} bit/s set, ${num(s.sentBps)} sent, ` +
    `round trip ${s.rttMs === undefined ? '-' : `${s.rttMs} ms`}`);
  return out;
}

const median = (v) => {
  const s = v.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!s.length) return null;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function table(dirs) {
  const groups = new Map();
  for (const dir of dirs) {
    const m = meta(dir);
    const key = `${m.road}|${m.kbit}|${m.files}`;
    if (!groups.has(key)) groups.set(key, { m, runs: [] });
    groups.get(key).runs.push(result(dir));
  }
  const lines = [
    '| road | link | files | runs | pictures/s | age p50 / p95 / max | dropped at the bottleneck | encoder up to / median of 2nd half | key pictures forced | up / down MB/s | files whole |',
    '|---|---|---|---|---|---|---|---|---|---|---|',
  ];
  for (const { m, runs } of groups.values()) {
    const ok = runs.filter(Boolean);
    const med = (f) => median(ok.map(f));
    const h264 = m.road === 'h264';
    const link = Number(m.kbit) ? `${Number(m.kbit) / 1000} Mbit/s` : 'unshaped';
    const files = m.files === 'on' ? '1 MB each way' : '-';
    const drop = ok.some((r) => r.bottleneck) ? pct(med((r) => r.bottleneck && r.bottleneck.share)) : '-';
    const enc = h264 ? `${mbit(med((r) => r.encoderRates && r.encoderRates.max))} / ` +
      `${mbit(med((r) => r.encoderRates && r.encoderRates.medianSecondHalf))} Mbit/s` : '-';
    const keys = h264 ? num(med((r) => r.encoderRates && r.encoderRates.forcedKeys)) : '-';
    const speeds = m.files === 'on' ? `${num(med((r) => mbps(r.files && r.files.upload)), 2)} / ` +
      `${num(med((r) => mbps(r.files && r.files.download)), 2)}` : '-';
    const whole = m.files === 'on' ? `${ok.filter((r) => r.files && r.files.upload.whole && r.files.download.whole).length}` +
      ` of ${runs.length}` : '-';
    lines.push(`| ${h264 ? 'H.264' : 'JPEG'} | ${link} | ${files} | ${ok.length} of ${runs.length} | ` +
      `${num(med((r) => r.picturesPerSecond), 2)} | ${num(med((r) => r.ageP50))} / ${num(med((r) => r.ageP95))} / ` +
      `${num(med((r) => r.ageMax))} ms | ${drop} | ${enc} | ${keys} | ${speeds} | ${whole} |`);
  }
  return lines;
}

const [mode, ...dirs] = process.argv.slice(2);
if (mode === 'run' && dirs.length === 1) {
  const r = result(dirs[0]);
  console.log(r ? runLines(r).join('\n') : 'slow link: no figures (the run failed)');
} else if (mode === 'table' && dirs.length) {
  console.log(table(dirs).join('\n'));
} else {
  console.error('usage: node slow_link_report.mjs run DIR | table DIR...');
  process.exit(2);
}
