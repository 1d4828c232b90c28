// Starts tolvar.exe, the file export dialog, and hands back what it writes: the whole export as
// a Buffer (exportFile) or the bytes as they arrive (exportStream).
'use strict';
const childProcess = require('child_process');
const path = require('path');
const { Readable } = require('stream');
const { constants: { MAX_LENGTH } } = require('buffer');

// An exe cannot run from inside an Electron archive: Electron unpacks it (asarUnpack) to the
// same path under app.asar.unpacked, beside the archive.
function defaultToolPath() {
  return path.join(__dirname, 'tolvar.exe')
    .replace(/([\\/])app\.asar(?=[\\/])/, '$1app.asar.unpacked');
}

function codedError(message, code) {
  const err = new Error(message);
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

function checkOptions(options) {
  const invalid = (what) => {
    const err = new TypeError(`tolvar: ${what}`);
    err.code = 'ERR_INVALID_ARG_TYPE';
    return err;
  };
  if (options === null || typeof options !== 'object')
    throw invalid('options must be an object');
  const { toolPath, signal } = options;
  if (toolPath !== undefined && typeof toolPath !== 'string')
    throw invalid('options.toolPath must be a string');
  if (signal !== undefined &&
      (signal === null || typeof signal.aborted !== 'boolean' ||
       typeof signal.addEventListener !== 'function'))
    throw invalid('options.signal must be an AbortSignal');
}

function exportStream(options = {}) {
  let child = null;
  let closed = false;
  let onAbort = null;
  const signal = options && options.signal;

  const stream = new Readable({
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
      checkOptions(options);
      if (process.platform !== 'win32')
        throw codedError(`tolvar: tolvar.exe runs on Windows only, not on ${process.platform}`,
                         'ERR_TOLVAR_NOT_WINDOWS');
      if (signal && signal.aborted) throw abortError(signal);
      // A pipe for standard output, which spawn passes with STARTF_USESTDHANDLES. Nothing for
      // standard input and error: under Wine a pipe there is held open by Wine's desktop
      // process after the tool has ended. No shell, and no windowsHide, which can hide the
      // dialog itself.
      const tool = options.toolPath !== undefined ? options.toolPath : defaultToolPath();
      child = childProcess.spawn(tool, [], { stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (err) {
      stream.destroy(err);
      return;
    }
    child.on('error', (err) => stream.destroy(err));
    if (!child.stdout) return; // it could not start: 'error' follows
    // No setEncoding: the export is bytes. A full stream pauses the pipe, and Node then stops
    // reading it, so the tool's writes wait.
    child.stdout.on('data', (chunk) => {
      if (!stream.push(chunk)) child.stdout.pause();
    });
    // 'close' comes once the tool has exited and its output has ended.
    child.on('close', () => {
      closed = true;
      if (onAbort) signal.removeEventListener('abort', onAbort);
      if (!stream.destroyed) stream.push(null);
    });
    if (signal) {
      onAbort = () => stream.destroy(abortError(signal));
      signal.addEventListener('abort', onAbort, { once: true });
    }
  });
  return stream;
}

function exportFile(options = {}) {
  return new Promise((resolve, reject) => {
    const maxBytes = options && options.maxBytes !== undefined ? options.maxBytes : MAX_LENGTH;
    if (!Number.isSafeInteger(maxBytes) || maxBytes < 0 || maxBytes > MAX_LENGTH) {
      const err = new RangeError(
        `tolvar: options.maxBytes must be an integer from 0 to ${MAX_LENGTH}`);
      err.code = 'ERR_OUT_OF_RANGE';
      reject(err);
      return;
    }
    const chunks = [];
    let total = 0;
    const stream = exportStream(options);
    stream.on('data', (chunk) => {
      total += chunk.length;
      if (total <= maxBytes) {
        chunks.push(chunk);
        return;
      }
      chunks.length = 0;
      stream.destroy(codedError(
        `tolvar: the export is larger than maxBytes (${maxBytes} bytes); ` +
        'exportStream() hands over an export of any size as it arrives', 'ERR_TOLVAR_MAX_BYTES'));
    });
    stream.on('error', reject);
    stream.on('end', () => resolve(total === 0 ? null : Buffer.concat(chunks, total)));
  });
}

module.exports = { exportFile, exportStream };
