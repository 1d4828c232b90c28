// Declarations for require('tolvar'), and through index.d.mts for import: the two ways to take
// tolvar.exe's export.
/// <reference types="node" />
import { Readable } from 'stream';

export interface ExportStreamOptions {
  /**
   * The tool to start. Default: toolPath, the packaged tolvar.exe. A path that names no file
   * fails with ERR_TOLVAR_NOT_FOUND, an empty one or one with a NUL byte with
   * ERR_INVALID_ARG_VALUE, before anything starts.
   */
  toolPath?: string;
  /**
   * Ends the tool; the promise rejects, or the stream errors, with an AbortError.
   * AbortSignal.timeout(ms) is a timeout.
   */
  signal?: AbortSignal;
  /**
   * The largest export taken; a larger one ends the tool and fails with ERR_TOLVAR_MAX_BYTES.
   * exportFile: from 0 to buffer.constants.MAX_LENGTH, default 1073741824 (1 GiB) on every
   * Node.js. exportStream: from 0 to Number.MAX_SAFE_INTEGER, default no limit.
   */
  maxBytes?: number;
}

export type ExportFileOptions = ExportStreamOptions;

/** The codes of the package's own errors. */
export type TolvarErrorCode =
  | 'ERR_TOLVAR_EXIT'
  | 'ERR_TOLVAR_NOT_WINDOWS'
  | 'ERR_TOLVAR_NOT_FOUND'
  | 'ERR_TOLVAR_MAX_BYTES'
  | 'ABORT_ERR'
  | 'ERR_INVALID_ARG_TYPE'
  | 'ERR_INVALID_ARG_VALUE'
  | 'ERR_OUT_OF_RANGE';

/**
 * The codes of Node's system errors (libuv's names), which a tool that cannot start fails
 * with: spawn's own error, a NodeJS.ErrnoException with syscall "spawn PATH".
 */
export type SystemErrorCode =
  | 'E2BIG' | 'EACCES' | 'EADDRINUSE' | 'EADDRNOTAVAIL' | 'EAFNOSUPPORT' | 'EAGAIN'
  | 'EAI_ADDRFAMILY' | 'EAI_AGAIN' | 'EAI_BADFLAGS' | 'EAI_BADHINTS' | 'EAI_CANCELED'
  | 'EAI_FAIL' | 'EAI_FAMILY' | 'EAI_MEMORY' | 'EAI_NODATA' | 'EAI_NONAME' | 'EAI_OVERFLOW'
  | 'EAI_PROTOCOL' | 'EAI_SERVICE' | 'EAI_SOCKTYPE' | 'EALREADY' | 'EBADF' | 'EBUSY'
  | 'ECANCELED' | 'ECHARSET' | 'ECONNABORTED' | 'ECONNREFUSED' | 'ECONNRESET' | 'EDESTADDRREQ'
  | 'EEXIST' | 'EFAULT' | 'EFBIG' | 'EFTYPE' | 'EHOSTDOWN' | 'EHOSTUNREACH' | 'EILSEQ' | 'EINTR'
  | 'EINVAL' | 'EIO' | 'EISCONN' | 'EISDIR' | 'ELOOP' | 'EMFILE' | 'EMLINK' | 'EMSGSIZE'
  | 'ENAMETOOLONG' | 'ENETDOWN' | 'ENETUNREACH' | 'ENFILE' | 'ENOBUFS' | 'ENODATA' | 'ENODEV'
  | 'ENOENT' | 'ENOMEM' | 'ENONET' | 'ENOPROTOOPT' | 'ENOSPC' | 'ENOSYS' | 'ENOTCONN'
  | 'ENOTDIR' | 'ENOTEMPTY' | 'ENOTSOCK' | 'ENOTSUP' | 'ENOTTY' | 'ENXIO' | 'EOF' | 'EOVERFLOW'
  | 'EPERM' | 'EPIPE' | 'EPROTO' | 'EPROTONOSUPPORT' | 'EPROTOTYPE' | 'ERANGE' | 'EREMOTEIO'
  | 'EROFS' | 'ESHUTDOWN' | 'ESOCKTNOSUPPORT' | 'ESPIPE' | 'ESRCH' | 'ETIMEDOUT' | 'ETXTBSY'
  | 'EUNATCH' | 'EXDEV' | 'UNKNOWN';

/**
 * An error of the package, or spawn's own: a check for a code compiles for every code that can
 * arrive, and a misspelt one does not.
 */
export interface TolvarError extends Error {
  code: TolvarErrorCode | SystemErrorCode;
  /** ERR_TOLVAR_NOT_FOUND, and spawn's errors: the tool's path. */
  path?: string;
  /** ERR_TOLVAR_EXIT: the tool's exit code, or null when a signal ended it. */
  exitCode?: number | null;
  /** ERR_TOLVAR_EXIT: the signal that ended the tool, or null. */
  signal?: NodeJS.Signals | null;
}

/**
 * Shows the dialog and resolves to the bytes the tool wrote, the closing CR LF included, or to
 * null when the user cancelled. Rejects with a TolvarError: spawn's own error when the tool
 * cannot start, ERR_TOLVAR_EXIT when it exits with any code but 0.
 */
export declare function exportFile(options?: ExportFileOptions): Promise<Buffer | null>;

/**
 * Shows the dialog and gives the bytes as they arrive, with backpressure: while the stream is
 * paused, the tool's writes wait. 'end' comes once the tool has exited with code 0; 'error' as
 * exportFile rejects. An export that is cancelled ends with no data. Options of the wrong type
 * or value, and a tool path that names no file, throw at once.
 */
export declare function exportStream(options?: ExportStreamOptions): Readable;

/** The packaged tolvar.exe, under app.asar.unpacked inside an Electron archive. */
export declare const toolPath: string;
