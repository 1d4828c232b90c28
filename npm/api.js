// The package's API, written once for both entries: index.js (CommonJS) and index.mjs (ES
// module) hand it Node's modules and the exe's default path. Nothing here loads a module or asks
// where it is, so a bundler in either output format takes it as it is.
'use strict';

// exportFile's default limit, the same on every Node.js: 1 GiB, which at the end of an export
// takes about 2 GiB (the chunks and the Buffer they are joined into), where the largest Buffer
// (buffer.constants.MAX_LENGTH) is 4 GiB on Node.js 18 and 20 and 2 ** 53 - 1 on 22.
const DEFAULT_FILE_BYTES = 2 ** 30;

// The members both entries export: one object, so that require('tolvar') and import give the
// same functions.
const tolvar = { exportFile, exportStream, toolPath: undefined };
let platform = null;

// Each entry calls it as it loads. Two entries of one copy of the package hand over the same
// modules and a path in the same folder; the first sets them.
function setUp(given) {
  if (platform) return tolvar;
  platform = given;
  // An exe cannot run from inside an Electron archive: Electron unpacks it (asarUnpack) to the
  // same path under app.asar.unpacked, beside the archive.
  tolvar.toolPath = given.exe.replace(/([\\/])app\.asar(?=[\\/])/, '$1app.asar.unpacked');
  return tolvar;
}

function codedError(message, code, Type = Error) {
  const err = new Type(message);
  err.code = code;
  return err;
}

// As Node's own APIs reject on an abort: name AbortError, code ABORT_ERR, the signal's reason
// as the cause.
function abortError(signal) {
  const err = new Error('The operation was aborted', { cause: signal.reason });
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  return err;
}

// The tool's only finished run is exit code 0: any other code, or a signal, is a run that was
// ended from outside or failed, whatever it wrote before.
function exitError(exitCode, signal) {
  const how = signal ? `was ended by ${signal}` : `exited with code ${exitCode}`;
  const err = codedError(`tolvar: tolvar.exe ${how}; what it wrote is no export`,
                         'ERR_TOLVAR_EXIT');
  err.exitCode = exitCode;
  err.signal = signal;
  return err;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'object')
    return `an instance of ${(value.constructor && value.constructor.name) || 'Object'}`;
  return `type ${typeof value}`;
}

// A path as a message shows it: quoted, with control characters and line breaks escaped.
// Bidirectional marks too, which could make it read as another path.
const UNSHOWN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;
function shown(text) {
  return `"${text.replace(UNSHOWN, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)}"`;
}

function invalidType(name, what, value) {
  return codedError(`tolvar: ${name} must be ${what}; received ${describe(value)}`,
                    'ERR_INVALID_ARG_TYPE', TypeError);
}

// The options as Node's own functions check theirs: a wrong type is ERR_INVALID_ARG_TYPE, a
// string that is no path ERR_INVALID_ARG_VALUE, a number out of range ERR_OUT_OF_RANGE, and
// each is found before anything starts. Returns the largest export taken.
function checkOptions(options, mostBytes, defaultBytes) {
  if (options === null || typeof options !== 'object')
    throw invalidType('options', 'an object', options);
  const { toolPath: tool, signal, maxBytes } = options;
  if (tool !== undefined && typeof tool !== 'string')
    throw invalidType('options.toolPath', 'a string', tool);
  if (tool === '' || (tool && tool.includes('\u0000'))) {
    throw codedError(`tolvar: options.toolPath must be the path of a file; received ${
      tool === '' ? 'an empty string' : 'a string with a NUL byte'}`,
                     'ERR_INVALID_ARG_VALUE', TypeError);
  }
  // An AbortController is not its signal: started with one, the tool could never be aborted.
  if (signal !== undefined &&
      (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
       typeof signal.addEventListener !== 'function'))
    throw invalidType('options.signal', 'an AbortSignal', signal);
  if (maxBytes === undefined) return defaultBytes;
  if (typeof maxBytes !== 'number') throw invalidType('options.maxBytes', 'a number', maxBytes);
  if (!Number.isInteger(maxBytes) || maxBytes < 0 || maxBytes > mostBytes) {
    throw codedError(`tolvar: options.maxBytes must be an integer from 0 to ${mostBytes}; ` +
                     `received ${maxBytes}`, 'ERR_OUT_OF_RANGE', RangeError);
  }
  return maxBytes;
}

