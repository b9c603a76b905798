// The shaped link's UDP relay (shaped_link.mjs starts it in a network namespace of
// its own, the far end of the veth): one socket per mapped peer address; a datagram
// that reaches the socket of peer T from mapped peer S leaves S's socket towards T,
// after the configured delay, unless the random loss drops it, and now and then
// later still (reordering). Datagrams from addresses that were never mapped are
// dropped. Commands on stdin, one JSON object a line, each answered on stdout with
// its id: {"op":"bind","address"}, {"op":"map","real":"IP:PORT"} (answers "via"),
// {"op":"impair","delayMs","loss","reorder","reorderMs","seed","blackhole"},
// {"op":"stats"}. "blackhole": N picks the next N RTP packets that pass and drops
// them and every later copy of them (same SSRC and sequence number: a resend on
// NACK), so that no retransmission can repair them.
import dgram from 'node:dgram';
import readline from 'node:readline';

let address = null;
const byReal = new Map();  // "ip:port" -> { socket, real: {address, port} }
const imp = { delayMs: 0, loss: 0, reorder: 0, reorderMs: 15 };
const counts = { forwarded: 0, lost: 0, reordered: 0, unknown: 0, blackholed: 0 };
let holesToPick = 0;
const holes = new Set();  // "ssrc:sequence" of the packets that never pass

// An RTP packet's "ssrc:sequence", or null for anything else. The headers are in
// the clear under SRTP; RTCP (packet types 200..207) shares the version bits.
function rtpKey(msg) {
  if (msg.length < 12 || (msg[0] & 0xc0) !== 0x80) return null;
  const pt = msg[1] & 0x7f;
  if (pt >= 72 && pt <= 79) return null;
  return `${msg.readUInt32BE(8)}:${msg.readUInt16BE(2)}`;
}

function blackholed(msg) {
  if (!holesToPick && !holes.size) return false;
  const key = rtpKey(msg);
  if (key == null) return false;
  if (holesToPick > 0 && !holes.has(key)) {
    holes.add(key);
    holesToPick--;
  }
  return holes.has(key);
}

// A small seeded generator, so that a run's losses can be repeated.
let seed = 1;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

function forward(target, msg, from) {
  const source = byReal.get(`${from.address}:${from.port}`);
  if (!source) {
    counts.unknown++;
    return;
  }
  if (blackholed(msg)) {
    counts.blackholed++;
    return;
  }
  if (imp.loss > 0 && random() < imp.loss) {
    counts.lost++;
    return;
  }
  let delay = imp.delayMs;
  if (imp.reorder > 0 && random() < imp.reorder) {
    delay += imp.reorderMs;
    counts.reordered++;
  }
  const send = () => {
    counts.forwarded++;
    source.socket.send(msg, target.real.port, target.real.address);
  };
  // Timers of one length run in the order they were set, so order holds.
  if (delay > 0) setTimeout(send, delay);
  else send();
}

function map(real) {
  const have = byReal.get(real);
  if (have) return Promise.resolve(have);
  const cut = real.lastIndexOf(':');
  const entry = { real: { address: real.slice(0, cut), port: Number(real.slice(cut + 1)) }, socket: null };
  const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: 4 << 20, sendBufferSize: 4 << 20 });
  entry.socket = socket;
  socket.on('message', (msg, from) => forward(entry, msg, from));
  socket.on('error', () => {});  // an ICMP error on send is a lost datagram
  byReal.set(real, entry);
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, address, () => resolve(entry));
  });
}

async function handle(cmd) {
  switch (cmd.op) {
    case 'bind':
      address = cmd.address;
      return {};
    case 'map': {
      if (!address) throw new Error('map before bind');
      const e = await map(cmd.real);
      return { via: `${address}:${e.socket.address().port}` };
    }
    case 'impair':
      for (const k of ['delayMs', 'loss', 'reorder', 'reorderMs']) if (cmd[k] != null) imp[k] = Number(cmd[k]);
      if (cmd.seed != null) seed = Number(cmd.seed) | 0;
      if (cmd.blackhole != null) holesToPick += Number(cmd.blackhole);
      return {};
    case 'stats':
      return { ...counts };
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    out({ error: `not JSON: ${line.slice(0, 80)}` });
    return;
  }
  handle(cmd).then((r) => out({ id: cmd.id, ok: true, ...r }), (e) => out({ id: cmd.id, ok: false, error: e.message }));
}).on('close', () => process.exit(0));
