// A shaped link between two WebRTC peers that both run in the caller's network
// namespace (isolated.sh's: needs root there, or a user namespace that maps it).
//
//   peers (10.77.0.1, fl-va) ==veth, tbf rate cap on fl-va==> (fl-vb, 10.77.0.2) relay
//
// The relay (link_relay.mjs) runs in a network namespace of its own behind the veth,
// so that every datagram between the peers leaves fl-va once, through the rate cap,
// and comes back after the relay's delay, loss and reordering. The peers gather host
// candidates only; the signalling that the caller carries passes through
// rewriteCandidate / rewriteSdp, which map each UDP host candidate on 10.77.0.1 to
// a relay socket of its own and drop every other candidate, so ICE can only pair
// through the relay.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { run, sbin } from './commands.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const HOST = '10.77.0.1';
export const RELAY = '10.77.0.2';
const DEV = 'fl-va';
const PEER_DEV = 'fl-vb';

// The rate cap: tbf with the given rate in kbit/s, its queue queueBytes long, or 400 ms
// of the rate.
const tbf = (kbit, queueBytes) => ['root', 'tbf', 'rate', `${kbit}kbit`, 'burst', '32kbit',
  ...(queueBytes ? ['limit', String(queueBytes)] : ['latency', '400ms'])];

export async function openShapedLink({ rateKbit = 2000, delayMs = 0, loss = 0, reorder = 0, seed = 1, queueBytes = 0 } = {}) {
  // A link left by an earlier run in this namespace would only be in the way.
  await run('ip', ['link', 'del', DEV]).catch(() => {});
  await run('ip', ['link', 'add', 'name', DEV, 'type', 'veth', 'peer', 'name', PEER_DEV]);
  await run('ip', ['addr', 'add', `${HOST}/24`, 'dev', DEV]);
  await run('ip', ['link', 'set', DEV, 'up']);

  const relay = spawn(sbin('unshare'), ['-n', process.execPath, path.join(here, 'link_relay.mjs')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let exited = false;
  const gone = new Promise((resolve) => relay.once('exit', () => { exited = true; resolve(); }));
  relay.on('error', () => { exited = true; });
  relay.stdin.on('error', () => {});
  const waiting = new Map();
  let nextId = 1;
  readline.createInterface({ input: relay.stdout }).on('line', (line) => {
    let r;
    try { r = JSON.parse(line); } catch { return; }
    const w = waiting.get(r.id);
    if (!w) return;
    waiting.delete(r.id);
    if (r.ok) w.resolve(r); else w.reject(new Error(`relay: ${r.error}`));
  });
  const ask = (cmd) => new Promise((resolve, reject) => {
    if (exited) return reject(new Error('relay has ended'));
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    relay.stdin.write(JSON.stringify({ id, ...cmd }) + '\n');
  });

  const close = async () => {
    if (!exited) {
      relay.stdin.end();
      await Promise.race([gone, new Promise((r) => setTimeout(r, 1000))]);
      if (!exited) relay.kill('SIGKILL');
    }
    await run('ip', ['link', 'del', DEV]).catch(() => {});  // takes its veth twin along
  };
  try {
    // unshare runs the relay in its own process: the pid names its namespace.
    await ask({ op: 'stats' });  // the namespace exists once the relay answers
    const ns = ['-t', String(relay.pid), '-n'];
    await run('ip', ['link', 'set', PEER_DEV, 'netns', String(relay.pid)]);
    await run('nsenter', [...ns, 'ip', 'addr', 'add', `${RELAY}/24`, 'dev', PEER_DEV]);
    await run('nsenter', [...ns, 'ip', 'link', 'set', PEER_DEV, 'up']);
    await run('tc', ['qdisc', 'add', 'dev', DEV, ...tbf(rateKbit, queueBytes)]);
    await ask({ op: 'bind', address: RELAY });
    await ask({ op: 'impair', delayMs, loss, reorder, seed });
  } catch (e) {
    await close();
    throw e;
  }

  // "candidate:F C udp P ADDR PORT typ host ..." on 10.77.0.1 becomes the same
  // candidate at the relay socket that stands for it; anything else: null.
  const rewriteCandidate = async (line) => {
    const f = line.split(' ');
    if (f.length < 8 || f[2].toLowerCase() !== 'udp' || f[4] !== HOST || f[6] !== 'typ' || f[7] !== 'host') return null;
    const { via } = await ask({ op: 'map', real: `${f[4]}:${f[5]}` });
    const cut = via.lastIndexOf(':');
    f[4] = via.slice(0, cut);
    f[5] = via.slice(cut + 1);
    return f.join(' ');
  };
  const rewriteSdp = async (sdp) => {
    const out = [];
    for (const l of sdp.split('\r\n')) {
      if (!l.startsWith('a=candidate:')) {
        out.push(l);
        continue;
      }
      const c = await rewriteCandidate(l.slice(2));
      if (c) out.push('a=' + c);
    }
    return out.join('\r\n');
  };

  return {
    host: HOST,
    relay: RELAY,
    rewriteCandidate,
    rewriteSdp,
    // The cap, changed in place during a run.
    setRate: (kbit) => run('tc', ['qdisc', 'change', 'dev', DEV, ...tbf(kbit, queueBytes)]),
    impair: (o) => ask({ op: 'impair', ...o }),
    stats: () => ask({ op: 'stats' }),
    // Bound to the relay for tests: maps a peer address by hand.
    map: (real) => ask({ op: 'map', real }).then((r) => r.via),
    close,
  };
}

// Why this machine cannot make the link, or null: for exit 77 (skip).
export async function shapedLinkMissing() {
  for (const t of ['ip', 'tc', 'unshare', 'nsenter']) {
    if (sbin(t) === t) return `${t} not found`;
  }
  try {
    await run('ip', ['link', 'add', 'name', 'fl-probe', 'type', 'veth', 'peer', 'name', 'fl-probe2']);
    await run('ip', ['link', 'del', 'fl-probe']);
  } catch (e) {
    return `no veth pair here: ${e.message}`;
  }
  return null;
}
