// The package's logic on Linux, with stand_in.js as the tool: what exportFile and exportStream
// hand back, how they start the tool, and how they end it.
//   node --test tests/npm/api.test.js
// The package starts the tool only on Windows. This process says it is Windows (process.platform
// is redefined here, in the test's own process), so the package itself has no way around the
// check that a user could reach; the one case about other systems puts the real value back.
'use strict';
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const { once } = require('events');
const { test, after } = require('node:test');
const { constants: { MAX_LENGTH } } = require('buffer');

const realPlatform = process.platform;
Object.defineProperty(process, 'platform', { value: 'win32' });

const packageDir = path.join(__dirname, '..', '..', 'npm');
const standIn = path.join(__dirname, 'stand_in.js');
const tolvar = require(packageDir);
const manifest = require(path.join(packageDir, 'package.json'));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-npm-'));
const started = [];
// A file that is there but cannot run: spawn's own error, EACCES, even for root.
const notExecutable = path.join(scratch, 'not-executable.exe');
fs.writeFileSync(notExecutable, 'MZ', { mode: 0o644 });
after(() => {
  // A case that failed may leave its stand-in running: end it.
  for (const pid of started) {
    try { process.kill(pid, 'SIGKILL'); } catch (err) { /* already gone */ }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A stand-in that holds stays 10 minutes: a case that waits for it instead of ending it fails
// on this bound, well before.
const bound = { timeout: 20000 };

let runs = 0;
// Sets the stand-in's plan for the next start, with files of its own for what it records.
function plan(steps) {
  const dir = path.join(scratch, `run-${++runs}`);
  fs.mkdirSync(dir);
  const files = { pidFile: path.join(dir, 'pid'), progressFile: path.join(dir, 'progress'),
                  fdFile: path.join(dir, 'fds') };
  process.env.TOLVAR_STAND_IN = JSON.stringify({ ...files, ...steps });
  return files;
}

function readIfThere(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch (err) { return null; }
}

function pidOf(files) {
  const pid = Number(readIfThere(files.pidFile));
  if (pid) started.push(pid);
  return pid;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code !== 'ESRCH';
  }
}

async function until(what, condition) {
  for (let i = 0; i < 1000; i++) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`waited 10 s for ${what}`);
}

// Copies the package's code (every module and declaration "files" names, and package.json) to
// dir, as an install puts it there.
function copyPackage(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of ['package.json', ...manifest.files.filter((f) => /\.(m?js|d\.m?ts)$/.test(f))])
    fs.copyFileSync(path.join(packageDir, name), path.join(dir, name));
}

// Runs fn with child_process.spawn recording the children it starts.
async function recordingSpawns(fn) {
  const children = [];
  const spawn = childProcess.spawn;
  childProcess.spawn = (...args) => {
    const child = spawn(...args);
    children.push(child);
    return child;
  };
  try {
    return await fn(children);
  } finally {
    childProcess.spawn = spawn;
  }
}

