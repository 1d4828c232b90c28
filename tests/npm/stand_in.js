#!/usr/bin/env node
// Stands in for tolvar.exe in the package's tests on Linux: started with no arguments, as the
// package starts the tool, it does what TOLVAR_STAND_IN (JSON) asks and records what it did.
//   write: hex strings, each written to standard output with one write call
//   repeat, chunk: then `repeat` writes of `chunk` bytes (byte i of the run is i % 251)
//   zeros: then this many zero bytes, in writes of 1 MiB, for exports of gigabytes
//   pidFile: its process id, written first; fdFile: where its standard input and error lead
//   progressFile: how many bytes its writes have taken so far, after each write
//   closeOutput: closes standard output, then stays on this many milliseconds before exiting
//   hold: after writing, stays on this many milliseconds (until ended)
//   exit: after writing, exits with this code; kill: after writing, ends itself by this signal
// Its output is written with blocking writes, so while the reader holds back, a write waits.
'use strict';
const fs = require('fs');

const plan = JSON.parse(process.env.TOLVAR_STAND_IN || '{}');
if (plan.pidFile) fs.writeFileSync(plan.pidFile, String(process.pid));
if (plan.fdFile) {
  const where = [0, 2].map((fd) => fs.readlinkSync(`/proc/self/fd/${fd}`));
  fs.writeFileSync(plan.fdFile, JSON.stringify(where));
}

let written = 0;
function put(bytes) {
  for (let at = 0; at < bytes.length;)
    at += fs.writeSync(1, bytes, at);
  written += bytes.length;
  if (plan.progressFile) fs.writeFileSync(plan.progressFile, String(written));
}
for (const hex of plan.write || []) put(Buffer.from(hex, 'hex'));
if (plan.repeat) {
  const chunk = Buffer.alloc(plan.chunk);
  for (let n = 0; n < plan.repeat; n++) {
    for (let i = 0; i < chunk.length; i++) chunk[i] = (n * plan.chunk + i) % 251;
    put(chunk);
  }
}
for (let left = plan.zeros || 0; left > 0;) {
  const zeros = Buffer.alloc(Math.min(left, 1 << 20));
  put(zeros);
  left -= zeros.length;
}
if (plan.kill) {
  process.kill(process.pid, plan.kill);
} else if (plan.exit !== undefined) {
  process.exit(plan.exit);
} else if (plan.closeOutput) {
  fs.closeSync(1);
  setTimeout(() => {}, plan.closeOutput);
} else if (plan.hold) {
  setTimeout(() => {}, plan.hold);
}
