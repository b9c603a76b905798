// Chromium on the development server's viewer page, for viewer_page_test: opens
// the page for a session, waits until it shows pictures, checks them, then, under
// the input lease, moves the pointer to a point of the picture, clicks, turns the
// wheel, presses a key and waits for the program's acknowledgement. Saves page
// screenshots into --shots.
//
//   node viewer_page_drive.mjs --port N --session ID --mode jpeg|h264|switch|reconnect
//        --shots DIR [--point X,Y] [--again X,Y] [--probes JSON] [--timeout S]
//
// Modes:
//   jpeg       JPEG frames on the data channel; input is refused until the page
//              asks for the lease
//   h264       H.264 on the video track; a key frame and the preset on request
//   switch     JPEG first; the second monitor chosen, a goodbye from the program
//              and H.264 on the page's next connection; the first monitor again and
//              JPEG on that same connection
//   reconnect  H.264; once the test has dropped the program's gateway link, a
//              goodbye from the program's new media, H.264 on the page's next
//              connection and input again at --again with another key
// --probes is a list of [x, y, [r, g, b]] in pixels of the picture: the colour the
// page must show there. The last output line says PASS or FAIL and why; exit 0
// or 1. Run it inside a network namespace of its own.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, readPNG } from './chromium.mjs';

