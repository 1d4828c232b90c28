// A caller of the installed npm package, run by the Windows Node.js in a project that installed
// it, while caller_test drives the dialog of the tool it starts (the package's own tolvar.exe).
//   node caller.js file|stream|abort|killed|killed-stream|import TOOL OUTPUT-FILE
// file: exportFile(), its bytes written to OUTPUT-FILE. stream: exportStream() with a consumer
// that pauses, written as it arrives. abort: exportFile() with a signal, aborted once
// OUTPUT-FILE.abort appears (caller_test makes it while the dialog is open). killed: exportFile()
// while a second Windows Node.js program ends the tool with process.kill, by the process id
// caller_test writes to OUTPUT-FILE.pid once the dialog is open; killed-stream: the same during
// an export through exportStream, once bytes have arrived. import: as file, from an ES module
// with a default import (import.mjs beside this file), through an ES module bundle that took
// the package in. TOOL is not used: the package starts the exe it holds.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');
const { exportFile, exportStream } = require('tolvar');

const [mode, , output] = process.argv.slice(2);

// How often the stream consumer pauses, and for how long. While paused, Node must stop reading
// the pipe: what piles up in the stream is then at most its buffer and one read.
const PAUSE_EVERY = 8 * 1024 * 1024;
const PAUSE_MS = 300;
const MOST_WAITING = 1024 * 1024;

function fail(message) {
  console.log(`failed: ${message}`);
  process.exitCode = 1;
}

async function file() {
  const bytes = await exportFile();
  fs.writeFileSync(output, bytes === null ? Buffer.alloc(0) : bytes);
  if (bytes === null)
    console.log(`cancelled: no output (${output} is empty)`);
  else if (!Buffer.isBuffer(bytes) || bytes.length === 0)
    fail(`exportFile resolved to ${bytes === null ? 'null' : typeof bytes} of no bytes`);
  else
    console.log(`exported ${bytes.length} bytes to ${output}`);
}

function stream() {
  return new Promise((resolve, reject) => {
    const out = fs.openSync(output, 'w');
    const source = exportStream();
    let total = 0, nextPause = PAUSE_EVERY, pauses = 0, mostWaiting = 0;
    source.on('data', (chunk) => {
      fs.writeSync(out, chunk);
      total += chunk.length;
      if (total < nextPause) return;
      nextPause += PAUSE_EVERY;
      pauses++;
      source.pause();
      setTimeout(() => {
        mostWaiting = Math.max(mostWaiting, source.readableLength);
        source.resume();
      }, PAUSE_MS);
    });
    source.on('error', reject);
    source.on('end', () => {
      fs.closeSync(out);
      console.log(`exported ${total} bytes to ${output}; paused ${pauses} times for ` +
                  `${PAUSE_MS} ms, at most ${mostWaiting} bytes waited in the stream`);
      if (mostWaiting > MOST_WAITING)
        fail(`${mostWaiting} bytes piled up in a paused stream: the pipe was read on`);
      resolve();
    });
  });
}

async function abort() {
  fs.writeFileSync(output, '');
  const controller = new AbortController();
  const go = setInterval(() => {
    if (fs.existsSync(`${output}.abort`)) {
      clearInterval(go);
      controller.abort();
    }
  }, 50);
  try {
    const bytes = await exportFile({ signal: controller.signal });
    fail(`exportFile resolved to ${bytes === null ? 'null' : `${bytes.length} bytes`}`);
  } catch (err) {
    console.log(`aborted: ${err.name} ${err.code}`);
  } finally {
    clearInterval(go);
  }
}

// The tool's process id, once caller_test has written it.
async function toolPid() {
  for (;;) {
    const pid = Number(fs.existsSync(`${output}.pid`) && fs.readFileSync(`${output}.pid`, 'utf8'));
    if (pid) return pid;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Ends the tool from outside, as another program would: a second Windows Node.js, whose
// process.kill is TerminateProcess with exit code 1.
function killFromOutside(pid) {
  childProcess.execFileSync(process.execPath, ['-e', 'process.kill(Number(process.argv[1]))',
                                               String(pid)]);
}

function endedFromOutside(err) {
  if (err.code !== 'ERR_TOLVAR_EXIT') throw err;
  console.log(`ended from outside: ${err.code} exit code ${err.exitCode}, signal ${err.signal}`);
}

async function killed() {
  fs.writeFileSync(output, '');
  const result = exportFile();
  killFromOutside(await toolPid());
  try {
    const bytes = await result;
    fail(`exportFile resolved to ${bytes === null ? 'null' : `${bytes.length} bytes`}`);
  } catch (err) {
    endedFromOutside(err);
  }
}

function killedStream() {
  fs.writeFileSync(output, '');
  return new Promise((resolve, reject) => {
    const source = exportStream();
    let total = 0, killing = false;
    source.on('data', (chunk) => {
      total += chunk.length;
      if (killing) return;
      // The tool is mid-export, its writes held by the paused stream, when it is ended.
      killing = true;
      source.pause();
      toolPid().then((pid) => {
        killFromOutside(pid);
        source.resume();
      }, reject);
    });
    source.on('error', (err) => {
      try {
        endedFromOutside(err);
        console.log(`  after ${total} bytes`);
        resolve();
      } catch (e) {
        reject(e);
      }
    });
    source.on('end', () => {
      fail(`the stream ended after ${total} bytes, as a finished export`);
      resolve();
    });
  });
}

async function defaultImport() {
  await import(pathToFileURL(path.join(__dirname, 'import.mjs')).href);
}

const modes = { file, stream, abort, killed, 'killed-stream': killedStream, import: defaultImport };
if (!modes[mode]) {
  fail(`usage: node caller.js ${Object.keys(modes).join('|')} TOOL OUTPUT-FILE`);
} else {
  modes[mode]().catch((err) => fail(`${err.name} ${err.code}: ${err.message}`));
}
