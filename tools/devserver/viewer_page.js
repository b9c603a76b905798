// The technician's side of a session for lab runs and tests, served by the
// development server with viewer_page.html. It joins the session's signalling
// relay, offers a connection (H.264 video and sound, both receive-only, and the
// control channel), shows the pictures, and sends the page's own pointer, wheel
// and keyboard events as input in desktop pixels. window.viewerStats holds what
// tests read; a test's window.viewerOnPicture(arrivedAt), if set, is called with
// the Date.now() of a JPEG picture's arrival once the canvas shows it.
'use strict';

const params = new URLSearchParams(location.search);
const session = params.get('session') || '';
const me = params.get('from') || 'lab-page';
const $ = (id) => document.getElementById(id);
const video = $('video');
const canvas = $('canvas');
const screenBox = $('screen');

const stats = {
  participant: 'operator:' + me,
  offers: 0, byes: 0, connection: 'new', channel: 'none',
  frames: { jpeg: 0, h264: 0 }, jpegBytes: 0, decoded: 0,
  // Every frame text must be followed by its picture: counted when one is not,
  // or when a picture comes without its text or with other bytes.
  frameTexts: 0, picturesMissing: 0, picturesStray: 0, largestPicture: 0, sharpRefreshes: 0,
  texts: {}, lastStatus: null, lastControl: null, lastStream: null,
  lastInputOk: null, lastInputRefused: null, sent: [], errors: [],
};
window.viewerStats = stats;

let pc = null;
let dc = null;
let seq = 0;
let pendingFrame = null;  // the "frame" text whose picture comes next
let remoteSet = false;
let earlyCandidates = [];

const ws = new WebSocket(`wss://${location.host}/viewer?session=${encodeURIComponent(session)}`);
function signal(env) {
  ws.send(JSON.stringify({ from: me, payload: JSON.stringify(env) }));
}
// Asks the development server for the input lease, as a gateway would grant it.
function askLease() {
  ws.send(JSON.stringify({ from: me, lease: true }));
}
// Asks the development server to clear the input lease, as a gateway would.
function dropLease() {
  ws.send(JSON.stringify({ from: me, lease: false }));
}
ws.onopen = () => {
  if (params.get('lease') === '1') askLease();
  offer().catch(fail);
};
// Envelopes are handled one after the other, each once the one before is done.
let inbox = Promise.resolve();
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type !== 'signal') return;
  const env = JSON.parse(m.payload);
  inbox = inbox.then(() => onEnvelope(env)).catch(fail);
};

function showState() {
  $('state').textContent = `connection ${stats.connection}, channel ${stats.channel}`;
}

function fail(err) {
  stats.errors.push(String(err));
  $('state').textContent = 'error: ' + err;
}

async function offer() {
  stats.offers++;
  remoteSet = false;
  earlyCandidates = [];
  pendingFrame = null;
  const conn = new RTCPeerConnection();
  pc = conn;
  conn.onconnectionstatechange = () => {
    stats.connection = conn.connectionState;
    showState();
  };
  conn.addTransceiver('video', { direction: 'recvonly' });
  conn.addTransceiver('audio', { direction: 'recvonly' });
  conn.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    video.srcObject = new MediaStream([e.track]);
  };
  openChannel(conn.createDataChannel('vor'));
  const gathered = [];
  let offered = false;
  conn.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const env = {
      v: 1, kind: 'candidate',
      candidate: {
        candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid || '', sdpMLineIndex: e.candidate.sdpMLineIndex || 0,
      },
    };
    if (offered) signal(env);
    else gathered.push(env);
  };
  await conn.setLocalDescription(await conn.createOffer());
  signal({ v: 1, kind: 'offer', sdp: conn.localDescription.sdp });
  offered = true;
  gathered.forEach(signal);
}