// The tool to start, found before anything starts: spawn's own ENOENT for a path that names
// no file says nothing of why, and a bundle that took this code in looks beside itself.
function findTool(options) {
  const tool = options.toolPath !== undefined ? options.toolPath : tolvar.toolPath;
  let stat = null;
  try {
    stat = platform.fs.statSync(tool);
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') return tool; // spawn says what it is
  }
  if (stat && !stat.isDirectory()) return tool;
  const err = codedError(options.toolPath !== undefined
    ? `tolvar: options.toolPath names no file: ${shown(tool)}`
    : `tolvar: tolvar.exe is not at ${shown(tool)}, beside the package's code. A bundle that ` +
      'takes the package in looks beside itself: keep the package "tolvar" external to the ' +
      'bundle, or copy tolvar.exe beside the bundle (and unpack it from app.asar), or pass ' +
      'options.toolPath', 'ERR_TOLVAR_NOT_FOUND');
  err.path = tool;
  throw err;
}

// The stream both functions read; `tooLarge` makes the error for an export over maxBytes.
function start(options, maxBytes, tooLarge) {
  // Off Windows nothing is started, so nothing is looked for: that refusal comes below.
  const tool = process.platform === 'win32' ? findTool(options) : null;
  let child = null;
  let closed = false;
  let onAbort = null;
  let received = 0;
  const { signal } = options;

  const stream = new platform.stream.Readable({
    read() {
      if (child && child.stdout) child.stdout.resume();
    },
    // Whatever ends the stream early ends the tool first, and the stream closes once it has
    // exited, so that no dialog outlives a stream that is gone.
    destroy(err, callback) {
      if (onAbort) signal.removeEventListener('abort', onAbort);
      if (!child || closed || child.pid === undefined) {
        callback(err);
        return;
      }
      child.once('close', () => callback(err));
      child.kill();
      child.stdout.destroy();
    },
  });

  process.nextTick(() => {
    if (stream.destroyed) return;
    try {
      if (process.platform !== 'win32')
        throw codedError(`tolvar: tolvar.exe runs on Windows only, not on ${process.platform}`,
                         'ERR_TOLVAR_NOT_WINDOWS');
      if (signal && signal.aborted) throw abortError(signal);
      // A pipe for standard output, which spawn passes with STARTF_USESTDHANDLES. Nothing for
      // standard input and error: under Wine a pipe there is held open by Wine's desktop
      // process after the tool has ended. No shell, and no windowsHide, which can hide the
      // dialog itself.
      child = platform.childProcess.spawn(tool, [], { stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (err) {
      stream.destroy(err);
      return;
    }
    child.on('error', (err) => stream.destroy(err));
    if (!child.stdout) return; // it could not start: 'error' follows
    // No setEncoding: the export is bytes. A full stream pauses the pipe, and Node then stops
    // reading it, so the tool's writes wait.
    child.stdout.on('data', (chunk) => {
      if (stream.destroyed) return;
      received += chunk.length;
      if (received > maxBytes) {
        stream.destroy(tooLarge(maxBytes));
        return;
      }
      if (!stream.push(chunk)) child.stdout.pause();
    });
    // 'close' comes once the tool has exited and its output has ended.
    child.on('close', (exitCode, exitSignal) => {
      closed = true;
      if (onAbort) signal.removeEventListener('abort', onAbort);
      if (stream.destroyed) return;
      if (exitCode === 0) stream.push(null);
      else stream.destroy(exitError(exitCode, exitSignal));
    });
    if (signal) {
      onAbort = () => stream.destroy(abortError(signal));
      signal.addEventListener('abort', onAbort, { once: true });
    }
  });
  return stream;
}

function exportStream(options = {}) {
  const maxBytes = checkOptions(options, Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER);
  return start(options, maxBytes, (limit) => codedError(
    `tolvar: the export is larger than maxBytes (${limit} bytes)`, 'ERR_TOLVAR_MAX_BYTES'));
}

function exportFile(options = {}) {
  return new Promise((resolve, reject) => {
    const { MAX_LENGTH } = platform.buffer.constants;
    const maxBytes = checkOptions(options, MAX_LENGTH, Math.min(DEFAULT_FILE_BYTES, MAX_LENGTH));
    const chunks = [];
    let total = 0;
    const stream = start(options, maxBytes, (limit) => codedError(
      `tolvar: the export is larger than maxBytes (${limit} bytes); ` +
      'exportStream() hands over an export of any size as it arrives', 'ERR_TOLVAR_MAX_BYTES'));
    stream.on('data', (chunk) => {
      chunks.push(chunk);
      total += chunk.length;
    });
    stream.on('error', (err) => {
      chunks.length = 0;
      reject(err);
    });
    stream.on('end',
              () => resolve(total === 0 ? null : platform.buffer.Buffer.concat(chunks, total)));
  });
}

module.exports = setUp;
