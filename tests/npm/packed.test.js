// The packed npm package as its users meet it on Linux: the ecosystem's linters on the tgz, and
// a plain npm install of it into a new project, whose calls then refuse to run off Windows.
//   TOLVAR_TGZ=... TOLVAR_TOOLS=.../node_modules TOLVAR_WORK=... node --test packed.test.js
// tests/npm/packed_test.sh packs the tgz and installs the linters (tests/npm/tools).
'use strict';
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { TOLVAR_TGZ: tgz, TOLVAR_TOOLS: tools, TOLVAR_WORK: work } = process.env;
const bound = { timeout: 120000 };

function run(file, args, options = {}) {
  const result = childProcess.spawnSync(file, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return { status: result.status, out: result.stdout + result.stderr };
}

function linter(bin) {
  const manifest = require(path.join(tools, bin.pkg, 'package.json'));
  const entry = typeof manifest.bin === 'string' ? manifest.bin : manifest.bin[bin.name];
  return path.join(tools, bin.pkg, entry);
}

// Each linter must have nothing to say, not just exit 0: publint exits 0 with warnings and
// suggestions too. The exe's subpath is no module: attw is told so.
const lintCases = [
  { name: '@arethetypeswrong/cli', bin: { pkg: '@arethetypeswrong/cli', name: 'attw' },
    args: [tgz, '--exclude-entrypoints', './tolvar.exe', '--format', 'ascii'],
    says: /No problems found/, never: /🎭|❌|⚠️|Masquerading|Resolution failed|problems?:/i },
  { name: 'publint', bin: { pkg: 'publint', name: 'publint' }, args: ['--strict', tgz],
    says: /All good!/, never: /Errors:|Warnings:|Suggestions:/ },
];
for (const c of lintCases) {
  test(`${c.name} finds nothing in the packed tgz`, bound, () => {
    const { status, out } = run(process.execPath, [linter(c.bin), ...c.args],
                                { env: { ...process.env, NO_COLOR: '1', FORCE_COLOR: '0' } });
    console.log(out);
    assert.strictEqual(status, 0, out);
    assert.match(out, c.says);
    assert.doesNotMatch(out, c.never);
  });
}

test('a plain npm install of the tgz on Linux installs it; its calls then refuse to run there',
     bound, () => {
       // As an Electron app built on Linux for Windows takes it: a plain dependency of the
       // project, no --force, no --os.
       const project = path.join(work, 'project');
       fs.rmSync(project, { recursive: true, force: true });
       fs.mkdirSync(project);
       fs.writeFileSync(path.join(project, 'package.json'),
                        '{ "name": "tolvar-install-check", "private": true }\n');
       const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
       const install = run(npm, ['install', '--offline', '--no-audit', '--no-fund',
                                 '--loglevel=error', tgz], { cwd: project });
       assert.strictEqual(install.status, 0, `npm install failed:\n${install.out}`);
       const installed = path.join(project, 'node_modules', 'tolvar');
       const manifest = JSON.parse(fs.readFileSync(path.join(project, 'package.json'), 'utf8'));
       assert.match(manifest.dependencies.tolvar, /^file:/, 'not saved as a dependency');
       const listed = run('tar', ['tzf', tgz]).out.split('\n').filter(Boolean)
         .map((name) => name.replace(/^package\//, '')).sort();
       const files = [];
       (function walk(dir, prefix) {
         for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
           if (entry.isDirectory()) walk(path.join(dir, entry.name), `${prefix}${entry.name}/`);
           else files.push(prefix + entry.name);
         }
       })(installed, '');
       assert.deepStrictEqual(files.sort(), listed);

       // Both module systems, by the package's name, through the installed package's exports.
       fs.writeFileSync(path.join(project, 'check.mjs'), `
import tolvar from 'tolvar';
import { exportFile, exportStream } from 'tolvar';
import { createRequire } from 'module';
const cjs = createRequire(import.meta.url)('tolvar');
const codes = [];
const settle = (p) => p.then(() => 'resolved', (e) => e.code);
codes.push(await settle(tolvar.exportFile()), await settle(exportFile()),
           await settle(cjs.exportFile()));
for (const start of [exportStream, cjs.exportStream]) {
  codes.push(await new Promise((resolve) => {
    const stream = start();
    stream.on('error', (e) => resolve(e.code));
    stream.on('end', () => resolve('ended'));
    stream.resume();
  }));
}
const exe = createRequire(import.meta.url).resolve('tolvar/tolvar.exe');
console.log(JSON.stringify({ codes, exe }));
`);
       const out = childProcess.execFileSync(process.execPath, ['check.mjs'],
                                             { cwd: project, encoding: 'utf8' });
       const seen = JSON.parse(out);
       assert.deepStrictEqual(seen.codes, Array(5).fill('ERR_TOLVAR_NOT_WINDOWS'));
       // Where a packaging or signing step finds the exe.
       assert.strictEqual(seen.exe, path.join(fs.realpathSync(installed), 'tolvar.exe'));
     });
