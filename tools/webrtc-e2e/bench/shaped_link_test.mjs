// The shaped link's own check (run inside isolated.sh): two UDP sockets on the
// peers' address talk through the relay, which must delay, drop, reorder, swallow
// chosen RTP packets with every copy of them and, with the tbf cap, hold the rate
// near the cap, also after the cap changes mid-run. The
// bounds are wide: this proves the rig shapes at all, not how exactly.
// Exit 0 pass, 1 fail, 77 when this machine cannot make the link.
import dgram from 'node:dgram';
import { openShapedLink, shapedLinkMissing, HOST } from './shaped_link.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};

function socket() {
  const s = dgram.createSocket({ type: 'udp4', recvBufferSize: 4 << 20 });
  return new Promise((resolve) => s.bind(0, HOST, () => resolve(s)));
}

// Sends count datagrams of size bytes every gapMs (in bursts that keep the
// average), and gives back what arrived: sequence numbers, arrival times and
// one-way delays; its sentAt is when the first was sent.
async function burst(from, to, via, { count, size, gapMs }) {
  const got = [];
  const onMsg = (m) => {
    const at = Date.now();
    got.push({ seq: m.readUInt32BE(0), at, delay: at - Number(m.readBigUInt64BE(4)) });
  };
  to.on('message', onMsg);
  const [addr, port] = [via.slice(0, via.lastIndexOf(':')), Number(via.slice(via.lastIndexOf(':') + 1))];
  const t0 = Date.now();
  for (let i = 0; i < count; i++) {
    const due = t0 + i * gapMs;
    if (due > Date.now()) await sleep(due - Date.now());
    const b = Buffer.alloc(size);
    b.writeUInt32BE(i, 0);
    b.writeBigUInt64BE(BigInt(Date.now()), 4);
    from.send(b, port, addr);
  }
  await sleep(600);  // what is queued or delayed comes in
  to.off('message', onMsg);
  got.sentAt = t0;
  return got;
}

// RTP packets by sequence number, each after an RTCP sender report and a STUN-like
// datagram, all of them twice; gives back what arrived, by kind.
async function rtpTwice(from, to, via, sequences) {
  const got = { rtp: [], other: 0 };
  const onMsg = (m) => {
    if (m[0] === 0x80 && m[1] === 102) got.rtp.push(m.readUInt16BE(2));
    else got.other++;
  };
  to.on('message', onMsg);
  const [addr, port] = [via.slice(0, via.lastIndexOf(':')), Number(via.slice(via.lastIndexOf(':') + 1))];
  for (let round = 0; round < 2; round++) {
    for (const seq of sequences) {
      const sr = Buffer.alloc(28);
      sr.writeUInt16BE(0x80c8, 0);
      const stun = Buffer.alloc(20);
      stun.writeUInt16BE(0x0001, 0);
      const rtp = Buffer.alloc(112);
      rtp.writeUInt16BE(0x8066, 0);
      rtp.writeUInt16BE(seq, 2);
      rtp.writeUInt32BE(0x1234abcd, 8);
      for (const b of [sr, stun, rtp]) from.send(b, port, addr);
      await sleep(2);
    }
  }
  await sleep(300);
  to.off('message', onMsg);
  return got;
}

const median = (v) => (v.length ? [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] : NaN);

async function main() {
  const missing = await shapedLinkMissing();
  if (missing) {
    console.log(`skipped: ${missing}`);
    process.exit(77);
  }
  const link = await openShapedLink({ rateKbit: 2000, delayMs: 40, seed: 7 });
  try {
    const a = await socket();
    const b = await socket();
    const viaB = await link.map(`${HOST}:${b.address().port}`);
    await link.map(`${HOST}:${a.address().port}`);

    let r = await burst(a, b, viaB, { count: 50, size: 100, gapMs: 10 });
    const d = median(r.map((g) => g.delay));
    // How late the relay's own timers and sockets run is measured the same way with no
    // delay, right after: on two busy cores that alone came to a quarter second, which a
    // fixed bound took for a wrong delay.
    await link.impair({ delayMs: 0 });
    const r0 = await burst(a, b, viaB, { count: 50, size: 100, gapMs: 10 });
    const d0 = median(r0.map((g) => g.delay));
    check(r.length === 50 && d >= 40 && d - d0 < 140,
      `delay 40 ms: median one-way ${d} ms (${d0} ms with no delay), ${r.length}/50 arrived`);

    await link.impair({ delayMs: 0, loss: 0.2 });
    r = await burst(a, b, viaB, { count: 1000, size: 100, gapMs: 1 });
    const lost = 1 - r.length / 1000;
    check(lost > 0.12 && lost < 0.28, `loss 20%: ${(lost * 100).toFixed(1)}% lost`);

    // Sent at once, so that each one held back 20 ms is overtaken however late the
    // sender's timers run on a busy machine (2 ms gaps stretched past the hold on two
    // busy cores, and nothing was overtaken).
    await link.impair({ loss: 0, reorder: 0.2, reorderMs: 20 });
    r = await burst(a, b, viaB, { count: 300, size: 100, gapMs: 0 });
    // Late: overtaken by any datagram sent after it, not only by the one just before,
    // since the ones held back together arrive in a row of their own.
    let late = 0, highest = -1;
    r.forEach((g) => { if (g.seq < highest) late++; else highest = g.seq; });
    check(r.length === 300 && late > 10, `reordering 20%: ${late} arrived after a later one, ${r.length}/300 arrived`);

    await link.impair({ reorder: 0, blackhole: 3 });
    const sequences = [65534, 65535, 0, 1, 2, 3];
    const holes = await rtpTwice(a, b, viaB, sequences);
    const want = [1, 2, 3, 1, 2, 3].join(',');
    check(holes.rtp.join(',') === want && holes.other === 4 * sequences.length,
      `black hole of 3: RTP ${holes.rtp.join(',')} arrived (want ${want}), ${holes.other}/${4 * sequences.length} others`);

    // 4 Mbit/s offered: the cap decides. Rates count UDP payload bytes, which
    // tbf counts with their IP and link headers, so they stay a little under the cap.
    for (const kbit of [2000, 1000]) {
      if (kbit !== 2000) await link.setRate(kbit);
      r = await burst(a, b, viaB, { count: 600, size: 1200, gapMs: 2.4 });
      // From the first send to the last arrival: the queue drains after the sender
      // stops. Not from the first arrival: a receiver held up on a busy machine reads
      // what waited in its socket at once, which would make the span look shorter.
      const rate = (r.length * 1200 * 8) / (r[r.length - 1].at - r.sentAt);
      check(rate > kbit * 0.6 && rate < kbit * 1.3, `cap ${kbit} kbit/s, 4000 offered: ${rate.toFixed(0)} kbit/s through`);
    }
    const st = await link.stats();
    check(st.unknown === 0, `no datagram from an unmapped address (${st.unknown})`);
    a.close();
    b.close();
  } finally {
    await link.close();
  }
  console.log(failures.length ? `FAIL shaped link: ${failures.join('; ')}` : 'PASS shaped link');
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL shaped link: ${e.stack || e.message}`);
  process.exit(1);
});
