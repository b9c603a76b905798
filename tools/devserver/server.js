#!/usr/bin/env node
// The service side of a support session on loopback, for tests and lab runs: the
// join endpoint, the gateway WebSocket with the whole handshake (hello, brand
// envelope, provider_brand_ready, ready, consent, active), resume and elevate
// tokens, control leases, chat lines, install, ended, and a relay of "signal"
// messages to a viewer. It makes a test certificate authority at start; the
// program trusts it through -gateway-ca.
//
//   node server.js [--port N] [--host 127.0.0.1] [--dir DIR] [--ready FILE] [--log FILE]
//
// When it listens it prints one JSON line, {"port":N,"ca":PATH,"dir":DIR}, on
// standard output (and into the --ready file). Tokens never reach its log. It
// ends on SIGTERM or SIGINT, and by itself once the process that started it is gone.
//
// Support codes and what they do:
//   123456, 100001..100009  a normal session
//   111111  the gateway refuses the connect token (401)
//   222222  the brand envelope names another provider connection
//   333333  the projection names another session
//   444444  the gateway does not answer pings
//   555555  the gateway drops the connection after "hello"
//   666666  the gateway ends the session after "ready" (request withdrawn)
//   121212  a normal session whose technician says nothing first
//   131313  a normal session whose "ready" forbids the clipboard ("clipboard": false)
//   141414  a normal session whose "ready" forbids moving files either way
//           ("fileUpload": false, "fileDownload": false)
//   777777  answered 201 without provider branding
//   888888  answered 200 with a complete body
//   999999  refused as "locked" (429)
//   404404  refused 404 without a code the program knows
//   500500  refused 500 with a body that is not JSON
//   303030  never answered (for time limits)
//   any other code: refused 400 "wrong_code"
//
// Viewers join a session's signalling relay on the WebSocket /viewer?session=ID and
// send {"from":NAME,"payload":ENVELOPE}; the program gets it as a "signal" from
// "operator:NAME". {"from":NAME,"lease":true} gives that participant the input
// lease for an hour, as a gateway would, from then on and after every resume;
// otherwise nobody holds it; {"from":NAME,"lease":false} clears it again. GET /viewer.html?session=ID is the lab viewer page
// (viewer_page.html and viewer_page.js).
//
// Tests script a live connection with messages of their own (never sent by the
// program itself):
//   {"type":"devserver_send","raw":TEXT}         sends TEXT as one frame ("binary":true for a binary one)
//   {"type":"devserver_send","ordinary":N}        sends an ordinary message of exactly N bytes
//   {"type":"devserver_send","brand":N}           sends a well-formed brand envelope of exactly N bytes
//   {"type":"devserver_flood","count":N}          sends N "control" messages at once, numbered in "inputUntil"
//   {"type":"devserver_flood","count":N,"of":"chat"} sends N chat lines at once, "flood 1" to "flood N"
//   {"type":"devserver_watch_pings"}              answers each ping with {"type":"devserver_pinged","chatId":PINGS}
//   {"type":"devserver_echo","id":X}              answers {"type":"devserver_echo","id":X,"chatId":PINGS}
//   {"type":"devserver_drop"}                     drops the TCP connection without a close frame
//   {"type":"devserver_close","code":C,"reason":R} closes with that status
// A WebSocket to /devserver/hang never gets an answer to its opening handshake.
// GET /devserver/events?session=ID lists what happened in a session (message
// types, close statuses, pings, the text of each chat line the program sent,
// as an event of kind "chat", and the "activity" member of each activity
// message), without any token.
// POST /devserver/say?session=ID (or ?code=CODE: the latest session of that code)
// makes the technician say the request's body as a chat line on every live
// connection of the session; it answers {"chatId":N}.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { WebSocketServer } = require('ws');
const { endWithParent } = require('./parent_watch');

function parseArgs(argv) {
  const out = { port: 0, host: '127.0.0.1', dir: '', ready: '', log: '' };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m || !(m[1] in out)) throw new Error(`unknown argument ${argv[i]}`);
    out[m[1]] = m[2] !== undefined ? m[2] : argv[++i];
  }
  out.port = Number(out.port);
  return out;
}

const args = parseArgs(process.argv.slice(2));
const dir = args.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'fl-devserver-'));
fs.mkdirSync(dir, { recursive: true });
if (!args.dir) process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

