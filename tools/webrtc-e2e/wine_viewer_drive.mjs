// Chromium on the development server's viewer page against kt-fernlight.exe under
// Wine, for the main job and the screen session test: the page shows the screen
// (JPEG on the data channel) with the test window on it, and, holding the input
// lease, clicks into the window's text box and types. Then it measures the time
// from the window's marker to the page's first picture of it, and the frame rate
// and the program's processor time per frame while the window animates. Clipboard
// texts go both ways between the page and the Windows clipboard, and files
// through the page's file panel (see files()). Then the test window fills the
// screen with a busy picture (dense text and a photograph-like pattern), which
// must reach the page as whole pictures, each frame text followed by its picture,
// its sharp refresh included; and Ctrl held by the page when its lease is cleared
// must be up on the computer afterwards. Saves page.png (the page), files-*.png
// (the file panel showing each refusal), page-busy.png (the page showing the busy
// screen) and screen.png (the Xvfb screen, through the test window's own capture)
// into --shots and checks them by pixel.
//
//   node wine_viewer_drive.mjs --port N --session ID --shots DIR --window CMD
//        [--program TEXT] [--type TEXT] [--bench S] [--timeout S]
//        [--mode clipboard_off|files|files_off|bench|h264|slowlink]
//        [--encoder NAME --hardware 0|1 [--failover 1] [--mft-log FILE] [--program-log FILE]]
//        [--codec jpeg|h264 --files 0|1]
//
// --window is a command that runs the test window's helper modes (its arguments
// follow); --program a text in the command line of the program's process (for
// its processor time). The last output line says PASS or FAIL and why; exit 0 or
// 1. Run it inside a network namespace of its own. With --mode clipboard_off (a
// session whose clipboard is off) it checks only that the clipboard is refused,
// with --mode files only the file limit's refusals and an upload across a
// reconnection, with --mode files_off (a session that forbids moving files) only
// the file panel's refusals; with --mode bench it leaves the clipboard and files out.
// With --mode h264 the screen must come as H.264 on the video track, decoded by
// Chromium, from the encoder named --encoder (hardware or not as --hardware says,
// in the stream report), and a PLI that the page sends through an RTP script
// transform on its video receiver must bring a key picture; the clipboard is
// checked as in the JPEG run, the files, the busy screen and Ctrl are left out.
// --mft-log names the tests' encoder transform's log: the key picture must be
// one the transform was made to force after the PLI, decoded within a few
// pictures (far fewer than the encoder's key-picture interval). With --failover 1
// the stream starts on the hardware encoder, which fails while streaming: the
// program's log (--program-log) must show that its first H.264 encoder was a
// hardware one and that another took over, the report must come to say
// --hardware, and a key picture of the encoder that took over must be decoded
// (more key pictures than the transform's log shows the hardware one made since
// the page came).
// With --mode slowlink it measures only what a technician feels on the session's
// link (see slowLink()), on the road --codec names (JPEG by default; h264 with the
// tests' transform registered, checked against --encoder and --hardware as above).
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, readPNG } from './chromium.mjs';

const o = {
  timeout: 60, mode: 'screen', type: 'fern42', bench: '5', program: 'VarnaskFernlight-', chromium: process.env.FL_CHROMIUM ||
    '/usr/bin/chromium',
};
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
if (!o.port || !o.session || !o.shots || !o.window) {
  console.error('usage: node wine_viewer_drive.mjs --port N --session ID --shots DIR --window CMD');
  process.exit(2);
}
const t0 = Date.now();
const note = (l) => console.error(`[${((Date.now() - t0) / 1000).toFixed(2)}] ${l}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const statsOf = (page) => page.evaluate(() => window.viewerStats);
const h264 = o.mode === 'h264';
const codec = h264 || o.codec === 'h264' ? 'h264' : 'jpeg';
const pictures = (s) => s.frames[codec];
// Each call starts a Wine process, which a loaded machine may take long to start and
// run: its limit is only against a hang.
const helper = (...args) => {
  try {
    return execFileSync(o.window, args, { encoding: 'utf8', timeout: 120000, stdio: ['ignore', 'pipe', 'pipe'] }).trim();
  } catch (e) {
    throw new Error(`test window ${args.join(' ')}: ${String(e.stderr || '').trim() || e.message}`);
  }
};

// The test window's places in desktop pixels (its corner is at 40,640, below the program's window).
const win = { left: 40, top: 640 };
const at = (x, y) => [win.left + x, win.top + y];
const blocks = [
  [...at(120, 80), [220, 30, 30]], [...at(360, 80), [30, 200, 40]], [...at(600, 80), [30, 60, 220]],
];
const box = { left: win.left + 20, top: win.top + 170, right: win.left + 700, bottom: win.top + 230 };
const marker = at(100, 330);
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');
const near = (a, b, d = 48) => a.every((v, k) => Math.abs(v - b[k]) <= d);

// Each wait has its own bound, against a hang only: under Wine on a loaded machine
// any one step may take long, and the steps add up.
async function until(page, what, test, limit = o.timeout) {
  for (const end = Date.now() + limit * 1000; ;) {
    const s = await statsOf(page);
    if (s.errors.length) throw new Error(`page: ${s.errors.join('; ')}`);
    if (await test(s)) return s;
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}: ${JSON.stringify(s)}`);
    }
    await sleep(100);
  }
}

// The page's point that shows desktop pixel (x, y) (the picture is the primary
// monitor, whose corner is the desktop's).
async function pagePoint(page, x, y) {
  return page.evaluate(([x, y]) => {
    const canvas = document.getElementById('canvas');
    const video = document.querySelector('video');
    const el = canvas.hidden ? video : canvas;
    const r = el.getBoundingClientRect();
    const s = window.viewerStats.lastStream;
    const w = s && s.sourceWidth ? s.sourceWidth : el === canvas ? canvas.width : video.videoWidth;
    const h = s && s.sourceHeight ? s.sourceHeight : el === canvas ? canvas.height : video.videoHeight;
    return { x: r.left + ((x + 0.5) * r.width) / w, y: r.top + ((y + 0.5) * r.height) / h };
  }, [x, y]);
}

// Defines window.flPixel(x, y) in the page: the colour of desktop pixel (x, y)
// in the picture on show, the JPEG canvas or the H.264 video's current frame.
const definePixel = (page) => page.evaluate(() => {
  const scratch = document.createElement('canvas');
  window.flPixel = (x, y) => {
    const canvas = document.getElementById('canvas');
    const video = document.querySelector('video');
    const fromVideo = canvas.hidden;
    const pw = fromVideo ? video.videoWidth : canvas.width, ph = fromVideo ? video.videoHeight : canvas.height;
    if (!pw || !ph) return [0, 0, 0];
    const s = window.viewerStats.lastStream;
    const sx = s && s.sourceWidth ? pw / s.sourceWidth : 1;
    const sy = s && s.sourceHeight ? ph / s.sourceHeight : 1;
    let g = canvas.getContext('2d');
    if (fromVideo) {
      if (scratch.width !== pw || scratch.height !== ph) {
        scratch.width = pw;
        scratch.height = ph;
      }
      g = scratch.getContext('2d', { willReadFrequently: true });
      g.drawImage(video, 0, 0);
    }
    return Array.from(g.getImageData(Math.floor(x * sx), Math.floor(y * sy), 1, 1).data.slice(0, 3));
  };
});

// The colour of desktop pixel (x, y) in the page's last picture.
const canvasColour = (page, x, y) => page.evaluate(([x, y]) => window.flPixel(x, y), [x, y]);

