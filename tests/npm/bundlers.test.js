// The npm package where Electron apps put it: a main program bundled by esbuild and webpack,
// with the package kept external and taken into the bundle, and an app packed by
// @electron/asar with the README's unpack pattern.
//   TOLVAR_TGZ=... TOLVAR_TOOLS=.../node_modules TOLVAR_WORK=... TOLVAR_README=... \
//     node --test bundlers.test.js
// tests/npm/bundlers_test.sh packs the tgz (a shell script as its exe) and installs the tools.
// A bundle runs in a process of its own, told it runs on Windows by a module loaded first where
// a case starts the exe; the exe is then a shell script that says which one it is.
'use strict';
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { test, before } = require('node:test');

const { TOLVAR_TGZ: tgz, TOLVAR_TOOLS: tools, TOLVAR_WORK: work,
        TOLVAR_README: readme } = process.env;
const esbuild = require(path.join(tools, 'esbuild'));
const webpack = require(path.join(tools, 'webpack'));
const asar = require(path.join(tools, '@electron/asar'));
const bound = { timeout: 120000 };
const project = path.join(work, 'project');
const installed = path.join(project, 'node_modules', 'tolvar');

// The main program, as CommonJS and as an ES module: what each call gives, or its code.
const program = (load) => `${load}
const settle = (p) => p.then((b) => (b === null ? 'null' : b.toString('latin1')), (e) => e.code);
function stream() {
  return new Promise((resolve) => {
    let s;
    try {
      s = exportStream();
    } catch (e) {
      resolve(e.code);
      return;
    }
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('error', (e) => resolve(e.code));
    s.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}
async function main() {
  const file = await settle(exportFile());
  console.log(JSON.stringify({ toolPath: tolvar.toolPath, file, stream: await stream() }));
}
main();
`;
const sources = {
  'main.cjs': program("const tolvar = require('tolvar');\n" +
                      'const { exportFile, exportStream } = tolvar;'),
  'main.mjs': program("import tolvar, { exportFile, exportStream } from 'tolvar';"),
};

function runWebpack(config) {
  return new Promise((resolve, reject) => {
    webpack(config, (err, stats) => {
      if (err) reject(err);
      else if (stats.hasErrors()) reject(new Error(stats.toString('errors-only')));
      else resolve();
    });
  });
}

function esbuildWith(format) {
  return (entry, outfile, external) => esbuild.build({
    entryPoints: [entry], outfile, bundle: true, platform: 'node', format,
    external: external ? ['tolvar'] : [], logLevel: 'error',
  });
}

// Electron Forge's webpack set-up takes node_modules into the main program's bundle, with
// target electron-main.
function webpackElectronMain(entry, outfile, external) {
  return runWebpack({
    mode: 'production', target: 'electron-main', context: project, entry, devtool: false,
    output: { path: path.dirname(outfile), filename: path.basename(outfile) },
    externals: external ? { tolvar: 'commonjs tolvar' } : {},
    optimization: { minimize: false },
  });
}

// webpack's ES module output, for an Electron main program that is an ES module.
function webpackModule(entry, outfile, external) {
  return runWebpack({
    mode: 'production', target: 'electron-main', context: project, entry, devtool: false,
    experiments: { outputModule: true },
    output: { path: path.dirname(outfile), filename: path.basename(outfile), module: true,
              chunkFormat: 'module' },
    externalsType: 'module',
    externals: external ? { tolvar: 'tolvar' } : {},
    optimization: { minimize: false },
  });
}

const bundlers = [
  { name: 'esbuild, CommonJS', source: 'main.cjs', out: 'main.js', build: esbuildWith('cjs') },
  { name: 'esbuild, ES module', source: 'main.mjs', out: 'main.mjs', build: esbuildWith('esm') },
  { name: 'esbuild, CommonJS of an ES module', source: 'main.mjs', out: 'main.js',
    build: esbuildWith('cjs') },
  { name: 'webpack electron-main', source: 'main.cjs', out: 'main.js',
    build: webpackElectronMain },
  { name: 'webpack electron-main of an ES module', source: 'main.mjs', out: 'main.js',
    build: webpackElectronMain },
  { name: 'webpack electron-main, ES module output', source: 'main.mjs', out: 'main.mjs',
    build: webpackModule },
];

const script = (says) => `#!/bin/sh\nprintf '${says}\\r\\n'\n`;

before(() => {
  // As an app's project takes the package: a plain npm install of the tgz.
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(path.join(project, 'package.json'),
                   '{ "name": "tolvar-bundle-check", "private": true, "main": "dist/main.js" }\n');
  childProcess.execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund',
                                    '--loglevel=error', tgz], { cwd: project, stdio: 'inherit' });
  for (const [name, text] of Object.entries(sources))
    fs.writeFileSync(path.join(project, name), text);
  fs.writeFileSync(path.join(project, 'windows.cjs'),
                   "Object.defineProperty(process, 'platform', { value: 'win32' });\n");
});

// Runs a bundle, said to run on Windows or not, and gives what it printed.
function run(bundle, windows) {
  const args = [...(windows ? ['--require', path.join(project, 'windows.cjs')] : []), bundle];
  const result = childProcess.spawnSync(process.execPath, args, { cwd: path.dirname(bundle),
                                                                  encoding: 'utf8' });
  const out = `${result.stdout}${result.stderr}`;
  assert.strictEqual(result.status, 0, `the bundle failed:\n${out}`);
  try {
    return JSON.parse(result.stdout);
  } catch (err) {
    assert.fail(`the bundle printed no result:\n${out}`);
  }
}