function log(...parts) {
  if (!args.log) return;
  fs.appendFileSync(args.log, `${new Date().toISOString()} ${parts.join(' ')}\n`);
}

// --- test certificate authority -------------------------------------------------

function makeCertificates() {
  const p = (name) => path.join(dir, name);
  const run = (...a) => execFileSync('openssl', a, { stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('ca.key'), '-out', p('ca.pem'),
    '-days', '3', '-subj', '/CN=Fernlight development CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('server.key'), '-out', p('server.csr'),
    '-subj', '/CN=localhost');
  fs.writeFileSync(p('server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost,DNS:devserver.test,IP:127.0.0.1',
  ].join('\n') + '\n');
  run('x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-out', p('server.pem'), '-days', '2', '-extfile', p('server.ext'));
  return { key: fs.readFileSync(p('server.key')), cert: fs.readFileSync(p('server.pem')), ca: p('ca.pem') };
}

// --- provider branding ----------------------------------------------------------

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A normalised RGBA PNG: IHDR, one IDAT, IEND and nothing else.
function png(width, height, pixel) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    raw[row] = 0; // no filter
    for (let x = 0; x < width; x++) raw.set(pixel(x, y), row + 1 + x * 4);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function asset(bytes, width, height) {
  return {
    mime: 'image/png',
    base64: bytes.toString('base64'),
    digest: crypto.createHash('sha256').update(bytes).digest('hex'),
    width, height,
  };
}

const fern = (x, y, w, h) => [40 + Math.round(60 * x / w), 120 + Math.round(80 * y / h), 70, 255];
const artwork = {
  light: asset(png(160, 40, (x, y) => fern(x, y, 160, 40)), 160, 40),
  icon: asset(png(32, 32, (x, y) => ((x - 16) ** 2 + (y - 16) ** 2 < 196 ? fern(x, y, 32, 32) : [0, 0, 0, 0])), 32, 32),
};

const provider = {
  providerId: '6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b',
  revision: '3',
  displayName: 'Dev Support Ltd',
  contact: { email: 'help@dev-support.example', phone: '+44 20 7946 0000', hours: 'Mon-Fri 9:00-17:00', urgent: 'Call the desk' },
};

function projection(sessionId) {
  return {
    version: 1, sessionId, providerId: provider.providerId, revision: provider.revision,
    displayName: provider.displayName, contact: provider.contact,
    assets: { light: artwork.light, dark: null, icon: artwork.icon },
  };
}

// --- sessions ---------------------------------------------------------------------

const normalCodes = new Set(['123456', '100001', '100002', '100003', '100004', '100005', '100006', '100007', '100008', '100009']);
const scenarios = {
  '111111': 'refuse_token', '222222': 'bad_envelope', '333333': 'bad_projection', '444444': 'no_pong',
  '555555': 'drop_after_hello', '666666': 'withdrawn', '121212': 'quiet', '131313': 'no_clipboard',
  '141414': 'no_file_moves',
};

const sessions = new Map(); // id -> session
const tokens = new Map(); // token -> { kind, session }

function newToken(prefix) {
  return prefix + crypto.randomBytes(16).toString('hex');
}

function newSession(code, computerName, host) {
  const s = {
    id: crypto.randomUUID(), code, computerName, scenario: scenarios[code] || 'normal',
    host, conns: new Set(), viewers: new Set(), events: [], waiters: new Set(), chatId: 0, consented: false,
  };
  sessions.set(s.id, s);
  s.connectToken = newToken('ct-');
  tokens.set(s.connectToken, { kind: 'connect', session: s });
  return s;
}

function event(s, e) {
  s.events.push({ at: new Date().toISOString(), ...e });
  log('session', s.id, JSON.stringify(e));
  for (const w of [...s.waiters]) w(e);
}

function send(ws, msg) {
  if (ws.readyState === ws.OPEN) ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
}

function join(req, body, res) {
  let j;
  try {
    j = JSON.parse(body);
  } catch {
    return reply(res, 400, { error: 'bad_request', detail: 'The request is not JSON.' });
  }
  const code = typeof j.code === 'string' ? j.code : '';
  log('join', 'code', code, 'features', JSON.stringify(j.features));
  const host = req.headers.host || `localhost:${server.address().port}`;
  switch (code) {
    case '999999': return reply(res, 429, { error: 'locked', detail: 'Too many wrong codes.' });
    case '404404': return reply(res, 404, { error: 'no_such_endpoint', detail: 'Nothing here.' });
    case '500500': res.writeHead(500, { 'Content-Type': 'text/plain' }); return res.end('internal error');
    case '303030': return; // the answer never comes
  }
  if (!normalCodes.has(code) && !(code in scenarios) && code !== '777777' && code !== '888888') {
    return reply(res, 400, { error: 'wrong_code', detail: 'That code is not known.' });
  }
  const s = newSession(code, j.computerName, host);
  event(s, { kind: 'join', computerName: j.computerName, programVersion: j.programVersion, features: j.features });
  const answer = {
    features: code === '777777' ? ['session_resume'] : ['provider-branding-v1', 'session_resume'],
    sessionId: s.id, connectToken: s.connectToken, gatewayUrl: `wss://${host}/gateway`,
    technician: 'Dev Technician', company: provider.displayName,
    expiresAt: new Date(Date.now() + 3600e3).toISOString(), allowInstall: true,
    installScriptUrl: `https://${host}/install.ps1`,
  };
  reply(res, code === '888888' ? 200 : 201, answer);
}

function reply(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// --- the gateway --------------------------------------------------------------------

function brandEnvelope(s, c) {
  const env = { type: 'support_provider_brand', projection: projection(s.id), providerConnection: c.nonce };
  if (s.scenario === 'bad_envelope') env.providerConnection = crypto.randomBytes(16).toString('hex').toUpperCase();
  if (s.scenario === 'bad_projection') env.projection.sessionId = crypto.randomUUID();
  return env;
}

// An ordinary message of exactly n bytes.
function ordinaryOf(n) {
  const head = '{"type":"chat","text":"';
  return head + 'a'.repeat(Math.max(0, n - head.length - 2)) + '"}';
}

// A well-formed brand envelope of exactly n bytes: the projection is a padded string.
function brandOf(c, n) {
  const shell = `{"type":"support_provider_brand","projection":"","providerConnection":"${c.nonce}"}`;
  return `{"type":"support_provider_brand","projection":"${'p'.repeat(Math.max(0, n - shell.length))}","providerConnection":"${c.nonce}"}`;
}

function ready(s, c) {
  return {
    type: 'ready', sessionId: s.id, technician: 'Dev Technician', company: provider.displayName,
    input: true, allowInstall: true, resumed: c.kind === 'elevate', clipboard: s.scenario !== 'no_clipboard', fileTransfer: true,
    fileUpload: s.scenario !== 'no_file_moves', fileDownload: s.scenario !== 'no_file_moves', maxFileBytes: 104857600, audio: true, chat: true, recording: false,
  };
}

function chatLine(s, text) {
  s.chatId += 1;
  return { type: 'chat', chatId: s.chatId, name: '', text, at: new Date().toISOString() };
}

function onGatewayMessage(s, c, ws, data, isBinary) {
  let m;
  try {
    m = JSON.parse(data.toString('utf8'));
  } catch {
    event(s, { kind: 'unreadable', conn: c.n, bytes: data.length });
    return;
  }
  const type = typeof m.type === 'string' ? m.type : '';
  if (!type.startsWith('devserver_')) event(s, { kind: 'message', conn: c.n, type, binary: isBinary, ...summary(m) });
  switch (type) {
    // Scripting by tests.
    case 'devserver_send':
      if (typeof m.raw === 'string') return ws.send(m.raw, { binary: !!m.binary });
      if (typeof m.ordinary === 'number') return ws.send(ordinaryOf(m.ordinary), { binary: !!m.binary });
      if (typeof m.brand === 'number') return ws.send(brandOf(c, m.brand), { binary: !!m.binary });
      return;
    case 'devserver_flood':
      for (let i = 1; i <= (m.count | 0); i++) {
        send(ws, m.of === 'chat' ? chatLine(s, `flood ${i}`) : { type: 'control', inputHolder: null, inputUntil: String(i) });
      }
      return;
    case 'devserver_watch_pings': c.watchPings = true; return;
    case 'devserver_echo': return send(ws, { type: 'devserver_echo', id: m.id, chatId: c.pings });
    case 'devserver_drop': return ws._socket.destroy();
    case 'devserver_close': return ws.close(m.code | 0 || 1000, typeof m.reason === 'string' ? m.reason : '');

    // The program's side of the protocol.
    case 'hello':
      if (s.scenario === 'drop_after_hello') return ws._socket.destroy();
      return send(ws, brandEnvelope(s, c));
    case 'provider_brand_ready':
      if (m.providerConnection !== c.nonce || m.sessionId !== s.id) {
        return ws.close(1008, 'provider_brand_ready does not match');
      }
      send(ws, ready(s, c));
      if (s.scenario === 'withdrawn') send(ws, { type: 'ended', reason: 'the technician withdrew the request' });
      if (c.kind !== 'connect') {
        afterActive(s, c, ws);
        sendLease(s, ws);
      }
      return;
    case 'consent':
      if (m.granted !== true) {
        send(ws, { type: 'ended', reason: 'consent refused' });
        return ws.close(1000, 'consent refused');
      }
      s.consented = true;
      send(ws, { type: 'active' });
      afterActive(s, c, ws);
      return sendLease(s, ws);
    case 'signal':
      for (const v of s.viewers) send(v, { type: 'signal', from: 'program', payload: m.payload });
      return;
    case 'chat':
      event(s, { kind: 'chat', conn: c.n, text: typeof m.text === 'string' ? m.text : '' });
      return send(ws, chatLine(s, `Thanks, I read: ${typeof m.text === 'string' ? m.text : ''}`));
    case 'elevate': {
      const token = newToken('et-');
      tokens.set(token, { kind: 'elevate', session: s });
      return send(ws, { type: 'elevate', token });
    }
    case 'install':
      return send(ws, { type: 'install', siteKey: 'dev-site-key' });
    case 'end':
      send(ws, { type: 'ended', reason: m.why === 'end_pressed' ? 'ended by the person' : 'the program closed' });
      return ws.close(1000, 'session ended');
    default:
      return;
  }
}

// The connected phase: a resume token, the input lease and a first chat line.
function afterActive(s, c, ws) {
  const token = newToken('rt-');
  tokens.set(token, { kind: 'resume', session: s });
  send(ws, { type: 'resume_token', token, reconnectSeconds: 120 });
  send(ws, { type: 'control', inputHolder: null });
  if (s.scenario !== 'quiet') send(ws, chatLine(s, 'Hello, I am here to help.'));
}

// The input lease a viewer asked for, after the connected phase's own "control".
function sendLease(s, ws) {
  if (s.lease) send(ws, s.lease);
}

// What a log may keep of a message: never a token.
function summary(m) {
  const out = {};
  for (const k of ['why', 'granted', 'providerConnection', 'sessionId', 'providerId', 'revision', 'chatId', 'computerName', 'programVersion', 'features', 'activity']) {
    if (k in m) out[k] = m[k];
  }
  return out;
}

let connCount = 0;

function onGateway(ws, req, grant) {
  const s = grant.session;
  const c = { n: ++connCount, kind: grant.kind, nonce: crypto.randomBytes(16).toString('hex'), pings: 0, watchPings: false };
  if (grant.kind === 'elevate') {
    // The administrator copy takes over: the earlier connections are told so.
    for (const old of s.conns) {
      send(old, { type: 'replaced' });
      old.close(1000, 'replaced');
    }
  }
  s.conns.add(ws);
  event(s, { kind: 'open', conn: c.n, grant: grant.kind });
  ws.on('message', (data, isBinary) => onGatewayMessage(s, c, ws, data, isBinary));
  ws.on('ping', () => {
    c.pings += 1;
    event(s, { kind: 'ping', conn: c.n, pings: c.pings });
    if (c.watchPings) send(ws, { type: 'devserver_pinged', chatId: c.pings });
  });
  ws.on('close', (code, reason) => {
    s.conns.delete(ws);
    event(s, { kind: 'close', conn: c.n, code, reason: reason.toString('utf8') });
  });
  ws.on('error', (err) => event(s, { kind: 'error', conn: c.n, error: err.message }));
}

function onViewer(ws, s) {
  s.viewers.add(ws);
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (m.lease === true) {
      s.lease = {
        type: 'control', inputHolder: `operator:${m.from || 'dev-viewer'}`,
        inputUntil: new Date(Date.now() + 3600e3).toISOString(),
      };
      if (s.consented) for (const p of s.conns) send(p, s.lease);
      return;
    }
    if (m.lease === false) {
      s.lease = { type: 'control', inputHolder: null };
      if (s.consented) for (const p of s.conns) send(p, s.lease);
      return;
    }
    if (typeof m.payload !== 'string') return;
    for (const p of s.conns) send(p, { type: 'signal', from: `operator:${m.from || 'dev-viewer'}`, payload: m.payload });
  });
  ws.on('close', () => s.viewers.delete(ws));
}