// The program's signals name no viewer, and the development server passes them to
// every page of the session: an answer that comes when this page awaits none, and a
// candidate that does not fit its connection, belong to another page.
async function onEnvelope(env) {
  if (env.kind === 'answer') {
    if (pc.signalingState !== 'have-local-offer') return;
    await pc.setRemoteDescription({ type: 'answer', sdp: env.sdp });
    remoteSet = true;
    for (const c of earlyCandidates.splice(0)) await pc.addIceCandidate(c).catch(() => {});
  } else if (env.kind === 'candidate') {
    if (remoteSet) await pc.addIceCandidate(env.candidate).catch(() => {});
    else earlyCandidates.push(env.candidate);
  } else if (env.kind === 'bye') {
    // The program asks for a new connection (the stream's codec changed, say).
    stats.byes++;
    pc.close();
    await offer();
  }
}

function openChannel(channel) {
  channel.binaryType = 'arraybuffer';
  channel.onopen = () => {
    dc = channel;
    stats.channel = 'open';
    showState();
    send({ t: 'hello' });
  };
  channel.onclose = () => {
    if (dc === channel) dc = null;
    stats.channel = 'closed';
    showState();
  };
  channel.onmessage = (e) => {
    if (typeof e.data === 'string') onText(e.data);
    else onPicture(e.data);
  };
}

function send(msg) {
  if (!dc || dc.readyState !== 'open') return false;
  dc.send(JSON.stringify(msg));
  return true;
}

// Input messages carry a sequence number so that their answers can be matched;
// members that are zero are left out, as the program's own form of an event has it.
function sendInput(event) {
  const msg = {};
  for (const [k, v] of Object.entries(event)) if (k === 't' || v) msg[k] = v;
  msg.seq = ++seq;
  if (send(msg)) stats.sent.push(msg);
}

function onText(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return;
  }
  stats.texts[m.t] = (stats.texts[m.t] || 0) + 1;
  switch (m.t) {
    case 'frame':
      stats.frameTexts++;
      if (pendingFrame) stats.picturesMissing++;
      pendingFrame = m;
      break;
    case 'status':
      stats.lastStatus = m;
      $('status').textContent = `status: ${m.state}${m.reason ? ' (' + m.reason + ')' : ''}, codec ${m.codec || '-'}, ` +
        `input ${m.input ? 'allowed' : 'not allowed'}`;
      break;
    case 'control':
      stats.lastControl = m;
      $('control').textContent = m.holder ? `input lease: ${m.holder} until ${m.until}` : 'input lease: nobody';
      break;
    case 'stream':
      if (m.sharp && !(stats.lastStream && stats.lastStream.sharp)) stats.sharpRefreshes++;
      stats.lastStream = m;
      break;
    case 'input_ok':
      stats.lastInputOk = m;
      $('input').textContent = `input ${m.seq} done`;
      break;
    case 'clip_part': case 'clip_ok': case 'clip_refused': onClip(m); break;
    case 'file_result': onFileResult(m); break;
    case 'data_caps': stats.lastCaps = m; break;
    case 'input_refused':
      stats.lastInputRefused = m;
      $('input').textContent = `input ${m.seq} refused: ${m.reason}`;
      break;
  }
}

async function onPicture(data) {
  const arrived = Date.now();
  const f = pendingFrame;
  pendingFrame = null;
  if (!f || f.bytes !== data.byteLength) {
    stats.picturesStray++;
    return;
  }
  stats.frames.jpeg++;
  stats.largestPicture = Math.max(stats.largestPicture, data.byteLength);
  stats.jpegBytes += data.byteLength;
  const img = await createImageBitmap(new Blob([data], { type: 'image/jpeg' }));
  if (canvas.width !== img.width || canvas.height !== img.height) {
    canvas.width = img.width;
    canvas.height = img.height;
  }
  canvas.getContext('2d').drawImage(img, 0, 0);
  img.close();
  canvas.hidden = false;
  video.hidden = true;
  if (window.viewerOnPicture) window.viewerOnPicture(arrived);
}

function countDecoded() {
  stats.decoded++;
  stats.frames.h264 = stats.decoded;
  if (video.hidden) {
    video.hidden = false;
    canvas.hidden = true;
  }
  video.requestVideoFrameCallback(countDecoded);
}
video.requestVideoFrameCallback(countDecoded);

