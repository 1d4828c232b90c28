// A Node.js caller that reads tolvar.exe's output as text (setEncoding('utf8')) and writes the
// string back as UTF-8.   node decode_utf8.js TOLVAR.EXE OUTPUT-FILE
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');

const child = spawn(process.argv[2], [], { stdio: ['ignore', 'pipe', 'inherit'] });
let text = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => { text += chunk; });
child.on('close', () => {
  fs.writeFileSync(process.argv[3], text, 'utf8');
  console.log(`read ${text.length} characters as UTF-8`);
});