const o = {
  timeout: 60, point: '320,180', again: '100,300', probes: '[]', chromium: process.env.FL_CHROMIUM || '/usr/bin/chromium',
};
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
if (!o.port || !o.session || !o.mode || !o.shots) {
  console.error('usage: node viewer_page_drive.mjs --port N --session ID --mode MODE --shots DIR');
  process.exit(2);
}
const [px, py] = o.point.split(',').map(Number);
const probes = JSON.parse(o.probes);
const t0 = Date.now();
const note = (l) => console.error(`[${((Date.now() - t0) / 1000).toFixed(2)}] ${l}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const statsOf = (page) => page.evaluate(() => window.viewerStats);

// Each wait has its own bound, against a hang only: a loaded machine may take long
// for any one step (Chromium's start, a connection), and the steps add up.
async function until(page, what, test) {
  for (const end = Date.now() + o.timeout * 1000; ;) {
    const s = await statsOf(page);
    if (s.errors.length) throw new Error(`page: ${s.errors.join('; ')}`);
    if (test(s)) return s;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
    await sleep(100);
  }
}

// The page's point that shows pixel (x, y) of the picture.
async function pagePoint(page, x, y) {
  return page.evaluate(([x, y]) => {
    const canvas = document.getElementById('canvas');
    const video = document.getElementById('video');
    const el = canvas.hidden ? video : canvas;
    const r = el.getBoundingClientRect();
    const s = window.viewerStats.lastStream;
    const w = s && s.sourceWidth ? s.sourceWidth : (el === canvas ? canvas.width : video.videoWidth);
    const h = s && s.sourceHeight ? s.sourceHeight : (el === canvas ? canvas.height : video.videoHeight);
    return { x: r.left + ((x + 0.5) * r.width) / w, y: r.top + ((y + 0.5) * r.height) / h };
  }, [x, y]);
}

// Input under the lease the development server gave the page: the pointer to
// pixel (x, y) of the picture, a right click, a wheel notch and a key; the page's
// state once the program has acknowledged the last of them.
async function input(page, x, y, key) {
  const leased = await until(page, 'the input lease', (s) => s.lastControl && s.lastControl.holder === s.participant);
  const before = leased.sent.length ? leased.sent[leased.sent.length - 1].seq : 0;
  const at = await pagePoint(page, x, y);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.wheel(0, 100);
  await page.focus('#screen');
  await page.keyboard.press(key);
  const sent = await until(page, 'input sent', (s) => s.sent.some((m) => m.t === 'key' && m.code === key && !m.down));
  const last = sent.sent[sent.sent.length - 1].seq;
  const first = sent.sent.find((m) => m.t === 'mouse_move' && m.seq > before).seq;
  const refusedNow = (s) => s.lastInputRefused && s.lastInputRefused.seq >= first;
  const acked = await until(page, `input_ok for ${last}`, (s) => (s.lastInputOk && s.lastInputOk.seq === last) ||
    refusedNow(s));
  if (refusedNow(acked)) throw new Error(`input refused: ${JSON.stringify(acked.lastInputRefused)}`);
  return acked;
}

async function main() {
  fs.mkdirSync(o.shots, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-viewer-page-'));
  let context = null;
  try {
    context = await launchChromium(profile, {
      executablePath: o.chromium, ignoreHTTPSErrors: true, viewport: { width: 800, height: 600 },
      // Host candidates with their real addresses, not mDNS names.
      args: ['--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
    const origin = `https://localhost:${o.port}`;
    const page = context.pages()[0] ?? await context.newPage();
    page.on('console', (m) => note(`page console ${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => note(`page error: ${e.message}`));
    // The JPEG page asks for the input lease only once it has seen input refused.
    const lease = o.mode === 'jpeg' ? '' : '&lease=1';
    await page.goto(`${origin}/viewer.html?session=${encodeURIComponent(o.session)}&from=page${lease}`);

    // Pictures, by the kind this session runs on.
    const jpeg = (s) => s.frames.jpeg >= 5 && s.lastStream && s.lastStream.codec === 'jpeg';
    const h264 = (s) => s.decoded >= 5 && s.lastStream && s.lastStream.codec === 'h264';
    const onH264 = o.mode === 'h264' || o.mode === 'reconnect';
    let shown = await until(page, onH264 ? 'decoded H.264 frames' : 'JPEG frames', onH264 ? h264 : jpeg);
    note(`pictures: ${JSON.stringify(shown.frames)}, decoded ${shown.decoded}`);
    if (o.mode === 'switch') {
      await page.evaluate(() => window.viewer.send({ t: 'select_monitor', monitor: 1 }));
      shown = await until(page, 'H.264 on a new connection', (s) => s.byes >= 1 && s.offers >= 2 && h264(s) &&
        s.lastStatus.active === 1);
      note(`after the goodbye: ${shown.offers} offers, ${JSON.stringify(shown.frames)}, decoded ${shown.decoded}`);
    }
    if (o.mode !== 'jpeg') {
      const later = await until(page, 'more decoded frames', (s) => s.decoded >= shown.decoded + 10);
      note(`decoded frames grew from ${shown.decoded} to ${later.decoded}`);
      // A key frame on request (the program's encoder makes none by itself here).
      const before = await page.evaluate(() => window.viewer.videoStats());
      await page.evaluate(() => window.viewer.keyframe());
      for (let v = before, end = Date.now() + o.timeout * 1000; v.keyFramesDecoded <= before.keyFramesDecoded;
        await sleep(100)) {
        if (Date.now() > end) throw new Error(`no key frame after asking: ${JSON.stringify(v)}`);
        v = await page.evaluate(() => window.viewer.videoStats());
      }
      note(`key frames decoded: ${before.keyFramesDecoded}, then more after asking`);
      // The one stream's preset, chosen by the page.
      await page.evaluate(() => window.viewer.send({ t: 'quality', preset: 'speed' }));
      await until(page, 'a stream report on the speed preset', (s) => s.lastStream.preset === 'speed');
    }
    const shot = await page.screenshot({ path: path.join(o.shots, `${o.mode}-pictures.png`) });
    const points = [];
    for (const [x, y] of probes) points.push(await pagePoint(page, x, y));
    const got = (await readPNG(page, shot, points)).colours;
    const wrong = probes.map(([x, y, want], i) => ({ x, y, want, shows: got[i] }))
      .filter((p) => p.want.some((v, k) => Math.abs(v - p.shows[k]) > 48))
      .map((p) => `(${p.x},${p.y}) shows ${p.shows} want ${p.want}`);
    if (wrong.length) throw new Error(`picture probes: ${wrong.join('; ')}`);

    if (o.mode === 'jpeg') {
      const at = await pagePoint(page, 10, 10);
      await page.mouse.move(at.x, at.y);
      const refused = await until(page, 'input refused', (s) => s.lastInputRefused);
      if (refused.lastInputRefused.reason !== 'nobody holds the input lease' || refused.lastInputOk) {
        throw new Error(`input without the lease: ${JSON.stringify(refused.lastInputRefused)}`);
      }
      note(`without the lease: ${JSON.stringify(refused.lastInputRefused)}`);
      await page.evaluate(() => window.viewer.askLease());
    }
    let acked = await input(page, px, py, 'KeyA');
    if (o.mode === 'reconnect') {
      // The test drops the program's gateway link once it reads this line; the
      // program resumes with new media and says goodbye to the page's connection.
      note('the first round of input is acknowledged');
      const before = acked.decoded;
      const back = await until(page, 'pictures on a new connection', (s) => s.byes >= 1 && s.offers >= 2 &&
        s.decoded >= before + 10);
      note(`after the reconnection: ${back.offers} offers, decoded ${back.decoded}`);
      const [ax, ay] = o.again.split(',').map(Number);
      acked = await input(page, ax, ay, 'KeyB');
    }
    await page.screenshot({ path: path.join(o.shots, `${o.mode}-input.png`) });
    if (o.mode === 'switch') {
      // Back on the first monitor the stream turns to JPEG: the H.264 connection
      // stays and shows the frames from its data channel.
      const before = acked.frames.jpeg;
      await page.evaluate(() => window.viewer.send({ t: 'select_monitor', monitor: 0 }));
      const back = await until(page, 'JPEG frames on the same connection', (s) => s.frames.jpeg >= before + 5 &&
        s.lastStatus.active === 0 && jpeg(s));
      if (back.byes !== 1 || back.offers !== 2) throw new Error(`the page was asked to reconnect: ${back.byes} byes`);
      await page.screenshot({ path: path.join(o.shots, `${o.mode}-back.png`) });
    }
    const moves = acked.sent.filter((m) => m.t === 'mouse_move');
    console.log(`PASS viewer page ${o.mode}: ${JSON.stringify(acked.frames)} frames, ${acked.decoded} decoded, ` +
      `moved to ${JSON.stringify(moves[moves.length - 1])}, input_ok ${acked.lastInputOk.seq}, ` +
      `texts ${JSON.stringify(acked.texts)}, ` +
      `${((Date.now() - t0) / 1000).toFixed(1)} s`);
    // The technician leaves: the page's connection closes with it.
    await page.goto('about:blank');
    return 0;
  } catch (e) {
    console.log(`FAIL viewer page ${o.mode}: ${e.message}`);
    return 1;
  } finally {
    if (context) await Promise.race([context.close().catch(() => {}), sleep(5000)]);
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

process.exit(await main());
