// The system commands the benchmarks run: below both the shaped link and the
// benchmarks' common helpers.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// ip, tc and the like live in sbin, which a test's PATH may lack.
export function sbin(name) {
  for (const d of ['/usr/sbin', '/sbin', '/usr/bin', '/bin']) {
    if (fs.existsSync(path.join(d, name))) return path.join(d, name);
  }
  return name;
}

export function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(sbin(cmd), args, { maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${path.basename(cmd)} ${args.join(' ')}: ${(stderr || err.message).trim()}`));
      else resolve(stdout);
    });
  });
}
