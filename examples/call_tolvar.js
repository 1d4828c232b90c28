// Calls tolvar.exe from Node.js on Windows: child_process.spawn with a piped standard output,
// collected as Buffers.   node call_tolvar.js [TOLVAR.EXE [OUTPUT-FILE]]
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const tool = process.argv[2] || path.join(__dirname, 'tolvar.exe');
const output = process.argv[3] || 'tolvar-export.bin';

// A piped stdout is what makes spawn pass the handle with STARTF_USESTDHANDLES. Standard error
// is inherited, not piped: under Wine a pipe there is held open by Wine's desktop process after
// the tool has ended, and 'close' would not come. No windowsHide: true: it starts the tool with
// SW_HIDE, which can hide the dialog itself.
const child = spawn(tool, [], { stdio: ['ignore', 'pipe', 'inherit'] });
const chunks = [];
// No setEncoding: the export is bytes, and decoding would replace what is not UTF-8.
child.stdout.on('data', (chunk) => chunks.push(chunk));
child.on('error', (err) => {
  console.error(`call_tolvar: cannot start ${tool}: ${err.message}`);
  process.exitCode = 1;
});
child.on('close', () => {
  const bytes = Buffer.concat(chunks);
  fs.writeFileSync(output, bytes);
  if (bytes.length === 0)
    console.log(`cancelled: no output (${output} is empty)`);
  else
    console.log(`exported ${bytes.length} bytes to ${output}`);
});