// Before the page's own scripts: every peer connection's video receiver gets an
// RTP script transform that passes the pictures on and, asked through
// window.flKeyRequest(), has Chromium send the program a key-picture request
// (RTCP PLI). Resolves to "sent" or to the reason it could not be sent. The
// transform numbers the pictures as they arrive: window.flKeysAt holds the number
// of each key picture, window.flRequestAt the count when the last request went.
// So the distance from a request to its key picture is a count of pictures, which
// a page slowed by a busy machine does not inflate as a count read by polling does.
const keyRequestHook = () => {
  const Original = window.RTCPeerConnection;
  if (!Original) return;
  let worker = null;
  let waiting = null;
  window.flKeysAt = [];
  window.flRequestAt = null;
  window.flKeyRequest = () => new Promise((resolve) => {
    if (!worker) return resolve('no video receiver with a script transform');
    waiting = resolve;
    worker.postMessage('key');
  });
  const code = `
    let transformer = null;
    let received = 0;
    onrtctransform = (e) => {
      transformer = e.transformer;
      transformer.readable.pipeThrough(new TransformStream({ transform(frame, out) {
        received++;
        if (frame.type === 'key') postMessage({ keyAt: received });
        out.enqueue(frame);
      } })).pipeTo(transformer.writable);
    };
    onmessage = async () => {
      if (!transformer) return postMessage('no pictures through the transform yet');
      postMessage({ requestAt: received });
      try { await transformer.sendKeyFrameRequest(); postMessage('sent'); }
      catch (err) { postMessage('sendKeyFrameRequest: ' + err); }
    };`;
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    pc.addEventListener('track', (e) => {
      if (e.track.kind !== 'video' || typeof RTCRtpScriptTransform === 'undefined') return;
      if (worker) worker.terminate();
      worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
      worker.onmessage = (m) => {
        if (m.data && typeof m.data === 'object') {
          if ('keyAt' in m.data) window.flKeysAt.push(m.data.keyAt);
          if ('requestAt' in m.data) window.flRequestAt = m.data.requestAt;
          return;
        }
        if (waiting) waiting(m.data);
        waiting = null;
      };
      e.receiver.transform = new RTCRtpScriptTransform(worker, {});
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
};

// Processor time (user and system, in seconds) of the program's processes.
function programCPU() {
  let ticks = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(o.program)) continue;
      const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch { /* gone meanwhile */ }
  }
  return ticks / 100;
}

// A file-panel call of the page: its result, or {refused: code, message}.
const fileCall = (page, fn, ...args) => page.evaluate(([fn, args]) => {
  const f = window.viewerFiles;
  const decode = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const run = {
    request: () => f.request(args[0]),
    upload: () => f.upload(args[0], args[1], decode(args[2]), args[3] || {}),
    // The bytes put in the page beforehand (stage), so that a timed upload is
    // the file panel's own and not the test's handing of a megabyte to the page.
    stage: () => { window.flStaged = decode(args[0]); return Promise.resolve(window.flStaged.length); },
    uploadStaged: () => f.upload(args[0], args[1], window.flStaged, args[2] || {}),
    download: () => f.download(args[0], { inFlight: 4 }).then((d) => ({ name: d.name, size: d.bytes.length, sha256: d.sha256 })),
    download1: () => f.download(args[0], { inFlight: 1 }).then((d) => ({ name: d.name, size: d.bytes.length, sha256: d.sha256 })),
  }[fn];
  return run().then((r) => ({ ok: r }), (e) => ({ refused: e.code || String(e), message: e.message }));
}, [fn, args]);

