#!/usr/bin/env node
// A technician's viewer for lab runs: joins a session's signalling relay on the
// development server, offers a connection and prints every signal the program sends
// back, one JSON line each, until the program answers with a bye or time runs out.
//
//   node viewer.js --port N --ca FILE --session ID [--wait SECONDS]
const fs = require('fs');
const WebSocket = require('ws');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.port || !args.ca || !args.session) {
  console.error('usage: node viewer.js --port N --ca FILE --session ID [--wait SECONDS]');
  process.exit(2);
}

// The smallest offer a browser would make for a picture and a data channel.
const offer = [
  'v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0 1',
  'm=video 9 UDP/TLS/RTP/SAVPF 102', 'c=IN IP4 0.0.0.0', 'a=mid:0', 'a=recvonly', 'a=rtcp-mux',
  'a=ice-ufrag:dev1', 'a=ice-pwd:devviewerpassword0123456', 'a=setup:actpass',
  'a=fingerprint:sha-256 ' + Array(32).fill('00').join(':'),
  'a=rtpmap:102 H264/90000', 'a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', 'a=mid:1', 'a=sctp-port:5000',
  'a=ice-ufrag:dev1', 'a=ice-pwd:devviewerpassword0123456', 'a=setup:actpass',
  'a=fingerprint:sha-256 ' + Array(32).fill('00').join(':'), '',
].join('\r\n');

const ws = new WebSocket(`wss://localhost:${args.port}/viewer?session=${encodeURIComponent(args.session)}`,
  { ca: fs.readFileSync(args.ca) });
const timer = setTimeout(() => { console.log(JSON.stringify({ viewer: 'no answer in time' })); ws.close(); },
  1000 * Number(args.wait || 10));
ws.on('open', () => {
  console.log(JSON.stringify({ viewer: 'offering' }));
  ws.send(JSON.stringify({ from: 'lab-viewer', payload: JSON.stringify({ v: 1, kind: 'offer', sdp: offer }) }));
});
ws.on('message', (data) => {
  const m = JSON.parse(data.toString('utf8'));
  console.log(JSON.stringify(m));
  let env = {};
  try { env = JSON.parse(m.payload); } catch { /* not an envelope */ }
  if (env.kind === 'bye') { clearTimeout(timer); ws.close(); }
});
ws.on('close', () => clearTimeout(timer));
ws.on('error', (err) => { console.error(`viewer: ${err.message}`); process.exitCode = 1; });
