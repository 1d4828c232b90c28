// A caller of the installed npm package, run by the Windows Node.js in a project that installed
// it, while caller_test drives the dialog of the tool it starts (the package's own tolvar.exe).
//   node caller.js file|stream|abort TOOL OUTPUT-FILE
// file: exportFile(), its bytes written to OUTPUT-FILE. stream: exportStream() with a consumer
// that pauses, written as it arrives. abort: exportFile() with a signal, aborted once
// OUTPUT-FILE.abort appears (caller_test makes it while the dialog is open). TOOL is not used:
// the package starts the exe it holds.
'use strict';
const fs = require('fs');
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

const modes = { file, stream, abort };
if (!modes[mode]) {
  fail(`usage: node caller.js ${Object.keys(modes).join('|')} TOOL OUTPUT-FILE`);
} else {
  modes[mode]().catch((err) => fail(`${err.name} ${err.code}: ${err.message}`));
}