// The desktop's pixel under a page event: the picture element on show maps to
// the source's size from the stream report (the picture may be scaled down),
// placed at the captured monitor's corner, or at the top-left corner of them all
// when the picture shows every screen.
function desktopPoint(e) {
  const el = canvas.hidden ? video : canvas;
  const r = el.getBoundingClientRect();
  const pw = el === canvas ? canvas.width : video.videoWidth;
  const ph = el === canvas ? canvas.height : video.videoHeight;
  if (!r.width || !r.height || !pw || !ph) return null;
  const s = stats.lastStream;
  const w = s && s.sourceWidth ? s.sourceWidth : pw;
  const h = s && s.sourceHeight ? s.sourceHeight : ph;
  const st = stats.lastStatus;
  const shown = !st || !st.monitors ? [] : st.active === -1 ? st.monitors : st.monitors.filter((m) => m.index === st.active);
  const left = shown.length ? Math.min(...shown.map((m) => m.left)) : 0;
  const top = shown.length ? Math.min(...shown.map((m) => m.top)) : 0;
  const clamp = (v, size) => Math.min(size - 1, Math.max(0, Math.floor(v)));
  return {
    x: left + clamp(((e.clientX - r.left) * w) / r.width, w),
    y: top + clamp(((e.clientY - r.top) * h) / r.height, h),
  };
}

screenBox.addEventListener('pointermove', (e) => {
  const p = desktopPoint(e);
  if (p) sendInput({ t: 'mouse_move', x: p.x, y: p.y });
});
// Mouse events rather than pointer events for the buttons: they carry the click count.
for (const kind of ['mousedown', 'mouseup']) {
  screenBox.addEventListener(kind, (e) => {
    const p = desktopPoint(e);
    if (!p) return;
    screenBox.focus();
    sendInput({ t: 'mouse_button', x: p.x, y: p.y, button: e.button, down: kind === 'mousedown', clicks: e.detail });
  });
}
screenBox.addEventListener('contextmenu', (e) => e.preventDefault());
screenBox.addEventListener('wheel', (e) => {
  e.preventDefault();
  const p = desktopPoint(e);
  if (!p) return;
  // 100 is one notch: a notch is about 100 pixels or 3 lines in a browser.
  const unit = e.deltaMode === 1 ? 100 / 3 : e.deltaMode === 2 ? 100 : 1;
  sendInput({ t: 'wheel', x: p.x, y: p.y, dx: Math.round(e.deltaX * unit), dy: Math.round(e.deltaY * unit) });
}, { passive: false });
for (const kind of ['keydown', 'keyup']) {
  screenBox.addEventListener(kind, (e) => {
    e.preventDefault();
    sendInput({ t: 'key', code: e.code, char: [...e.key].length === 1 ? e.key : '', down: kind === 'keydown' });
  });
}

// The video receiver's own counts of decoded pictures.
async function videoStats() {
  const out = { framesDecoded: 0, keyFramesDecoded: 0 };
  if (!pc) return out;
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') {
      out.framesDecoded = r.framesDecoded || 0;
      out.keyFramesDecoded = r.keyFramesDecoded || 0;
    }
  });
  return out;
}

// Clipboard text both ways: clip_get answered by clip_part pieces, or clip_put in
// pieces of at most 32 KiB (cut between characters, base64) answered by clip_ok;
// either may be answered by clip_refused, which rejects with its code.
const clipWaits = new Map();
let clipId = 0;
const clipPiece = 32768;
function onClip(m) {
  const w = clipWaits.get(m.id);
  if (!w) return;
  if (m.t === 'clip_refused') {
    clipWaits.delete(m.id);
    w.reject(Object.assign(new Error(m.reason), { code: m.code }));
  } else if (m.t === 'clip_ok') {
    clipWaits.delete(m.id);
    w.resolve(m.bytes);
  } else {
    const bin = atob(m.data);
    w.pieces[m.part] = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    if (w.pieces.filter(Boolean).length < m.parts) return;
    clipWaits.delete(m.id);
    const all = new Uint8Array(w.pieces.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of w.pieces) { all.set(p, at); at += p.length; }
    w.resolve(new TextDecoder().decode(all));
  }
}
function clipWait(id) {
  return new Promise((resolve, reject) => clipWaits.set(id, { resolve, reject, pieces: [] }));
}
function clipGet() {
  const id = ++clipId;
  const done = clipWait(id);
  if (!send({ t: 'clip_get', id })) return Promise.reject(new Error('the data channel is not open'));
  return done;
}
function clipPut(text) {
  const id = ++clipId;
  const bytes = new TextEncoder().encode(text);
  const pieces = [];
  let at = 0;
  do {
    let cut = Math.min(bytes.length, at + clipPiece);
    while (cut < bytes.length && cut > at && (bytes[cut] & 0xc0) === 0x80) cut--;
    pieces.push(bytes.subarray(at, cut));
    at = cut;
  } while (at < bytes.length);
  const done = clipWait(id);
  pieces.forEach((p, part) => {
    let bin = '';
    for (let i = 0; i < p.length; i += 8192) bin += String.fromCharCode(...p.subarray(i, i + 8192));
    send({ t: 'clip_put', id, part, parts: pieces.length, data: btoa(bin) });
  });
  return done;
}
window.viewerClipboard = { get: clipGet, put: clipPut };