// Waits, against a hang only, until `test` gives something other than false.
async function poll(what, test, limit = o.timeout) {
  for (const end = Date.now() + limit * 1000; ;) {
    const r = await test();
    if (r !== false) return r;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The panel's message line once `action` has put something there.
async function panelShows(page, what, action) {
  await page.evaluate(() => { document.getElementById('filemsg').textContent = ''; });
  await action();
  return poll(`the file panel's message after ${what}`, async () =>
    (await page.evaluate(() => document.getElementById('filemsg').textContent)) || false);
}

// Opens the folder in the panel, as its own listing shows it.
async function openFolder(page, folder) {
  const shown = await panelShows(page, 'the listing', () => page.evaluate((f) => window.viewerFiles.panel.list(f, 0), folder));
  if (!/^\d+ entries$/.test(shown)) throw new Error(`listing ${folder}: ${shown}`);
}

// One refusal as the technician meets it in the panel: its code and reason on the
// page, and a picture of the panel (files-NAME.png).
async function panelRefusal(page, name, action, code, reason) {
  const shown = await panelShows(page, name, action);
  await page.locator('#files').screenshot({ path: path.join(o.shots, `files-${name}.png`) });
  const want = `refused (${code}): ${reason}`;
  if (shown !== want) throw new Error(`${name}: the panel shows "${shown}", not "${want}"`);
  return reason;
}

const panelRow = (page, name) => page.locator('#filelist li', { hasText: `${name} ` }).click();

// A file of `size` bytes that takes no room on disk.
function sparseFile(file, size) {
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, size);
}

// The activity messages the development server has received from the program.
async function activities(page) {
  const r = await page.evaluate(async (id) => (await fetch(`/devserver/events?session=${encodeURIComponent(id)}`)).json(),
    o.session);
  return r.events.filter((e) => e.type === 'activity' && e.activity).map((e) => e.activity);
}
const sortedKeys = (a) => JSON.stringify(Object.fromEntries(Object.entries(a).sort(([x], [y]) => (x < y ? -1 : 1))));

// The file activities the server must have received, no more: the clipboard's own are left aside.
async function fileActivities(page, want) {
  const wanted = want.map(sortedKeys).sort();
  const got = await poll(`${want.length} file activities at the development server`, async () => {
    const a = (await activities(page)).filter((x) => x.kind !== 'clipboard');
    return a.length >= want.length ? a : false;
  });
  if (JSON.stringify(got.map(sortedKeys).sort()) !== JSON.stringify(wanted)) {
    throw new Error(`the development server received the file activities ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
  }
  return got;
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const largestFile = 104857600; // the development server's "maxFileBytes"

// A 5 MB upload whose connection the page drops from inside the upload, right
// after the program acknowledged 2 MiB (the next chunk is lost with the channel);
// the page is loaded again, connects anew and carries on from upload_position.
async function uploadAcrossReconnect(page, dir, folder) {
  const name = 'across-reconnect.bin';
  const bytes = crypto.randomBytes(5 * 1024 * 1024);
  const first = await page.evaluate(([folder, name, b64, cut]) => {
    const f = window.viewerFiles;
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    let acked = 0;
    const onProgress = (n) => {
      acked = n;
      if (n >= cut) window.viewer.dropConnection();
    };
    return f.upload(folder, name, data, { onProgress }).then((r) => ({ finished: r }),
      (e) => ({ code: e.code, acked, transferId: [...f.uploads.keys()].pop() }));
  }, [folder, name, bytes.toString('base64'), 2 * 1024 * 1024]);
  if (first.code !== 'no_channel' || !first.transferId) throw new Error(`the upload cut by the drop: ${JSON.stringify(first)}`);
  await page.reload();
  await until(page, 'the data channel and the lease after the reconnection', (s) => s.channel === 'open' && s.lastControl &&
    s.lastControl.holder === s.participant);
  const pos = await fileCall(page, 'request', { op: 'upload_position', transferId: first.transferId });
  if (!pos.ok || pos.ok.received !== first.acked) {
    throw new Error(`upload_position after the reconnection: ${JSON.stringify(pos)}, the page had ${first.acked} acknowledged`);
  }
  const done = await fileCall(page, 'upload', folder, name, bytes.toString('base64'), { resume: first.transferId });
  if (!done.ok || done.ok.sha256 !== sha(bytes) || done.ok.size !== bytes.length) {
    throw new Error(`the upload resumed after the reconnection: ${JSON.stringify(done)}`);
  }
  if (!fs.readFileSync(path.join(dir, name)).equals(bytes)) throw new Error('the bytes uploaded across the reconnection differ on disk');
  await until(page, 'pictures again after the reconnection', (s) => s.frames.jpeg >= 1 && s.lastStream);
  return { name, size: bytes.length, sha256: done.ok.sha256, droppedAfter: first.acked, resumedFrom: pos.ok.received };
}

const by = 'operator:wine-page';

// Files both ways through the data channel: the places and drives, a listing, a
// 5 MB upload that stops half-way and carries on from what the program says it
// has, a 5 MB download, both hashes checked and the bytes on disk compared, a new
// folder, delete refused, and the activity messages the development server
// received for the two files.
async function files(page) {
  const res = {};
  const places = await fileCall(page, 'request', { op: 'places' });
  const drives = await fileCall(page, 'request', { op: 'drives' });
  if (!places.ok || !drives.ok) throw new Error(`places and drives: ${JSON.stringify([places, drives])}`);
  res.places = places.ok.places.map((p) => p.name);
  res.drives = drives.ok.drives.map((d) => d.name);
  const dir = path.join(o.shots, 'files');
  fs.mkdirSync(dir, { recursive: true });
  const folder = winPath(dir);
  const up = crypto.randomBytes(5 * 1024 * 1024);
  const half = await fileCall(page, 'upload', folder, 'from-page.bin', up.toString('base64'), { stopAfter: 2 * 1024 * 1024 });
  if (!half.ok) throw new Error(`upload: ${JSON.stringify(half)}`);
  const done = await fileCall(page, 'upload', folder, 'from-page.bin', up.toString('base64'), { resume: half.ok.transferId });
  if (!done.ok || done.ok.sha256 !== sha(up)) throw new Error(`upload resumed: ${JSON.stringify(done)}`);
  if (!fs.readFileSync(path.join(dir, 'from-page.bin')).equals(up)) throw new Error('the uploaded bytes on disk differ');
  res.upload = { name: 'from-page.bin', size: up.length, sha256: done.ok.sha256, resumedAt: half.ok.stopped };
  note('files: uploaded');
  const downBytes = crypto.randomBytes(5 * 1024 * 1024);
  fs.writeFileSync(path.join(dir, 'to-page.bin'), downBytes);
  const down = await fileCall(page, 'download', folder + '\\to-page.bin');
  if (!down.ok || down.ok.sha256 !== sha(downBytes) || down.ok.size !== downBytes.length) {
    throw new Error(`download: ${JSON.stringify(down)}`);
  }
  res.download = down.ok;
  note('files: downloaded');
  const list = await fileCall(page, 'request', { op: 'list_dir', path: folder });
  if (!list.ok) throw new Error(`list_dir: ${JSON.stringify(list)}`);
  res.listing = list.ok.entries.map((e) => e.name);
  const made = await fileCall(page, 'request', { op: 'mkdir', folder, name: 'made-by-page', confirm: true });
  if (!made.ok || !fs.statSync(path.join(dir, 'made-by-page')).isDirectory()) throw new Error(`mkdir: ${JSON.stringify(made)}`);
  const refused = await fileCall(page, 'request', { op: 'delete', path: folder + '\\to-page.bin', confirm: true });
  if (refused.refused !== 'not_allowed') throw new Error(`delete: ${JSON.stringify(refused)}`);
  res.deleteRefused = refused.message;
  res.activities = await fileActivities(page, [
    { kind: 'file', direction: 'to_device', bytes: up.length, name: 'from-page.bin', by },
    { kind: 'file', direction: 'from_device', bytes: downBytes.length, name: 'to-page.bin', by },
  ]);
  return res;
}

// A file one byte over the session's limit refused both ways in the panel, with
// the reason on the page, then a 5 MB upload carried across a connection the page
// dropped and made again; the development server receives the upload's activity
// and none for the refusals.
async function filesAcrossReconnect(page) {
  await until(page, 'the data channel, the lease and a picture', (s) => s.channel === 'open' && s.lastControl &&
    s.lastControl.holder === s.participant && s.frames.jpeg >= 1);
  const res = {};
  const dir = path.join(o.shots, 'files');
  fs.mkdirSync(dir, { recursive: true });
  const folder = winPath(dir);
  // One byte over the limit, each way, in the panel itself.
  sparseFile(path.join(dir, 'over-the-limit.bin'), largestFile + 1);
  const overUpload = path.join(o.shots, 'too-big-upload.bin');
  sparseFile(overUpload, largestFile + 1);
  await openFolder(page, folder);
  const limitReason = `This customer allows files of at most ${largestFile} bytes.`;
  res.tooLarge = {
    download: await panelRefusal(page, 'download-too-large', () => panelRow(page, 'over-the-limit.bin'), 'too_large', limitReason),
    upload: await panelRefusal(page, 'upload-too-large', () => page.setInputFiles('#fileupload', overUpload), 'too_large',
      limitReason),
  };
  if (fs.existsSync(path.join(dir, 'too-big-upload.bin'))) throw new Error('the upload over the limit made a file');
  note('files: over the limit refused');

  res.reconnect = await uploadAcrossReconnect(page, dir, folder);
  note('files: uploaded across the reconnection');
  res.activities = await fileActivities(page, [
    { kind: 'file', direction: 'to_device', bytes: res.reconnect.size, name: res.reconnect.name, by },
  ]);
  return res;
}

// Every administration request of the remote tools, as the page would send it:
// the file panel refuses each one that carries an id, and answers none of those
// without one.
const adminRequests = [
  { op: 'console_open', shell: 'cmd', cols: 80, rows: 24 },
  { op: 'processes' },
  { op: 'kill', pid: 4, name: 'System', confirm: true },
  { op: 'services' },
  { op: 'service_control', name: 'Spooler', action: 'stop', confirm: true },
  { op: 'service_start_type', name: 'Spooler', startType: 'disabled', confirm: true },
  { op: 'events', log: 'System', pageSize: 10 },
  { op: 'reg_hives' },
  { op: 'reg_keys', path: 'HKLM\\SOFTWARE', view: '64' },
  { op: 'reg_values', path: 'HKLM\\SOFTWARE', view: '64' },
  { op: 'reg_value', path: 'HKLM\\SOFTWARE', view: '64', name: 'x' },
  { op: 'reg_count', path: 'HKLM\\SOFTWARE', view: '64' },
  { op: 'reg_search', path: 'HKLM\\SOFTWARE', view: '64', query: 'x', matchKeys: true, matchValues: true, matchData: true },
  { op: 'reg_export', path: 'HKLM\\SOFTWARE', view: '64' },
  { op: 'reg_import_preview', view: '64', content: 'Windows Registry Editor Version 5.00\r\n' },
  { op: 'reg_import_apply', view: '64', content: 'Windows Registry Editor Version 5.00\r\n', confirm: true },
  { op: 'reg_create_key', path: 'HKCU\\Software', view: '64', name: 'x', confirm: true },
  { op: 'reg_delete_key', path: 'HKCU\\Software\\x', view: '64', confirm: true, confirmSensitive: true },
  { op: 'reg_set_value', path: 'HKCU\\Software', view: '64', name: 'x', type: 'REG_SZ', data: 'y', mode: 'create', confirm: true },
  { op: 'reg_rename_value', path: 'HKCU\\Software', view: '64', name: 'x', newName: 'y', confirm: true },
  { op: 'reg_delete_value', path: 'HKCU\\Software', view: '64', name: 'x', confirm: true },
];
const adminWithoutId = [
  { op: 'console_input', consoleId: 1, data: 'dir\r\n' },
  { op: 'console_resize', consoleId: 1, cols: 100, rows: 30 },
  { op: 'console_interrupt', consoleId: 1 },
  { op: 'console_close', consoleId: 1 },
  { op: 'reg_search_cancel', searchId: 1 },
];
async function adminRefused(page) {
  const reason = 'That is not something the session\'s file panel can do.';
  const wrong = [];
  for (const req of adminRequests) {
    const r = await fileCall(page, 'request', req);
    if (r.refused !== 'not_allowed' || r.message !== reason) wrong.push(`${req.op}: ${JSON.stringify(r)}`);
  }
  if (wrong.length) throw new Error(`administration requests: ${wrong.join('; ')}`);
  // The gate answers in the order the requests came: once the places are back,
  // any answer to those without an id would have come before them.
  const before = (await statsOf(page)).texts.file_result || 0;
  for (const req of adminWithoutId) await page.evaluate((req) => window.viewer.send({ t: 'file', admin: false, req }), req);
  const places = await fileCall(page, 'request', { op: 'places' });
  const answers = ((await statsOf(page)).texts.file_result || 0) - before;
  if (!places.ok || answers !== 1) throw new Error(`administration requests without an id: ${answers - 1} answers`);
  return { refused: adminRequests.length, unanswered: adminWithoutId.length };
}

// A session that forbids moving files: an upload, a new folder and a download,
// each refused with its reason in the panel, nothing made on the computer, every
// administration request refused, and no file activity at the development server.
async function filesOff(page) {
  // The first picture moves the panel down: its pictures are taken after it.
  await until(page, 'the data channel, the lease and a picture', (s) => s.channel === 'open' && s.lastControl &&
    s.lastControl.holder === s.participant && s.frames.jpeg >= 1);
  const dir = path.join(o.shots, 'files');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'on-computer.bin'), crypto.randomBytes(4096));
  const mine = path.join(o.shots, 'from-page.bin');
  fs.writeFileSync(mine, crypto.randomBytes(4096));
  await openFolder(page, winPath(dir));
  const res = {
    upload: await panelRefusal(page, 'upload-refused', () => page.setInputFiles('#fileupload', mine), 'file_upload_not_allowed',
      'This customer does not allow technicians to send files to its computers.'),
    mkdir: await panelRefusal(page, 'mkdir-refused', async () => {
      await page.fill('#filename', 'never-made');
      await page.click('#filemkdir');
    }, 'file_upload_not_allowed', 'This customer does not allow technicians to send files to its computers or make folders on them.'),
    download: await panelRefusal(page, 'download-refused', () => panelRow(page, 'on-computer.bin'), 'file_download_not_allowed',
      'This customer does not allow technicians to take files from its computers.'),
  };
  const left = fs.readdirSync(dir);
  if (left.join() !== 'on-computer.bin') throw new Error(`the refused requests left ${JSON.stringify(left)} in the folder`);
  res.admin = await adminRefused(page);
  // A clipboard text after the refusals: once its activity is at the server, any
  // activity of the refusals would be there before it.
  const put = await clip(page, 'put', 'after the refusals');
  if (!put.ok) throw new Error(`clip_put after the refusals: ${JSON.stringify(put)}`);
  const got = await poll('the clipboard activity at the development server', async () => {
    const a = await activities(page);
    return a.some((x) => x.kind === 'clipboard') ? a : false;
  });
  const stray = got.filter((x) => x.kind !== 'clipboard');
  if (stray.length) throw new Error(`activities for refused file requests: ${JSON.stringify(stray)}`);
  res.activities = got;
  return res;
}

// A clipboard call of the page: its result, or {refused: code}.
const clip = (page, op, text) => page.evaluate(([op, text]) => (op === 'get' ? window.viewerClipboard.get() :
  window.viewerClipboard.put(text)).then((r) => ({ ok: r }), (e) => ({ refused: e.code || String(e) })), [op, text]);

// Texts both ways through the data channel and the Windows clipboard: a short one,
// one over a piece (32 KiB) and one near the 1 MiB limit, each read back on the
// other side; and a second page without the input lease, refused.
async function clipboard(context, page, origin) {
  const file = path.join(o.shots, 'clip.txt');
  const setOnComputer = (text) => { fs.writeFileSync(file, text); helper('clip-set', winPath(file)); };
  const onComputer = () => { helper('clip-get', winPath(file)); return fs.readFileSync(file, 'utf8'); };
  const texts = {
    short: 'copied on the screen: grüße ✓',
    overOnePiece: 'é-line of the clipboard\r\n'.repeat(1500),
    nearLimit: ('x'.repeat(60) + 'ü€\r\n').repeat(15500),
  };
  const res = {};
  for (const [name, text] of Object.entries(texts)) {
    const bytes = Buffer.byteLength(text);
    setOnComputer(text);
    const got = await clip(page, 'get');
    if (got.ok !== text) throw new Error(`clip_get of the ${name} text (${bytes} bytes): ${got.refused || 'wrong text'}`);
    const back = name === 'short' ? 'pasted from the page: ça va ✓' : text.split('').reverse().join('');
    const put = await clip(page, 'put', back);
    if (put.ok !== Buffer.byteLength(back)) throw new Error(`clip_put of the ${name} text: ${JSON.stringify(put)}`);
    if (onComputer() !== back) throw new Error(`the ${name} text from the page is not on the computer's clipboard`);
    res[name] = bytes;
  }
  const other = await context.newPage();
  await other.goto(`${origin}/viewer.html?session=${encodeURIComponent(o.session)}&from=second-page`);
  await until(other, 'the second page\'s channel', (s) => s.channel === 'open');
  const refusedGet = await clip(other, 'get');
  const refusedPut = await clip(other, 'put', 'not allowed');
  await other.close();
  if (refusedGet.refused !== 'no_control' || refusedPut.refused !== 'no_control') {
    throw new Error(`without the lease: ${JSON.stringify([refusedGet, refusedPut])}`);
  }
  if (onComputer() === 'not allowed') throw new Error('a page without the lease set the clipboard');
  res.withoutLease = 'no_control';
  return res;
}

// A session whose clipboard is off: both ways refused, the computer's clipboard untouched.
async function clipboardOff(page) {
  await until(page, 'the data channel and the lease', (s) => s.channel === 'open' && s.lastControl &&
    s.lastControl.holder === s.participant);
  const file = path.join(o.shots, 'clip.txt');
  fs.writeFileSync(file, 'stays here');
  helper('clip-set', winPath(file));
  const got = await clip(page, 'get');
  const put = await clip(page, 'put', 'never pasted');
  helper('clip-get', winPath(file));
  const left = fs.readFileSync(file, 'utf8');
  if (got.refused !== 'clipboard_off' || put.refused !== 'clipboard_off' || left !== 'stays here') {
    throw new Error(`clipboard off: ${JSON.stringify([got, put, left])}`);
  }
  return { get: got.refused, put: put.refused };
}

// The busy screen, 1920x1080 of small text and grain: whole pictures only, the
// still screen's sharp refresh among them, the probes' colours on the page.
async function busyScreen(page) {
  const probes = [[1580, 180, [240, 140, 20]], [1580, 980, [20, 160, 160]]];
  const before = await statsOf(page);
  helper('busy', 'on');
  try {
    // One new picture may be the whole change: on a busy machine the window has moved
    // and painted before the next capture. The probes tell that it is the busy screen.
    let seen = [];
    await until(page, () => `pictures of the busy screen (${before.frames.jpeg} before it; the probes last showed ` +
      `${JSON.stringify(seen)})`, async (s) => {
      if (s.frames.jpeg <= before.frames.jpeg) return false;
      seen = [];
      for (const [x, y] of probes) seen.push(await canvasColour(page, x, y));
      return probes.every(([, , want], i) => near(seen[i], want));
    });
    // The refresh's picture comes before the report that says the picture is sharp.
    await until(page, 'the sharp refresh of the busy screen', (s) => s.sharpRefreshes > before.sharpRefreshes);
    await sleep(300);
    await page.screenshot({ path: path.join(o.shots, 'page-busy.png') });
    const s = await statsOf(page);
    const colours = [];
    for (const [x, y] of probes) colours.push(await canvasColour(page, x, y));
    const res = {
      frameTexts: s.frameTexts - before.frameTexts, pictures: s.frames.jpeg - before.frames.jpeg,
      missing: s.picturesMissing, stray: s.picturesStray, largestPicture: s.largestPicture,
      sharpRefreshes: s.sharpRefreshes - before.sharpRefreshes, quality: s.lastStream.quality,
      encoded: `${s.lastStream.width}x${s.lastStream.height}`, probes: colours,
    };
    if (res.missing || res.stray) throw new Error(`pictures lost on the busy screen: ${JSON.stringify(res)}`);
    if (res.largestPicture > 262144) throw new Error(`a picture over the page's message limit: ${JSON.stringify(res)}`);
    return res;
  } finally {
    helper('busy', 'off');
  }
}

// A click at the desktop point, through the page, into the test window's text box;
// returns once the box has the keyboard. Wine hands a key to the window that has the
// focus when the key is injected, and the test window takes the focus only when it
// handles the click, which a loaded machine delays: a key typed before then goes to
// the window that had the focus.
async function clickIntoTheTextBox(page, target) {
  const p = await pagePoint(page, ...target);
  const before = helper('focus');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.up();
  const seen = [];
  for (const end = Date.now() + o.timeout * 1000; seen.at(-1) !== 'text box' && Date.now() < end;) {
    if (seen.length) await sleep(100);
    seen.push(helper('focus'));
  }
  if (seen.at(-1) !== 'text box') {
    throw new Error(`the click gave the text box no focus: ${seen.at(-1) === 'window' ?
      'the test window has it, not its text box' : 'another window has it'}`);
  }
  note(`the text box has the focus (before the click: ${before}; after it first ${seen[0]}, ${seen.length} look(s))`);
  await page.focus('#screen');
}

// Ctrl pressed by the page, then its lease cleared: the key is up on the
// computer afterwards, as GetAsyncKeyState reads it.
async function ctrlWhenTheLeaseEnds(page) {
  // Into the text box first, so that the window has the keyboard again.
  await clickIntoTheTextBox(page, [Math.round((box.left + box.right) / 2), Math.round((box.top + box.bottom) / 2)]);
  await page.keyboard.down('Control');
  const s = await until(page, 'Ctrl sent', (s) => s.sent.some((m) => m.t === 'key' && m.code === 'ControlLeft' && m.down));
  const seq = s.sent.filter((m) => m.t === 'key' && m.code === 'ControlLeft' && m.down).pop().seq;
  await until(page, `input_ok for Ctrl (${seq})`, (s) => (s.lastInputOk && s.lastInputOk.seq >= seq) ||
    (s.lastInputRefused && s.lastInputRefused.seq === seq));
  let held = '';
  for (let i = 0; i < 30 && !held.startsWith('ctrl down'); i++, await sleep(100)) held = helper('keys');
  await page.evaluate(() => window.viewer.dropLease());
  await until(page, 'the lease cleared', (s) => s.lastControl && !s.lastControl.holder);
  let after = '';
  for (let i = 0; i < 50 && !after.startsWith('ctrl up'); i++, await sleep(100)) after = helper('keys');
  await page.keyboard.up('Control');
  const res = { whileHeld: held, afterTheLeaseEnded: after };
  if (!held.startsWith('ctrl down')) throw new Error(`Ctrl was never down on the computer: ${JSON.stringify(res)}`);
  if (!after.startsWith('ctrl up')) throw new Error(`Ctrl stayed down after the lease ended: ${JSON.stringify(res)}`);
  return res;
}

// The program's log (--program-log): its lines with msg="what".
const programLog = (what) => fs.readFileSync(o['program-log'], 'utf8').split(/\r?\n/)
  .filter((l) => l.includes(` msg="${what}"`));
// The H.264 encoders the program made, in order.
const encodersMade = () => programLog('H.264 encoder ready')
  .map((l) => ({ encoder: (/ encoder="([^"]*)"/.exec(l) || [])[1], hardware: / hardware=true( |$)/.test(l) }));

// The stream report of the H.264 stream: the encoder it names, hardware or not,
// must be the one the run expects. With --failover the stream starts on the
// hardware encoder, then the report comes to say what took over, whose own key
// picture must then be decoded. The hardware encoder's failing picture may come
// before the page's first look (the viewer's key pictures and the still screen's
// refresh follow its arrival at once, and a loaded machine delays the page's first
// decoded picture), so neither is judged by what the page sees first: the start by
// the program's record of the encoders it made, the takeover's key picture by
// counting the hardware's in the transform's log (mft, read since before the page
// came), those first seen from the page's opening (mft.from) on: one seen before
// went to nobody.
async function streamReport(page, mft) {
  let st = (await statsOf(page)).lastStream;
  if (o.failover === '1') {
    if (!mft || !o['program-log']) throw new Error('--failover needs --mft-log and --program-log');
    const first = st.hardware;
    const hardwareKeys = () => {
      mft.read();
      return mft.lines.filter(([at, l]) => at >= mft.from && /^hardware: picture \d+ (forced )?key: IDR$/.test(l))
        .length;
    };
    // The window animates so that pictures come until the hardware encoder fails.
    helper('animate', 'on');
    let keys = 0, hardwareMade = 0;
    try {
      st = (await until(page, 'the stream report after the failover', (s) => s.lastStream &&
        s.lastStream.hardware === (o.hardware === '1'))).lastStream;
      // The page's count first: a hardware key picture it decoded was logged before.
      await poll('a key picture of the encoder that took over', async () => {
        keys = (await page.evaluate(() => window.viewer.videoStats())).keyFramesDecoded;
        hardwareMade = hardwareKeys();
        return keys > hardwareMade;
      });
    } finally {
      helper('animate', 'off');
    }
    const made = encodersMade();
    if (!made.length || !made[0].hardware) {
      throw new Error(`the stream did not start on the hardware encoder: the program made ${JSON.stringify(made)}`);
    }
    if (!made.slice(1).some((e) => !e.hardware)) {
      throw new Error(`no encoder took over from the hardware one: the program made ${JSON.stringify(made)}`);
    }
    note(`stream report: hardware ${first} at the page's first picture, ${st.hardware} after the failover; ` +
      `the program made ${made.map((e) => `"${e.encoder}" (hardware ${e.hardware})`).join(', ')}; ` +
      `${keys} key pictures decoded, ${hardwareMade} made by the hardware encoder since the page came`);
  }
  const got = { encoder: st.encoder, hardware: st.hardware };
  if (o.encoder !== undefined && got.encoder !== o.encoder) {
    throw new Error(`the stream report names the encoder "${got.encoder}", not "${o.encoder}": ${JSON.stringify(st)}`);
  }
  if (o.hardware !== undefined && got.hardware !== (o.hardware === '1')) {
    throw new Error(`the stream report says hardware ${got.hardware}: ${JSON.stringify(st)}`);
  }
  note(`stream report: encoder "${got.encoder}", hardware ${got.hardware}`);
  return got;
}

// A PLI from the page's video receiver, then a key picture decoded. The screen is
// still meanwhile, so the pictures that come are few and the encoder's own
// key-picture interval (in pictures) is far off; so that it cannot stand in for
// the answer, the key picture the page decodes must be a forced one, and it must
// come within keyBound pictures of the PLI. A key picture forced just before the
// PLI and still on its way (the transform's outputs can come late) is one the
// program rightly takes as the answer, so none need be forced after it: when the
// transform's log shows no key picture since the PLI, the last one before it must
// be a forced one; when it shows some, a forced one must be among them.
const keyBound = 10;  // pictures; the encoder's key-picture interval is 60
const keyLines = () => o['mft-log'] && fs.existsSync(o['mft-log']) ?
  fs.readFileSync(o['mft-log'], 'utf8').split(/\r?\n/).filter((l) => / (forced )?key: IDR$/.test(l)) : [];
async function keyAfterPLI(page) {
  const before = await page.evaluate(() => window.viewer.videoStats());
  const keysBefore = keyLines().length;
  const sent = await page.evaluate(() => window.flKeyRequest());
  if (sent !== 'sent') throw new Error(`the page could not send a PLI: ${sent}`);
  let now = before;
  await poll('a key picture after the PLI', async () => {
    now = await page.evaluate(() => window.viewer.videoStats());
    return now.keyFramesDecoded > before.keyFramesDecoded;
  });
  // Pictures from the request to the first key picture that arrived after it; 0
  // when the one decoded had arrived before it (forced before the PLI, see below).
  const { at, keys } = await page.evaluate(() => ({ at: window.flRequestAt, keys: window.flKeysAt }));
  const first = keys.find((k) => k > at);
  const keyAfter = first === undefined ? 0 : first - at;
  // The log after the page's count: what the page decoded was logged by then.
  const lines = keyLines();
  const since = lines.slice(keysBefore);
  const forced = since.filter((l) => / forced key: IDR$/.test(l));
  const res = { keyFramesBefore: before.keyFramesDecoded, keyFramesAfter: now.keyFramesDecoded,
    framesBefore: before.framesDecoded, framesAfter: now.framesDecoded, keyAfter, forced,
    answeredBy: since.length ? since : lines.slice(Math.max(0, keysBefore - 1), keysBefore) };
  if (o['mft-log']) {
    const last = lines[keysBefore - 1];
    if (since.length ? !forced.length : !(last && / forced key: IDR$/.test(last))) {
      throw new Error(`the key picture after the PLI was not a forced one: ${JSON.stringify(res)}`);
    }
    if (keyAfter > keyBound) {
      throw new Error(`the key picture came ${keyAfter} pictures after the PLI, ` +
        `more than ${keyBound}: ${JSON.stringify(res)}`);
    }
  }
  return res;
}

const percentile = (v, q) => {
  if (!v.length) return null;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// In the page: each picture's age, read from the clock the test window's scrolling
// screen paints (the low 32 bits of the Unix time in ms, a row of 24-pixel cells at
// 40,40 of the desktop, bit 31 first, black for 1, each cell's complement below it),
// as [when, age] pairs in window.flFeel.ages. A JPEG picture's age is taken on its
// arrival, a video picture's when Chromium presents it (requestVideoFrameCallback;
// its frame is drawn onto a small canvas to read the cells), with its age on the
// arrival of its last packet in .recvAges where Chromium says when that was. A
// picture whose cells do not read (captured before the clock was first painted) is
// counted in .unread. Every second a "places" request's round trip goes into .trips
// (.asked counts them).
const feelHook = (codec) => {
  const cell = 24, x0 = 40, y0 = 40;
  const feel = window.flFeel = { ages: [], recvAges: [], unread: 0, trips: [], asked: 0, refused: [], pictures: 0 };
  const canvas = document.getElementById('canvas');
  const video = document.getElementById('video');
  const scratch = document.createElement('canvas');
  const sg = scratch.getContext('2d', { willReadFrequently: true });
  // The painted time in a picture of pw x ph pixels (the source may be scaled down), or null.
  const readClock = (fromVideo, pw, ph) => {
    const st = window.viewerStats.lastStream;
    const kx = pw / (st && st.sourceWidth ? st.sourceWidth : 1920);
    const ky = ph / (st && st.sourceHeight ? st.sourceHeight : 1080);
    const left = Math.floor(x0 * kx), top = Math.floor(y0 * ky);
    const w = Math.ceil(32 * cell * kx) + 2, h = Math.ceil(2 * cell * ky) + 2;
    let d;
    if (fromVideo) {
      if (scratch.width !== w || scratch.height !== h) {
        scratch.width = w;
        scratch.height = h;
      }
      sg.drawImage(video, left, top, w, h, 0, 0, w, h);
      d = sg.getImageData(0, 0, w, h).data;
    } else {
      d = canvas.getContext('2d').getImageData(left, top, w, h).data;
    }
    const lum = (x, y) => {
      const i = (Math.floor(y) * w + Math.floor(x)) * 4;
      return d[i] + d[i + 1] + d[i + 2];
    };
    let t = 0;
    for (let i = 0; i < 32; i++) {
      const cx = (x0 + (i + 0.5) * cell) * kx - left;
      const a = lum(cx, (y0 + 0.5 * cell) * ky - top), b = lum(cx, (y0 + 1.5 * cell) * ky - top);
      if (Math.abs(a - b) < 200) return null;
      t = t * 2 + (a < b ? 1 : 0);
    }
    return t;
  };
  // The difference of the two clocks' low 32 bits, as a signed number.
  const ageOf = (at, t) => {
    let age = (Math.round(at) % 2 ** 32) - t;
    if (age > 2 ** 31) age -= 2 ** 32;
    if (age < -(2 ** 31)) age += 2 ** 32;
    return age;
  };
  if (codec === 'jpeg') {
    window.viewerOnPicture = (arrived) => {
      feel.pictures++;
      const t = readClock(false, canvas.width, canvas.height);
      if (t === null) feel.unread++;
      else feel.ages.push([arrived, ageOf(arrived, t)]);
    };
  } else {
    const onFrame = (now, meta) => {
      if (feel.stopped) return;
      video.requestVideoFrameCallback(onFrame);
      const shown = Date.now();
      feel.pictures++;
      const t = readClock(true, meta.width || video.videoWidth, meta.height || video.videoHeight);
      if (t === null) {
        feel.unread++;
        return;
      }
      feel.ages.push([shown, ageOf(shown, t)]);
      if (meta.receiveTime) feel.recvAges.push([shown, ageOf(performance.timeOrigin + meta.receiveTime, t)]);
    };
    video.requestVideoFrameCallback(onFrame);
  }
  feel.timer = setInterval(() => {
    const t = performance.now();
    feel.asked++;
    const asked = Date.now();
    window.viewerFiles.request({ op: 'places' }).then(() => feel.trips.push([asked, performance.now() - t]),
      (e) => feel.refused.push(e.code || String(e)));
  }, 1000);
};

// A file-panel transfer timed, with a bound of its own against a hang: on a slow link
// under the old send rule a transfer took minutes, which the benchmark reports as
// unfinished rather than waiting for.
async function timedTransfer(page, fn, ...args) {
  const start = Date.now();
  const limit = 180;
  const r = await Promise.race([fileCall(page, fn, ...args), sleep(limit * 1000).then(() => ({ unfinished: limit }))]);
  return { ...r, start, end: Date.now(), seconds: (Date.now() - start) / 1000 };
}

// The loopback's rate cap as its queueing discipline counts it (tc -s): the packets
// it sent and dropped so far and the times it held one back for want of tokens
// (overlimits, not a loss), or null where the loopback has no cap.
function bottleneck() {
  try {
    const tc = fs.existsSync('/usr/sbin/tc') ? '/usr/sbin/tc' : 'tc';
    const text = execFileSync(tc, ['-s', 'qdisc', 'show', 'dev', 'lo'], { encoding: 'utf8', timeout: 10000 });
    const m = /qdisc tbf[^\n]*\n\s*Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)/.exec(text);
    return m ? { bytes: Number(m[1]), packets: Number(m[2]), dropped: Number(m[3]), overlimits: Number(m[4]) } : null;
  } catch {
    return null;
  }
}

// The tests' encoder transform's log (--mft-log), read as it grows every 100 ms: each
// line with the time it was first seen, since the transform's lines carry none.
function mftLogReader(file) {
  const lines = [];
  let offset = 0, rest = '';
  const read = () => {
    let fd;
    try {
      fd = fs.openSync(file, 'r');
    } catch {
      return;
    }
    try {
      const size = fs.fstatSync(fd).size;
      if (size <= offset) return;
      const buf = Buffer.alloc(size - offset);
      fs.readSync(fd, buf, 0, buf.length, offset);
      offset = size;
      const parts = (rest + buf.toString('latin1')).split('\n');
      rest = parts.pop();
      const at = Date.now();
      for (const l of parts) lines.push([at, l.replace(/\r$/, '')]);
    } finally {
      fs.closeSync(fd);
    }
  };
  read();
  const timer = setInterval(read, 100);
  // read: what came since, now.
  return { lines, read, stop: () => { clearInterval(timer); read(); } };
}

// The bit rates the program set on the encoder between from and to (Date.now()), from
// the transform's log: the largest mean and peak in force, the median of the mean in
// force over the second half (sampled every 0.5 s), the mean in force every 5 s, and
// the key pictures forced meanwhile.
function encoderRates(lines, from, to) {
  const sets = [];
  let forced = 0;
  for (const [at, l] of lines) {
    const m = /^(\w+): (?:open \d+x\d+ )?bit rate (\d+) peak (\d+)/.exec(l);
    if (m) sets.push({ at, cls: m[1], bitrate: Number(m[2]), peak: Number(m[3]) });
    if (/ forced key/.test(l) && at >= from && at <= to) forced++;
  }
  const inForce = (t) => {
    let r = null;
    for (const s of sets) if (s.at <= t) r = s;
    return r;
  };
  const span = [inForce(from), ...sets.filter((s) => s.at > from && s.at <= to)].filter(Boolean);
  const half = [];
  for (let t = from + (to - from) / 2; t <= to; t += 500) if (inForce(t)) half.push(inForce(t).bitrate);
  const series = [];
  for (let t = from; t <= to + 1; t += 5000) series.push(inForce(t) ? inForce(t).bitrate : null);
  return {
    classes: [...new Set(sets.map((s) => s.cls))], set: span.length,
    max: span.length ? Math.max(...span.map((s) => s.bitrate)) : null,
    peakMax: span.length ? Math.max(...span.map((s) => s.peak)) : null,
    medianSecondHalf: percentile(half, 0.5), series, seriesStep: 5, forcedKeys: forced,
  };
}

// A 1 MB upload, then a 1 MB download with one chunk in flight, each checked by
// SHA-256 (and against the bytes on disk), while the pictures are measured.
async function moveFiles(page) {
  const dir = path.join(o.shots, 'files');
  fs.mkdirSync(dir, { recursive: true });
  const folder = winPath(dir);
  const mb = 1024 * 1024;
  const res = {};
  const up = crypto.randomBytes(mb);
  await fileCall(page, 'stage', up.toString('base64'));
  const u = await timedTransfer(page, 'uploadStaged', folder, 'slow-up.bin', { overwrite: true });
  res.upload = { start: u.start, end: u.end, seconds: u.seconds, bytes: mb, unfinished: u.unfinished, refused: u.refused };
  if (u.ok) {
    res.upload.sha256 = u.ok.sha256;
    res.upload.whole = u.ok.sha256 === sha(up) && fs.readFileSync(path.join(dir, 'slow-up.bin')).equals(up);
  }
  note(`slow link upload: ${JSON.stringify(res.upload)}`);
  const down = crypto.randomBytes(mb);
  fs.writeFileSync(path.join(dir, 'slow-down.bin'), down);
  const d = await timedTransfer(page, 'download1', folder + '\\slow-down.bin');
  res.download = { start: d.start, end: d.end, seconds: d.seconds, bytes: mb, unfinished: d.unfinished, refused: d.refused };
  if (d.ok) {
    res.download.sha256 = d.ok.sha256;
    res.download.whole = d.ok.sha256 === sha(down) && d.ok.size === mb;
  }
  note(`slow link download: ${JSON.stringify(res.download)}`);
  return res;
}

// What a technician feels on the session's link: the test window fills the screen
// with dense text that moves every 100 ms and paints a clock each time; for --bench
// seconds the page reads each picture's age from its clock (JPEG pictures, or with
// --codec h264 the decoded pictures of the video track), counts the pictures and asks
// for the "places" every second, while the loopback's cap counts what it sends and
// drops and, on the H.264 road, the transform's log (--mft-log) gives the bit rates
// set on the encoder and the key pictures forced. With --files 1 a 1 MB upload and a
// 1 MB download go from the start of the measurement (see moveFiles()); the
// measurement ends after --bench seconds, the files whenever they are done.
async function slowLink(page) {
  const video = codec === 'h264';
  const mft = o['mft-log'] ? mftLogReader(o['mft-log']) : null;
  const res = { codec };
  try {
    await until(page, video ? 'a picture decoded from the video track' : 'a JPEG frame',
      (s) => pictures(s) >= 1 && s.lastStream && s.lastStream.codec === codec);
    if (video) res.encoder = await streamReport(page);
    await page.evaluate(feelHook, codec);
    helper('scroll', 'on');
    try {
      // From the first picture whose clock reads: the pictures before the screen moved are not the screen's.
      await poll('a picture with the clock', async () => (await page.evaluate(() => window.flFeel.ages.length)) > 0 || false);
      const take = async () => {
        const t = await page.evaluate(() => {
          const f = window.flFeel;
          return { ages: [...f.ages], recvAges: [...f.recvAges], trips: [...f.trips], asked: f.asked, unread: f.unread,
            pictures: f.pictures, refused: [...f.refused], at: Date.now() };
        });
        t.bytes = (await statsOf(page)).jpegBytes;
        if (video) t.video = await page.evaluate(() => window.viewer.videoStats());
        t.link = bottleneck();
        return t;
      };
      const a = await take();
      const files = o.files === '1' ? moveFiles(page) : null;
      // The stream reports meanwhile, each change of level or rate once, for the log.
      const reports = [];
      for (const end = a.at + Number(o.bench) * 1000; Date.now() < end; await sleep(250)) {
        const r = (await statsOf(page)).lastStream;
        const k = r && `${r.width}x${r.height} q${r.quality} fps<=${r.maxFps} set=${r.bitrate} sent=${r.sentBps} rtt=${r.rttMs}`;
        if (k && k !== reports.at(-1)?.k) reports.push({ at: ((Date.now() - a.at) / 1000).toFixed(1), k });
      }
      note(`slow link: the stream reports: ${reports.map((r) => `${r.at} s ${r.k}`).join('; ')}`);
      const b = await take();
      const secs = (b.at - a.at) / 1000;
      const within = (x, from, to) => x.filter(([at]) => at >= from && at < to).map(([, v]) => v);
      const ages = within(b.ages, a.at, b.at);
      const count = video ? b.video.framesDecoded - a.video.framesDecoded : b.pictures - a.pictures;
      Object.assign(res, {
        seconds: secs, pictures: count, picturesPerSecond: count / secs, unread: b.unread - a.unread,
        ageP50: percentile(ages, 0.5), ageP95: percentile(ages, 0.95), ageMax: ages.length ? Math.max(...ages) : null,
        agesRead: ages.length, refused: b.refused.slice(a.refused.length),
        // The p50 of each 10 s, where a level taken at some time shows.
        ageSeries: Array.from({ length: Math.max(1, Math.floor(secs / 10)) }, (_, i) =>
          percentile(within(b.ages, a.at + i * 10000, Math.min(b.at, a.at + (i + 1) * 10000)), 0.5)),
        pictureBytes: !video && b.pictures > a.pictures ? Math.round((b.bytes - a.bytes) / (b.pictures - a.pictures)) : null,
      });
      if (video) {
        const recv = within(b.recvAges, a.at, b.at);
        Object.assign(res, { keyPictures: b.video.keyFramesDecoded - a.video.keyFramesDecoded,
          recvAgeP50: percentile(recv, 0.5), recvAgeP95: percentile(recv, 0.95) });
      }
      if (a.link && b.link) {
        const sent = b.link.packets - a.link.packets, dropped = b.link.dropped - a.link.dropped;
        res.bottleneck = { sent, dropped, share: sent + dropped ? dropped / (sent + dropped) : 0,
          bytesPerSecond: (b.link.bytes - a.link.bytes) / secs, overlimits: b.link.overlimits - a.link.overlimits };
      }
      const st = (await statsOf(page)).lastStream;
      res.stream = { encoded: `${st.width}x${st.height}`, scale: st.scale, maxFps: st.maxFps, quality: st.quality,
        bitrate: st.bitrate, sentBps: st.sentBps, rttMs: st.rttMs };
      if (mft) res.encoderRates = encoderRates(mft.lines, a.at, b.at);
      if (files) {
        res.files = await files;
        const end = Math.max(res.files.upload.end, res.files.download.end);
        const c = await take();
        res.files.withinMeasurement = end <= b.at;
        res.files.ageP95 = percentile(within(c.ages, a.at, Math.min(end, b.at)), 0.95);
      }
      const c = await take();
      // A request asked near the end of the measurement may be answered after it.
      const trips = within(c.trips, a.at, b.at);
      Object.assign(res, { asked: b.asked - a.asked, answered: trips.length, tripP50: percentile(trips, 0.5),
        tripP95: percentile(trips, 0.95) });
      note(`slow link: ${JSON.stringify(res)}`);
      return res;
    } finally {
      await page.evaluate(() => {
        clearInterval(window.flFeel.timer);
        window.flFeel.stopped = true;
        window.viewerOnPicture = null;
      }).catch(() => {});
      helper('scroll', 'off');
    }
  } finally {
    if (mft) mft.stop();
  }
}

async function main() {
  fs.mkdirSync(o.shots, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-wine-viewer-'));
  let context = null;
  const out = {};
  // Read from before the page comes, for the failover's count of key pictures.
  const mft = h264 && o.failover === '1' && o['mft-log'] ? mftLogReader(o['mft-log']) : null;
  try {
    context = await launchChromium(profile, {
      executablePath: o.chromium, ignoreHTTPSErrors: true, viewport: { width: 800, height: 560 },
      args: ['--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
    // A screenshot of the whole screen, or a page of it, takes long on a loaded machine.
    context.setDefaultTimeout(o.timeout * 1000);
    const origin = `https://localhost:${o.port}`;
    const page = context.pages()[0] ?? await context.newPage();
    page.on('pageerror', (e) => note(`page error: ${e.message}`));
    if (h264) await page.addInitScript(keyRequestHook);
    if (mft) mft.from = Date.now();
    await page.goto(`${origin}/viewer.html?session=${encodeURIComponent(o.session)}&from=wine-page&lease=1`);
    await definePixel(page);
    if (o.mode === 'files') {
      out.files = await filesAcrossReconnect(page);
      console.log(`RESULT ${JSON.stringify(out)}`);
      console.log('PASS wine viewer: over the limit refused both ways, an upload carried across a reconnection');
      await page.goto('about:blank');
      return 0;
    }
    if (o.mode === 'files_off') {
      out.filesOff = await filesOff(page);
      console.log(`RESULT ${JSON.stringify(out)}`);
      console.log(`PASS wine viewer: moving files is refused (${Object.keys(out.filesOff).join(', ')})`);
      await page.goto('about:blank');
      return 0;
    }
    if (o.mode === 'slowlink') {
      out.slowLink = await slowLink(page);
      console.log(`RESULT ${JSON.stringify(out)}`);
      console.log('PASS wine viewer: the slow-link figures measured');
      await page.goto('about:blank');
      return 0;
    }
    if (o.mode === 'clipboard_off') {
      out.clipboard = await clipboardOff(page);
      console.log(`RESULT ${JSON.stringify(out)}`);
      console.log(`PASS wine viewer: the clipboard is refused both ways (${JSON.stringify(out.clipboard)})`);
      await page.goto('about:blank');
      return 0;
    }

    // The screen, with the test window's blocks where the window put them. A picture
    // comes only when the screen changes, so a count of them beyond the first waits
    // on the screen's own changes (a caret's blink), which a loaded machine delays.
    await until(page, h264 ? 'a picture decoded from the video track' : 'a JPEG frame',
      (s) => pictures(s) >= 1 && s.lastStream && s.lastStream.codec === codec);
    if (h264) out.h264 = await streamReport(page, mft);
    await until(page, 'the colour blocks in the picture', async () => {
      for (const [x, y, want] of blocks) if (!near(await canvasColour(page, x, y), want)) return false;
      return true;
    });
    const pageShot = await page.screenshot({ path: path.join(o.shots, 'page.png') });
    const got = (await readPNG(page, pageShot, await Promise.all(blocks.map(([x, y]) => pagePoint(page, x, y)))))
      .colours;
    const wrong = blocks.map(([x, y, want], i) => ({ x, y, want, shows: got[i] })).filter((p) => !near(p.want, p.shows))
      .map((p) => `(${p.x},${p.y}) shows ${p.shows} want ${p.want}`);
    if (wrong.length) throw new Error(`page picture probes: ${wrong.join('; ')}`);
    note('the page shows the colour blocks');

    // Input under the lease: a click into the text box and the typed text.
    await until(page, 'the input lease', (s) => s.lastControl && s.lastControl.holder === s.participant);
    const target = [Math.round((box.left + box.right) / 2), Math.round((box.top + box.bottom) / 2)];
    await clickIntoTheTextBox(page, target);
    await page.keyboard.type(o.type, { delay: 30 });
    const sent = await until(page, 'the typed keys sent', (s) => s.sent.filter((m) => m.t === 'key' && !m.down).length >=
      o.type.length);
    const last = sent.sent[sent.sent.length - 1].seq;
    const acked = await until(page, `input_ok for ${last}`, (s) => (s.lastInputOk && s.lastInputOk.seq === last) ||
      s.lastInputRefused);
    if (acked.lastInputRefused) throw new Error(`input refused: ${JSON.stringify(acked.lastInputRefused)}`);
    let typed = '';
    // The keys were acknowledged as injected; the window reads them when Wine hands them on.
    for (const end = Date.now() + o.timeout * 1000; typed !== o.type && Date.now() < end; await sleep(100)) {
      typed = helper('typed');
    }
    const cursor = helper('cursor').split(' ').map(Number);
    out.input = { typed, cursor, target, acknowledged: last };
    if (typed !== o.type) throw new Error(`the text box holds "${typed}", not "${o.type}"`);
    if (cursor[0] !== target[0] || cursor[1] !== target[1]) throw new Error(`the pointer is at ${cursor}, not ${target}`);
    note(`typed "${typed}", pointer at ${cursor}`);

    if (h264) {
      out.clipboard = await clipboard(context, page, origin);
      note(`clipboard: ${JSON.stringify(out.clipboard)}`);
      out.h264.key = await keyAfterPLI(page);
      note(`key picture after the PLI: ${JSON.stringify(out.h264.key)}`);
    } else if (o.mode !== 'bench') {
      out.clipboard = await clipboard(context, page, origin);
      note(`clipboard: ${JSON.stringify(out.clipboard)}`);
      out.files = await files(page);
      note(`files: ${JSON.stringify(out.files)}`);
    }

    // Latency: from the window's marker to the page's first picture that shows it.
    await page.evaluate(([x, y]) => {
      window.markerSeen = new Promise((resolve) => {
        const look = () => {
          const d = window.flPixel(x, y);
          if (d[0] > 200 && d[1] < 80 && d[2] > 200) resolve(Date.now());
          else requestAnimationFrame(look);
        };
        look();
      });
    }, marker);
    const marked = Number(helper('marker'));
    const seen = await Promise.race([page.evaluate(() => window.markerSeen), sleep(o.timeout * 1000).then(() => 0)]);
    if (!seen) throw new Error('the page never showed the marker');
    out.latencyMs = seen - marked;
    note(`marker on the page ${out.latencyMs} ms after it was painted`);

    // Frame rate and processor time per frame while the window animates.
    helper('animate', 'on');
    await sleep(1000);
    const a = { frames: pictures(await statsOf(page)), cpu: programCPU(), at: Date.now() };
    // The stream reports meanwhile: the rate the program streams at and what it sent.
    let sentMax = 0;
    for (const end = Date.now() + Number(o.bench) * 1000; Date.now() < end; await sleep(250)) {
      const r = (await statsOf(page)).lastStream;
      if (r && r.sentBps > sentMax) sentMax = r.sentBps;
    }
    const b = { frames: pictures(await statsOf(page)), cpu: programCPU(), at: Date.now() };
    helper('animate', 'off');
    const frames = b.frames - a.frames, secs = (b.at - a.at) / 1000;
    const st = (await statsOf(page)).lastStream;
    out.bench = {
      codec, width: st.sourceWidth, height: st.sourceHeight, encoded: `${st.width}x${st.height}`, frames, seconds: secs,
      fps: frames / secs, cpuMsPerFrame: frames ? ((b.cpu - a.cpu) * 1000) / frames : null,
      bitrate: st.bitrate, sentBpsMax: sentMax, rttMs: st.rttMs,
    };

    if (o.mode !== 'bench' && !h264) {
      out.busy = await busyScreen(page);
      note(`busy screen: ${JSON.stringify(out.busy)}`);
      out.ctrl = await ctrlWhenTheLeaseEnds(page);
      note(`Ctrl: ${JSON.stringify(out.ctrl)}`);
    }

    // The pages' and the screen's pictures once the typed text is on both; the page's
    // whole length, since the file panel goes on below the window.
    await sleep(500);
    await page.screenshot({ path: path.join(o.shots, 'page.png'), fullPage: true });
    const bmp = path.join(o.shots, 'screen.bmp');
    helper('shot', winPath(bmp));
    const shotPage = await context.newPage();
    await shotPage.setViewportSize({ width: 1920, height: 1080 });
    await shotPage.setContent(`<body style="margin:0"><img id="i" src="data:image/bmp;base64,${
      fs.readFileSync(bmp).toString('base64')}"></body>`);
    await shotPage.evaluate(() => document.getElementById('i').decode());
    const screenShot = await shotPage.screenshot({ path: path.join(o.shots, 'screen.png') });
    const { colours: onScreen, dark } = await readPNG(page, screenShot, blocks.map(([x, y]) => ({ x, y })), box);
    out.screen = { darkPixelsInTextBox: dark, blocks: onScreen };
    if (dark < 200) throw new Error(`the screen's text box shows no typed text (${dark} dark pixels)`);
    if (!blocks.every(([, , want], i) => near(onScreen[i], want))) throw new Error(`screen blocks: ${onScreen}`);
    const s = await statsOf(page);
    out.frames = pictures(s);
    out.seconds = (Date.now() - t0) / 1000;
    if (h264) out.h264.decoded = await page.evaluate(() => window.viewer.videoStats());
    console.log(`RESULT ${JSON.stringify(out)}`);
    console.log(`PASS wine viewer: ${pictures(s)} ${h264 ? 'H.264 pictures decoded' : 'frames received'}, ` +
      `typed "${typed}", pointer at ${cursor}`);
    await page.goto('about:blank');
    return 0;
  } catch (e) {
    if (context) {
      await context.pages()[0].screenshot({ path: path.join(o.shots, 'page-failed.png') }).catch(() => {});
    }
    console.log(`RESULT ${JSON.stringify(out)}`);
    console.log(`FAIL wine viewer: ${e.message.trim().split('\n').join(' / ')}`);
    return 1;
  } finally {
    if (mft) mft.stop();
    if (context) await Promise.race([context.close().catch(() => {}), sleep(5000)]);
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

process.exit(await main());