function collect(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('error', reject);
    stream.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

const everyByte = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const thousand = Buffer.alloc(1000, 0x41);
// Several writes, so that the bytes arrive in more than one chunk, then the closing CR LF.
const everyByteWrites = [everyByte.subarray(0, 13), everyByte.subarray(13, 200),
                         everyByte.subarray(200), Buffer.from('\r\n')]
  .map((b) => b.toString('hex'));

const fileCases = [
  { name: 'every byte value passes through unchanged, CR LF included',
    steps: { write: everyByteWrites },
    want: Buffer.concat([everyByte, Buffer.from('\r\n')]) },
  { name: 'no output (a cancel) gives null', steps: {}, want: null },
  { name: 'an export of exactly maxBytes is taken',
    steps: { write: [thousand.toString('hex')] }, options: { maxBytes: 1000 }, want: thousand },
  { name: 'one byte more than maxBytes ends the tool and rejects',
    steps: { write: [thousand.toString('hex')], hold: 600000 }, options: { maxBytes: 999 },
    code: 'ERR_TOLVAR_MAX_BYTES', message: /exportStream/ },
  { name: 'an export far larger than maxBytes ends the tool while it still writes',
    steps: { repeat: 4096, chunk: 4096 }, options: { maxBytes: 100000 },
    code: 'ERR_TOLVAR_MAX_BYTES', message: /exportStream/ },
  { name: 'a tool that cannot start rejects with spawn\'s own error',
    steps: {}, options: { toolPath: notExecutable },
    code: 'EACCES' },
  { name: 'an aborted signal rejects with an AbortError and starts nothing',
    steps: {}, options: { signal: AbortSignal.abort() }, code: 'ABORT_ERR', notStarted: true },
  { name: 'a maxBytes that is no count of bytes is refused', steps: {},
    options: { maxBytes: -1 }, code: 'ERR_OUT_OF_RANGE', notStarted: true },
  { name: 'a toolPath that is no path is refused', steps: {},
    options: { toolPath: 5 }, code: 'ERR_INVALID_ARG_TYPE', notStarted: true },
  { name: 'a maxBytes of the wrong type is refused as one, not as out of range', steps: {},
    options: { maxBytes: '10' }, code: 'ERR_INVALID_ARG_TYPE', notStarted: true },
  { name: 'a maxBytes larger than the largest Buffer is refused', steps: {},
    options: { maxBytes: require('buffer').constants.MAX_LENGTH + 1 }, code: 'ERR_OUT_OF_RANGE',
    notStarted: true },
  { name: 'an AbortController where its signal belongs is refused', steps: {},
    options: { signal: new AbortController() }, code: 'ERR_INVALID_ARG_TYPE', notStarted: true },
];

for (const c of fileCases) {
  test(`exportFile: ${c.name}`, bound, async () => {
    const files = plan(c.steps);
    const result = tolvar.exportFile({ toolPath: standIn, ...c.options });
    if (c.code) {
      const err = await result.then(() => assert.fail('it resolved'), (e) => e);
      assert.strictEqual(err.code, c.code, err.stack);
      if (c.message) assert.match(err.message, c.message);
    } else {
      assert.deepStrictEqual(await result, c.want);
    }
    const pid = pidOf(files);
    if (c.notStarted) assert.strictEqual(pid, 0, 'the tool was started');
    // When it settles, the tool has ended: no export leaves a process behind.
    if (pid) assert.ok(!alive(pid), `the tool (${pid}) still runs`);
  });
}

// The tool's one finished run is exit code 0: a tool that fails or is ended from outside
// after writing part of an export hands over no export, whatever arrived.
const exitCases = [
  { name: 'exits with code 1', steps: { write: ['616263'], exit: 1 },
    exitCode: 1, signal: null },
  { name: 'is killed by a signal', steps: { write: ['616263'], kill: 'SIGKILL' },
    exitCode: null, signal: 'SIGKILL' },
  { name: 'is ended from outside while it holds', steps: { write: ['616263'], hold: 600000 },
    endWith: 'SIGTERM', exitCode: null, signal: 'SIGTERM' },
];
const exitRuns = [
  { name: 'exportFile', run: () => tolvar.exportFile({ toolPath: standIn }) },
  { name: 'exportStream', run: () => collect(tolvar.exportStream({ toolPath: standIn })) },
];
for (const r of exitRuns) {
  for (const c of exitCases) {
    test(`${r.name}: a tool that ${c.name} fails with ERR_TOLVAR_EXIT`, bound, async () => {
      const files = plan(c.steps);
      const result = r.run().then((got) => assert.fail(`it gave ${got && got.length} bytes`),
                                  (e) => e);
      if (c.endWith) {
        await until('the stand-in to write', () => readIfThere(files.progressFile) === '3');
        process.kill(pidOf(files), c.endWith);
      }
      const err = await result;
      assert.strictEqual(err.code, 'ERR_TOLVAR_EXIT', err.stack);
      assert.strictEqual(err.exitCode, c.exitCode);
      assert.strictEqual(err.signal, c.signal);
      assert.ok(!alive(pidOf(files)), 'the tool still runs');
    });
  }
}

test('exportStream: every byte value passes through unchanged; no output ends it empty',
     bound, async () => {
       plan({ write: everyByteWrites });
       assert.deepStrictEqual(await collect(tolvar.exportStream({ toolPath: standIn })),
                              Buffer.concat([everyByte, Buffer.from('\r\n')]));
       plan({});
       assert.strictEqual((await collect(tolvar.exportStream({ toolPath: standIn }))).length, 0);
     });

const streamErrorCases = [
  { name: 'a tool that cannot start errors with spawn\'s own error',
    options: { toolPath: notExecutable }, code: 'EACCES' },
  { name: 'an aborted signal errors with an AbortError and starts nothing',
    options: { signal: AbortSignal.abort() }, code: 'ABORT_ERR' },
  { name: 'one byte more than maxBytes ends the tool and errors',
    options: { maxBytes: 1 }, code: 'ERR_TOLVAR_MAX_BYTES', started: true },
];
for (const c of streamErrorCases) {
  test(`exportStream: ${c.name}`, bound, async () => {
    const files = plan({ write: ['0d0a'] });
    const err = await collect(tolvar.exportStream({ toolPath: standIn, ...c.options }))
      .then(() => assert.fail('it ended'), (e) => e);
    assert.strictEqual(err.code, c.code);
    const pid = pidOf(files);
    if (c.started) assert.ok(pid && !alive(pid), 'the tool did not start, or still runs');
    else assert.strictEqual(pid, 0, 'the tool was started');
  });
}

test('exportStream: an export of exactly maxBytes is taken', bound, async () => {
  plan({ write: [thousand.toString('hex')] });
  assert.deepStrictEqual(await collect(tolvar.exportStream({ toolPath: standIn, maxBytes: 1000 })),
                         thousand);
});

// A tool path that names no file is found before anything starts, where spawn's own ENOENT
// would say nothing of why; one that is no path at all is refused as Node refuses it.
const pathCases = [
  { name: 'a missing file', tool: () => path.join(scratch, 'no-such-tool.exe'),
    code: 'ERR_TOLVAR_NOT_FOUND',
    message: /options\.toolPath names no file: ".*no-such-tool\.exe"/ },
  { name: 'a folder', tool: () => scratch, code: 'ERR_TOLVAR_NOT_FOUND' },
  { name: 'a path under a file', tool: () => path.join(standIn, 'tolvar.exe'),
    code: 'ERR_TOLVAR_NOT_FOUND' },
  { name: 'a path with line breaks and a bidirectional mark, shown escaped',
    tool: () => path.join(scratch, 'no\nsuch\u202etool.exe'), code: 'ERR_TOLVAR_NOT_FOUND',
    message: /"[^"\n\u202e]*no\\u000asuch\\u202etool\.exe"$/ },
  { name: 'an empty string', tool: () => '', code: 'ERR_INVALID_ARG_VALUE', type: TypeError,
    message: /empty/ },
  { name: 'a NUL byte', tool: () => `${standIn}\0.exe`, code: 'ERR_INVALID_ARG_VALUE',
    type: TypeError, message: /NUL/ },
];
const pathRuns = [
  { name: 'exportFile rejects', run: (options) => tolvar.exportFile(options) },
  { name: 'exportStream throws at once',
    run: async (options) => { tolvar.exportStream(options).resume(); } },
];
for (const r of pathRuns) {
  for (const c of pathCases) {
    test(`${r.name} with ${c.code} for a toolPath of ${c.name}, starting nothing`, bound,
         async () => {
           const tool = c.tool();
           await recordingSpawns(async (children) => {
             const err = await r.run({ toolPath: tool }).then(() => assert.fail('it went on'),
                                                               (e) => e);
             assert.strictEqual(err.code, c.code, err.stack);
             assert.ok(err instanceof (c.type || Error));
             if (c.message) assert.match(err.message, c.message);
             if (c.code === 'ERR_TOLVAR_NOT_FOUND') assert.strictEqual(err.path, tool);
             await new Promise((resolve) => setTimeout(resolve, 100));
             assert.strictEqual(children.length, 0, 'the tool was started');
           });
         });
  }
}

test('a package without its exe (a bundle that took it in) names the exe\'s path and what to do',
     bound, async () => {
       const copy = path.join(scratch, 'bundled', 'node_modules', 'tolvar');
       copyPackage(copy);
       const bundled = require(copy);
       const exe = path.join(copy, 'tolvar.exe');
       assert.strictEqual(bundled.toolPath, exe);
       const err = await bundled.exportFile().then(() => assert.fail('it resolved'), (e) => e);
       assert.strictEqual(err.code, 'ERR_TOLVAR_NOT_FOUND');
       assert.strictEqual(err.path, exe);
       assert.ok(err.message.includes(JSON.stringify(exe)), err.message);
       for (const says of [/external/, /beside the bundle/, /app\.asar/, /options\.toolPath/])
         assert.match(err.message, says);
       assert.throws(() => bundled.exportStream(), { code: 'ERR_TOLVAR_NOT_FOUND', path: exe });
     });

// The most each function takes is taken, and one more is refused.
test('maxBytes may be the most the README allows: MAX_LENGTH for exportFile, ' +
     'Number.MAX_SAFE_INTEGER for exportStream', bound, async () => {
  plan({ write: ['0d0a'] });
  assert.deepStrictEqual(await tolvar.exportFile({ toolPath: standIn, maxBytes: MAX_LENGTH }),
                         Buffer.from('\r\n'));
  plan({ write: ['0d0a'] });
  assert.deepStrictEqual(
    await collect(tolvar.exportStream({ toolPath: standIn, maxBytes: Number.MAX_SAFE_INTEGER })),
    Buffer.from('\r\n'));
  assert.throws(() => tolvar.exportStream({ toolPath: standIn, maxBytes: 2 ** 53 }),
                { code: 'ERR_OUT_OF_RANGE' });
  // Past 4 GiB, the largest Buffer on Node.js 18 and 20, which a stream is not bound by.
  const stream = tolvar.exportStream({ toolPath: standIn, maxBytes: 2 ** 32 + 1 });
  stream.destroy();
  await once(stream, 'close');
});

// The default limit is a number, not the largest Buffer of the Node.js that runs it (4 GiB on
// 18 and 20, 2 ** 53 - 1 on 22): an export past it ends the tool and rejects.
test('exportFile takes at most 1 GiB by default', { timeout: 60000 }, async () => {
  const files = plan({ zeros: 2 ** 30 + 1 });
  const err = await tolvar.exportFile({ toolPath: standIn })
    .then((bytes) => assert.fail(`it resolved to ${bytes && bytes.length} bytes`), (e) => e);
  assert.strictEqual(err.code, 'ERR_TOLVAR_MAX_BYTES');
  assert.match(err.message, /\(1073741824 bytes\)/);
  assert.ok(!alive(pidOf(files)), 'the tool still runs');
});

test('exportStream takes an export past 4 GiB with no maxBytes', { timeout: 120000 },
     async () => {
       const size = 2 ** 32 + 2 ** 20;
       plan({ zeros: size });
       const stream = tolvar.exportStream({ toolPath: standIn });
       let received = 0;
       stream.on('data', (chunk) => { received += chunk.length; });
       await once(stream, 'end');
       assert.strictEqual(received, size);
     });

// Once the tool has ended, what it wrote is the export: a later abort, while a paused consumer
// has not yet read the rest, must not turn it into an AbortError.
test('exportStream: an abort after the tool has ended, with the export unread, changes nothing',
     bound, async () => {
       await recordingSpawns(async (children) => {
         plan({ write: [thousand.toString('hex')] });
         const controller = new AbortController();
         const stream = tolvar.exportStream({ toolPath: standIn, signal: controller.signal });
         await until('the tool to start', () => children.length === 1);
         // The package's own 'close' listener was added first, and has run when this one does.
         await once(children[0], 'close');
         assert.strictEqual(stream.readableLength, thousand.length);
         controller.abort();
         assert.deepStrictEqual(await collect(stream), thousand);
       });
     });

// As Node's own functions: options of the wrong type throw at once, before a stream exists
// that a caller could have put no 'error' listener on, and nothing starts.
const badOptions = [
  { name: 'options that are no object', options: null, code: 'ERR_INVALID_ARG_TYPE' },
  { name: 'a toolPath that is no path', options: { toolPath: 5 }, code: 'ERR_INVALID_ARG_TYPE' },
  { name: 'an AbortController where its signal belongs',
    options: { signal: new AbortController() }, code: 'ERR_INVALID_ARG_TYPE' },
  { name: 'a maxBytes of the wrong type', options: { maxBytes: '10' },
    code: 'ERR_INVALID_ARG_TYPE' },
  { name: 'a negative maxBytes', options: { maxBytes: -1 }, code: 'ERR_OUT_OF_RANGE' },
  { name: 'a maxBytes that is no integer', options: { maxBytes: 1.5 }, code: 'ERR_OUT_OF_RANGE' },
];
for (const c of badOptions) {
  test(`exportStream: ${c.name} throws ${c.code} at once`, bound, async () => {
    const files = plan({ write: ['0d0a'] });
    const options = c.options && { toolPath: standIn, ...c.options };
    assert.throws(() => tolvar.exportStream(options), (err) => {
      assert.strictEqual(err.code, c.code);
      assert.ok(err instanceof (c.code === 'ERR_OUT_OF_RANGE' ? RangeError : TypeError));
      return true;
    });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.strictEqual(pidOf(files), 0, 'the tool was started');
  });
}

test('the tool is started with a pipe for standard output only, no shell, no hidden window',
     bound, async () => {
       const calls = [];
       const spawn = childProcess.spawn;
       childProcess.spawn = (...args) => {
         calls.push(args);
         return spawn(...args);
       };
       try {
         const files = plan({ write: ['0d0a'] });
         assert.deepStrictEqual(await tolvar.exportFile({ toolPath: standIn }),
                                Buffer.from('\r\n'));
         assert.strictEqual(calls.length, 1);
         const [file, args, options] = calls[0];
         assert.strictEqual(file, standIn);
         assert.deepStrictEqual(args, []);
         assert.deepStrictEqual(options, { stdio: ['ignore', 'pipe', 'ignore'] });
         assert.deepStrictEqual(JSON.parse(readIfThere(files.fdFile)), ['/dev/null', '/dev/null']);
       } finally {
         childProcess.spawn = spawn;
       }
     });

const abortCases = [
  { name: 'exportFile', run: (signal) => tolvar.exportFile({ toolPath: standIn, signal }) },
  { name: 'exportStream',
    run: (signal) => collect(tolvar.exportStream({ toolPath: standIn, signal })) },
];
for (const c of abortCases) {
  test(`${c.name}: an abort during the export ends the tool and rejects with an AbortError`,
       bound, async () => {
         const files = plan({ write: ['616263'], hold: 600000 });
         const controller = new AbortController();
         const result = c.run(controller.signal).then(() => assert.fail('it resolved'), (e) => e);
         await until('the stand-in to write', () => readIfThere(files.progressFile) === '3');
         const pid = pidOf(files);
         assert.ok(alive(pid));
         const reason = new Error('the user closed the window');
         controller.abort(reason);
         const err = await result;
         assert.strictEqual(err.name, 'AbortError');
         assert.strictEqual(err.code, 'ABORT_ERR');
         assert.strictEqual(err.cause, reason);
         assert.ok(!alive(pid), 'the tool still runs');
       });
}

test('a paused stream holds the tool\'s writes, then receives everything', bound, async () => {
  const chunk = 16384, repeat = 512; // 8 MiB
  const files = plan({ repeat, chunk });
  const stream = tolvar.exportStream({ toolPath: standIn });
  const chunks = [];
  let received = 0;
  const ended = new Promise((resolve, reject) => {
    stream.on('end', resolve);
    stream.on('error', reject);
  });
  stream.on('data', (data) => {
    chunks.push(data);
    received += data.length;
  });
  stream.pause();
  await until('the stand-in to start writing', () => Number(readIfThere(files.progressFile)) > 0);
  // Wait for its writes to stop: they must, blocked on the full pipe.
  let last = -1;
  for (let stable = 0; stable < 20;) {
    await new Promise((resolve) => setTimeout(resolve, 25));
    const now = Number(readIfThere(files.progressFile));
    stable = now === last ? stable + 1 : 0;
    last = now;
  }
  const pid = pidOf(files);
  // What went out while paused: the socket pair's buffers and the two streams' buffers, a few
  // hundred KiB on Linux, against the 8 MiB asked for.
  console.log(`paused: the stand-in wrote ${last} of ${chunk * repeat} bytes, ` +
              `${stream.readableLength} wait in the stream, ${received} reached the consumer`);
  assert.ok(alive(pid), 'the stand-in ended while paused');
  assert.ok(last < 2 * 1024 * 1024, `the stand-in wrote ${last} bytes while paused`);
  assert.ok(stream.readableLength <= 1024 * 1024,
            `${stream.readableLength} bytes piled up in the paused stream`);
  stream.resume();
  await ended;
  assert.ok(!alive(pid), '\'end\' came before the tool exited');
  const want = Buffer.alloc(chunk * repeat);
  for (let i = 0; i < want.length; i++) want[i] = i % 251;
  assert.ok(Buffer.concat(chunks).equals(want), 'the bytes differ');
});

test('\'end\' comes after the tool has exited, not when its output ends', bound, async () => {
  const files = plan({ write: ['0d0a'], closeOutput: 500 });
  const stream = tolvar.exportStream({ toolPath: standIn });
  const data = await collect(stream);
  assert.deepStrictEqual(data, Buffer.from('\r\n'));
  assert.ok(!alive(pidOf(files)), 'the tool still runs');
});

// The package put where Electron's builder puts it, with an exe at the path inside the archive
// that says so: the default tool must be the unpacked one beside the archive.
const asarCases = [
  { name: 'inside app.asar: the exe under app.asar.unpacked', dir: 'resources/app.asar',
    toolDir: 'resources/app.asar.unpacked' },
  { name: 'already under app.asar.unpacked: unchanged', dir: 'resources/app.asar.unpacked',
    toolDir: 'resources/app.asar.unpacked' },
  { name: 'outside any archive: the exe beside the package', dir: 'resources/app',
    toolDir: 'resources/app' },
  { name: 'a folder named like an archive but longer: unchanged', dir: 'my.app.asar.d',
    toolDir: 'my.app.asar.d' },
];
for (const c of asarCases) {
  test(`the default tool path: ${c.name}`, bound, async () => {
    const root = path.join(scratch, `asar-${++runs}`);
    const packaged = path.join(root, c.dir, 'node_modules', 'tolvar');
    const unpacked = path.join(root, c.toolDir, 'node_modules', 'tolvar');
    copyPackage(packaged);
    fs.mkdirSync(unpacked, { recursive: true });
    const exe = (dir, says) => {
      fs.writeFileSync(path.join(dir, 'tolvar.exe'),
                       `#!/bin/sh\nprintf '${says}'\n`, { mode: 0o755 });
    };
    if (packaged !== unpacked) exe(packaged, 'the exe inside the archive');
    exe(unpacked, 'the unpacked exe');
    const copy = require(packaged);
    const bytes = await copy.exportFile();
    assert.strictEqual(bytes && bytes.toString(), 'the unpacked exe');
    assert.strictEqual(copy.toolPath, path.join(unpacked, 'tolvar.exe'));
  });
}

test('on a system other than Windows it rejects, and starts nothing', bound, async () => {
  Object.defineProperty(process, 'platform', { value: realPlatform });
  try {
    const files = plan({ write: ['0d0a'] });
    const err = await tolvar.exportFile({ toolPath: standIn })
      .then(() => assert.fail('it resolved'), (e) => e);
    assert.strictEqual(err.code, 'ERR_TOLVAR_NOT_WINDOWS');
    const streamErr = await collect(tolvar.exportStream({ toolPath: standIn }))
      .then(() => assert.fail('it ended'), (e) => e);
    assert.strictEqual(streamErr.code, 'ERR_TOLVAR_NOT_WINDOWS');
    assert.strictEqual(pidOf(files), 0, 'the tool was started');
  } finally {
    Object.defineProperty(process, 'platform', { value: 'win32' });
  }
});

test('require, import and a default import give the same functions, through the package\'s ' +
     'exports, and the exe resolves by its subpath', bound, () => {
  // A project with the package in its node_modules, as npm installs it, asking for it by name.
  const project = path.join(scratch, 'project');
  const installed = path.join(project, 'node_modules', 'tolvar');
  copyPackage(installed);
  fs.writeFileSync(path.join(installed, 'tolvar.exe'), 'MZ');
  fs.writeFileSync(path.join(project, 'check.mjs'), `
import tolvar from 'tolvar';
import * as esm from 'tolvar';
import { exportFile, exportStream, toolPath } from 'tolvar';
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const cjs = require('tolvar');
console.log(JSON.stringify({
  esm: Object.keys(esm).sort(), cjs: Object.keys(cjs).sort(),
  same: esm.exportFile === cjs.exportFile && esm.exportStream === cjs.exportStream &&
    tolvar === cjs && exportFile === cjs.exportFile && exportStream === cjs.exportStream,
  types: [typeof esm.exportFile, typeof esm.exportStream],
  toolPath, resolved: require.resolve('tolvar'), exe: require.resolve('tolvar/tolvar.exe'),
  esmExe: import.meta.resolve ? import.meta.resolve('tolvar/tolvar.exe') : null,
}));
`);
  const out = childProcess.execFileSync(process.execPath, [path.join(project, 'check.mjs')],
                                        { cwd: project, encoding: 'utf8' });
  const seen = JSON.parse(out);
  assert.deepStrictEqual(seen.esm, ['default', 'exportFile', 'exportStream', 'toolPath']);
  assert.deepStrictEqual(seen.cjs, ['exportFile', 'exportStream', 'toolPath']);
  assert.ok(seen.same, 'import gave other functions than require');
  assert.deepStrictEqual(seen.types, ['function', 'function']);
  const exe = path.join(installed, 'tolvar.exe');
  assert.strictEqual(seen.resolved, path.join(installed, 'index.js'));
  assert.strictEqual(seen.exe, exe);
  assert.strictEqual(seen.toolPath, exe);
  if (seen.esmExe !== null) assert.strictEqual(seen.esmExe, pathToFileURL(exe).href);
});

test('the ES module entry, loaded in this process, re-exports the CommonJS functions',
     bound, async () => {
       const esm = await import(pathToFileURL(path.join(packageDir, 'index.mjs')).href);
       assert.strictEqual(esm.exportFile, tolvar.exportFile);
       assert.strictEqual(esm.exportStream, tolvar.exportStream);
       assert.strictEqual(esm.default, tolvar);
     });

// Each example with a tool that exports, one that cancels and one that fails: the picked file
// without the closing CR LF, or no file at all.
const exampleTools = [
  { name: 'an export', says: "printf 'a\\r\\nb\\r\\n\\r\\n'", file: 'a\r\nb\r\n' },
  { name: 'a cancel', says: 'true', file: null },
  { name: 'a tool that fails mid-export', says: "printf 'a\\r\\n'; exit 1", file: null,
    fails: true },
];
test('the examples of the package\'s README run, write the picked file, and leave no file ' +
     'on a cancel or an error', bound, () => {
  // Each example as a module of a project that installed the package; node is told it runs on
  // Windows by a module loaded first.
  const project = path.join(scratch, 'examples');
  const installed = path.join(project, 'node_modules', 'tolvar');
  copyPackage(installed);
  fs.writeFileSync(path.join(project, 'windows.cjs'),
                   "Object.defineProperty(process, 'platform', { value: 'win32' });\n");
  const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');
  const examples = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  assert.strictEqual(examples.length, 3);
  const run = path.join(scratch, 'example-runs');
  fs.mkdirSync(run);
  for (const [i, code] of examples.entries()) {
    const file = path.join(project, `example-${i}.mjs`);
    fs.writeFileSync(file, code);
    for (const tool of exampleTools) {
      fs.writeFileSync(path.join(installed, 'tolvar.exe'), `#!/bin/sh\n${tool.says}\n`,
                       { mode: 0o755 });
      const result = childProcess.spawnSync(process.execPath,
                                            ['--require', '../examples/windows.cjs', file],
                                            { cwd: run, encoding: 'utf8' });
      const what = `example ${i + 1}, ${tool.name}`;
      assert.strictEqual(result.status === 0, !tool.fails, `${what}: ${result.stderr}`);
      assert.deepStrictEqual(fs.readdirSync(run), tool.file === null ? [] : ['export.bin'], what);
      if (tool.file !== null) {
        assert.strictEqual(fs.readFileSync(path.join(run, 'export.bin'), 'latin1'), tool.file,
                           what);
        fs.rmSync(path.join(run, 'export.bin'));
      }
    }
  }
});