// The file panel: one remote-tools request per "file" text, answered by a
// "file_result" whose body carries the request's id (a "refused" body has none,
// and fails the oldest request still waiting).
const fileWaits = new Map();
let fileId = 0;
function onFileResult(m) {
  const body = m.body || {};
  let id = body.id;
  if (body.type === 'refused') id = fileWaits.keys().next().value;
  const w = fileWaits.get(id);
  if (!w) return;
  fileWaits.delete(id);
  if (body.ok) w.resolve(body.data);
  else w.reject(Object.assign(new Error(body.message), { code: body.code }));
}
function fileRequest(req) {
  const id = ++fileId;
  const done = new Promise((resolve, reject) => fileWaits.set(id, { resolve, reject }));
  if (!send({ t: 'file', admin: false, req: { ...req, id } })) {
    fileWaits.delete(id);
    return Promise.reject(Object.assign(new Error('the data channel is not open'), { code: 'no_channel' }));
  }
  return done;
}
const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 8192) bin += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(bin);
}
const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// Downloads a whole file, keeping up to `window` chunk requests in flight; the
// digest the program sends is checked against the bytes that arrived.
async function download(path, { onProgress, inFlight = 1 } = {}) {
  const open = await fileRequest({ op: 'download_open', path });
  const chunk = 32768;
  const parts = [];
  let next = 0, size = 0, last = null;
  const ask = (offset) => fileRequest({ op: 'download_chunk', transferId: open.transferId, offset });
  const queue = [];
  while (!last) {
    while (queue.length < inFlight && next <= open.size) {
      queue.push(ask(next));
      next += chunk;
    }
    const d = await queue.shift();
    const bytes = fromBase64(d.data);
    parts.push(bytes);
    size += bytes.length;
    if (onProgress) onProgress(size, open.size);
    if (d.eof) last = d;
  }
  await Promise.allSettled(queue);
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  const digest = await sha256(all);
  if (digest !== last.sha256) throw Object.assign(new Error('the SHA-256 of the bytes differs from the program\'s'), { code: 'hash_mismatch' });
  return { name: open.name, bytes: all, sha256: digest };
}

// Uploads bytes as folder\name; with resume (a transfer id), carries on from
// what the program says it has received.
async function upload(folder, name, bytes, { overwrite = false, resume, onProgress, stopAfter } = {}) {
  let transferId = resume, at = 0;
  if (resume) {
    at = (await fileRequest({ op: 'upload_position', transferId: resume })).received;
  } else {
    transferId = (await fileRequest({ op: 'upload_open', folder, name, size: bytes.length, overwrite })).transferId;
  }
  uploads.set(transferId, { folder, name, bytes });
  const chunk = 32768;
  while (at < bytes.length) {
    if (stopAfter !== undefined && at >= stopAfter) return { transferId, stopped: at };
    const piece = bytes.subarray(at, at + chunk);
    at = (await fileRequest({ op: 'upload_chunk', transferId, offset: at, data: toBase64(piece) })).received;
    if (onProgress) onProgress(at, bytes.length);
  }
  const done = await fileRequest({ op: 'upload_finish', transferId, sha256: await sha256(bytes) });
  uploads.delete(transferId);
  return done;
}
const uploads = new Map();

