#!/usr/bin/env node
// A small HTTP CONNECT proxy for tests. It opens tunnels to loopback only; names
// under ".test" mean 127.0.0.1, so a client that reaches the development server
// as "devserver.test" can only have come through here.
//
//   node connect_proxy.js [--port N] [--log FILE] [--auth USER:PASSWORD]
//
// Prints {"port":N} on standard output when it listens; each tunnel is one line
// "CONNECT host:port" in the --log file. Like the development server, it ends
// once the process that started it is gone.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const { endWithParent } = require('./parent_watch');

const args = { port: 0, log: '', auth: '' };
for (let i = 2; i < process.argv.length; i++) {
  const m = /^--([a-z]+)(?:=(.*))?$/.exec(process.argv[i]);
  if (!m || !(m[1] in args)) throw new Error(`unknown argument ${process.argv[i]}`);
  args[m[1]] = m[2] !== undefined ? m[2] : process.argv[++i];
}

const server = http.createServer((req, res) => {
  res.writeHead(405, { 'Content-Type': 'text/plain' });
  res.end('only CONNECT\n');
});

server.on('connect', (req, client, head) => {
  const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(req.url);
  if (!m) return client.end('HTTP/1.1 400 Bad Request\r\n\r\n');
  if (args.auth) {
    const want = 'Basic ' + Buffer.from(args.auth).toString('base64');
    if (req.headers['proxy-authorization'] !== want) {
      return client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="test"\r\n\r\n');
    }
  }
  let host = m[1].replace(/^\[|\]$/g, '');
  if (host.endsWith('.test')) host = '127.0.0.1';
  if (!['127.0.0.1', 'localhost', '::1'].includes(host)) return client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  if (args.log) fs.appendFileSync(args.log, `CONNECT ${req.url}\n`);
  const upstream = net.connect(Number(m[2]), host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

server.listen(args.port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
endWithParent(() => process.exit(0));