let bundles = 0;
for (const b of bundlers) {
  test(`${b.name}, the package kept external: it loads from node_modules`, bound, async () => {
    const bundle = path.join(project, `dist-${++bundles}`, b.out);
    await b.build(path.join(project, b.source), bundle, true);
    assert.doesNotMatch(fs.readFileSync(bundle, 'utf8'), /spawn|tolvar\.exe/,
                        'the package was taken into the bundle');
    const exe = path.join(fs.realpathSync(installed), 'tolvar.exe');
    assert.deepStrictEqual(run(bundle, false), { toolPath: exe, file: 'ERR_TOLVAR_NOT_WINDOWS',
                                                 stream: 'ERR_TOLVAR_NOT_WINDOWS' });
    const packaged = 'the packaged exe\r\n';
    assert.deepStrictEqual(run(bundle, true), { toolPath: exe, file: packaged, stream: packaged });
  });

  test(`${b.name}, the package taken in: it loads, and looks for the exe beside the bundle`,
       bound, async () => {
         const dist = path.join(project, `dist-${++bundles}`);
         const bundle = path.join(dist, b.out);
         await b.build(path.join(project, b.source), bundle, false);
         assert.match(fs.readFileSync(bundle, 'utf8'), /ERR_TOLVAR_EXIT/,
                      'the package is not in the bundle');
         const exe = path.join(dist, 'tolvar.exe');
         // Off Windows it refuses as the package does anywhere: no crash as it loads.
         assert.deepStrictEqual(run(bundle, false), { toolPath: exe, file: 'ERR_TOLVAR_NOT_WINDOWS',
                                                      stream: 'ERR_TOLVAR_NOT_WINDOWS' });
         assert.deepStrictEqual(run(bundle, true), { toolPath: exe, file: 'ERR_TOLVAR_NOT_FOUND',
                                                     stream: 'ERR_TOLVAR_NOT_FOUND' });
         fs.writeFileSync(exe, script('the exe beside the bundle'), { mode: 0o755 });
         const beside = 'the exe beside the bundle\r\n';
         assert.deepStrictEqual(run(bundle, true), { toolPath: exe, file: beside, stream: beside });
       });
}

// An app as a packager lays it out: the installed package, and a bundle with the exe beside it.
function appFolder() {
  const app = path.join(work, 'app');
  if (fs.existsSync(app)) return app;
  for (const name of ['package.json', 'node_modules'])
    fs.cpSync(path.join(project, name), path.join(app, name),
              { recursive: true, dereference: true });
  fs.mkdirSync(path.join(app, 'dist'), { recursive: true });
  fs.writeFileSync(path.join(app, 'dist', 'main.js'), '// the bundle\n');
  fs.writeFileSync(path.join(app, 'dist', 'tolvar.exe'), script('the exe beside the bundle'),
                   { mode: 0o755 });
  return app;
}

function filesUnder(dir) {
  const files = [];
  (function walk(at, prefix) {
    if (!fs.existsSync(at)) return;
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(path.join(at, entry.name), `${prefix}${entry.name}/`);
      else files.push(prefix + entry.name);
    }
  })(dir, '');
  return files.sort();
}

// The unpack pattern the README gives for Electron Forge (and @electron/packager), as
// @electron/asar takes it: the package's exe, and one copied beside a bundle, both land in
// app.asar.unpacked, where the default tool path looks, and nothing else does. The pattern as
// electron-builder's asarUnpack names it relative to the app unpacks nothing there.
const unpackCases = [
  { name: 'the README\'s pattern', pattern: () => {
    const text = fs.readFileSync(readme, 'utf8');
    const found = text.match(/"unpack": ("[^"]+")/) || assert.fail('the README has no pattern');
    return JSON.parse(found[1]);
  }, unpacked: ['dist/tolvar.exe', 'node_modules/tolvar/tolvar.exe'] },
  { name: 'a path from the app\'s folder', pattern: () => 'node_modules/tolvar/tolvar.exe',
    unpacked: [] },
];
for (const c of unpackCases) {
  test(`@electron/asar with ${c.name} unpacks ${c.unpacked.length ? 'the exe where the ' +
       'package looks for it' : 'nothing'}`, bound, async () => {
    const app = appFolder();
    const resources = path.join(work, `resources-${c.unpacked.length}`);
    fs.rmSync(resources, { recursive: true, force: true });
    await asar.createPackageWithOptions(app, path.join(resources, 'app.asar'),
                                        { unpack: c.pattern() });
    assert.deepStrictEqual(filesUnder(path.join(resources, 'app.asar.unpacked')), c.unpacked);
    if (!c.unpacked.length) return;
    // Where the package, loaded from inside the archive, looks: its own mapping of the path.
    const setUp = require(path.join(installed, 'api.js'));
    const inside = path.join(resources, 'app.asar', 'node_modules', 'tolvar', 'tolvar.exe');
    const { toolPath } = setUp({ exe: inside });
    assert.ok(fs.readFileSync(toolPath).equals(fs.readFileSync(path.join(installed, 'tolvar.exe'))),
              `the exe is not at ${toolPath}`);
    // The archive lists the exe as unpacked, and still holds the package's code.
    const listed = asar.listPackage(path.join(resources, 'app.asar'), { isPack: true }).join('\n');
    assert.match(listed, /unpack : [\\/]node_modules[\\/]tolvar[\\/]tolvar\.exe/);
    assert.match(listed, /pack {3}: [\\/]node_modules[\\/]tolvar[\\/]index\.js/);
  });
}