// The panel itself.
const panel = {
  path: null,
  show(text) { $('filemsg').textContent = text; },
  fail(e) { panel.show(`refused (${e.code || 'error'}): ${e.message}`); },
  progress(done, total) { $('fileprogress').max = total || 1; $('fileprogress').value = done; },
  async places() {
    try {
      const [p, d] = await Promise.all([fileRequest({ op: 'places' }), fileRequest({ op: 'drives' })]);
      const box = $('fileplaces');
      box.replaceChildren();
      for (const x of [...p.places, ...d.drives.map((dr) => ({ name: dr.name, path: dr.name }))]) {
        const b = document.createElement('button');
        b.textContent = x.name;
        b.onclick = () => panel.list(x.path, 0);
        box.append(b);
      }
    } catch (e) { panel.fail(e); }
  },
  async list(path, offset) {
    try {
      const d = await fileRequest({ op: 'list_dir', path, offset });
      panel.path = d.path;
      $('filepath').textContent = d.path;
      const rows = $('filelist');
      rows.replaceChildren();
      if (d.parent) rows.append(panel.row('..', () => panel.list(d.parent, 0)));
      for (const e of d.entries) {
        const full = d.path.replace(/\\$/, '') + '\\' + e.name;
        rows.append(panel.row(`${e.dir ? '[' + e.name + ']' : e.name}${e.dir ? '' : ' ' + e.size}${e.protected ? ' (protected)' : ''}`,
          e.dir ? () => panel.list(full, 0) : () => panel.save(full)));
      }
      if (d.nextOffset !== null) rows.append(panel.row('more...', () => panel.list(d.path, d.nextOffset)));
      panel.show(`${d.total} entries`);
    } catch (e) { panel.fail(e); }
  },
  row(text, onclick) {
    const li = document.createElement('li');
    li.textContent = text;
    li.onclick = onclick;
    return li;
  },
  async save(path) {
    try {
      const f = await download(path, { onProgress: panel.progress, inFlight: 4 });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([f.bytes]));
      a.download = f.name;
      a.click();
      panel.show(`downloaded ${f.name}, ${f.bytes.length} bytes, SHA-256 ${f.sha256} checked`);
    } catch (e) { panel.fail(e); }
  },
  async send(file) {
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const r = await upload(panel.path, file.name, bytes, { onProgress: panel.progress });
      panel.show(`uploaded ${r.path}, ${r.size} bytes, SHA-256 ${r.sha256}`);
      panel.list(panel.path, 0);
    } catch (e) { panel.fail(e); }
  },
  async mkdir(name) {
    try {
      const d = await fileRequest({ op: 'mkdir', folder: panel.path, name, confirm: true });
      panel.show(`made ${d.path}`);
      panel.list(panel.path, 0);
    } catch (e) { panel.fail(e); }
  },
  async change(op) {
    try {
      await fileRequest(op === 'rename' ? { op, path: panel.path, newName: 'x', confirm: true } :
        { op, path: panel.path, confirm: true });
    } catch (e) { panel.fail(e); }
  },
};
$('fileopen').onclick = () => panel.places();
$('fileupload').onchange = (e) => { if (e.target.files[0]) panel.send(e.target.files[0]); };
$('filemkdir').onclick = () => panel.mkdir($('filename').value);
$('filerename').onclick = () => panel.change('rename');
$('filedelete').onclick = () => panel.change('delete');
window.viewerFiles = { request: fileRequest, download, upload, sha256, uploads, panel };

// Ends the connection at once and without a bye, as a lost network would; closing
// it fires no event of its own, so the channel's state is set here.
function dropConnection() {
  if (pc) pc.close();
  dc = null;
  stats.channel = 'closed';
  stats.connection = 'closed';
  showState();
}

$('keyframe').onclick = () => send({ t: 'keyframe' });
window.viewer = { keyframe: () => send({ t: 'keyframe' }), send, videoStats, askLease, dropLease, dropConnection };