// --- the server -----------------------------------------------------------------------

const certs = makeCertificates();
const gateway = new WebSocketServer({ noServer: true, maxPayload: 4 << 20 });
const gatewayNoPong = new WebSocketServer({ noServer: true, maxPayload: 4 << 20, autoPong: false });
const viewers = new WebSocketServer({ noServer: true });

const server = https.createServer({ key: certs.key, cert: certs.cert, minVersion: 'TLSv1.2' }, (req, res) => {
  const url = new URL(req.url, 'https://localhost');
  if (req.method === 'POST' && url.pathname === '/api/fernlight/join') {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => join(req, body, res));
    return;
  }
  const page = { '/viewer.html': ['viewer_page.html', 'text/html'], '/viewer_page.js': ['viewer_page.js', 'text/javascript'] };
  if (req.method === 'GET' && url.pathname in page) {
    const [file, type] = page[url.pathname];
    res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8`, 'Cache-Control': 'no-store' });
    return res.end(fs.readFileSync(path.join(__dirname, file)));
  }
  if (req.method === 'GET' && url.pathname === '/devserver/events') {
    // ?until=KIND holds the answer until an event of that kind has happened (10 s at most).
    const s = sessions.get(url.searchParams.get('session') || '');
    if (!s) return reply(res, 404, { error: 'no_such_session' });
    const until = url.searchParams.get('until');
    const answer = () => reply(res, 200, { events: s.events });
    if (!until || s.events.some((e) => e.kind === until)) return answer();
    const timer = setTimeout(done, 10000);
    function done() {
      clearTimeout(timer);
      s.waiters.delete(check);
      answer();
    }
    function check(e) {
      if (e.kind === until) done();
    }
    s.waiters.add(check);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/devserver/say') {
    let s = sessions.get(url.searchParams.get('session') || '');
    const code = url.searchParams.get('code');
    if (!s && code) s = [...sessions.values()].filter((x) => x.code === code).pop();
    if (!s) return reply(res, 404, { error: 'no_such_session' });
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const line = chatLine(s, body);
      for (const ws of s.conns) send(ws, line);
      event(s, { kind: 'said', chatId: line.chatId });
      reply(res, 200, { chatId: line.chatId, session: s.id });
    });
    return;
  }
  if (req.method === 'GET' && url.pathname === '/install.ps1') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    return res.end('Write-Output "The development server installs nothing."\n');
  }
  reply(res, 404, { error: 'not_found', detail: 'Nothing here.' });
});

function refuse(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${text.length}\r\nConnection: close\r\n\r\n${text}`);
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'https://localhost');
  if (url.pathname === '/viewer') {
    const s = sessions.get(url.searchParams.get('session') || '');
    if (!s) return refuse(socket, 404, 'Not Found');
    return viewers.handleUpgrade(req, socket, head, (ws) => onViewer(ws, s));
  }
  if (url.pathname === '/devserver/hang') return; // the opening handshake never gets its answer
  if (url.pathname !== '/gateway') return refuse(socket, 404, 'Not Found');
  const auth = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  const grant = auth && tokens.get(auth[1]);
  if (!grant || grant.session.scenario === 'refuse_token') {
    if (grant) event(grant.session, { kind: 'refused_token' });
    log('gateway', 'token refused');
    return refuse(socket, 401, 'Unauthorized');
  }
  const wss = grant.session.scenario === 'no_pong' ? gatewayNoPong : gateway;
  wss.handleUpgrade(req, socket, head, (ws) => onGateway(ws, req, grant));
});

server.listen(args.port, args.host, () => {
  const line = JSON.stringify({ port: server.address().port, ca: certs.ca, dir });
  if (args.ready) fs.writeFileSync(args.ready, line + '\n');
  process.stdout.write(line + '\n');
  log('listening on', `${args.host}:${server.address().port}`);
});

function stop() {
  server.close();
  process.exit(0);
}
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, stop);
endWithParent(stop);
