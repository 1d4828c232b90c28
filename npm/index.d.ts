// Declarations for require('tolvar'): the two ways to take tolvar.exe's export.
/// <reference types="node" />
import { Readable } from 'stream';

export interface ExportStreamOptions {
  /** The tool to start. Default: toolPath, the packaged tolvar.exe. */
  toolPath?: string;
  /**
   * Ends the tool; the promise rejects, or the stream errors, with an AbortError.
   * AbortSignal.timeout(ms) is a timeout.
   */
  signal?: AbortSignal;
  /**
   * The largest export taken; a larger one ends the tool and fails with ERR_TOLVAR_MAX_BYTES.
   * Default: no limit for exportStream, the largest Buffer (buffer.constants.MAX_LENGTH) for
   * exportFile.
   */
  maxBytes?: number;
}

export type ExportFileOptions = ExportStreamOptions;

/**
 * The codes of the package's own errors. A tool that cannot start fails with spawn's error
 * instead (a NodeJS.ErrnoException: ENOENT, EACCES and the like, syscall "spawn PATH").
 */
export type TolvarErrorCode =
  | 'ERR_TOLVAR_EXIT'
  | 'ERR_TOLVAR_NOT_WINDOWS'
  | 'ERR_TOLVAR_MAX_BYTES'
  | 'ABORT_ERR'
  | 'ERR_INVALID_ARG_TYPE'
  | 'ERR_OUT_OF_RANGE';

export interface TolvarError extends Error {
  code: TolvarErrorCode;
  /** ERR_TOLVAR_EXIT: the tool's exit code, or null when a signal ended it. */
  exitCode?: number | null;
  /** ERR_TOLVAR_EXIT: the signal that ended the tool, or null. */
  signal?: NodeJS.Signals | null;
}

/**
 * Shows the dialog and resolves to the bytes the tool wrote, the closing CR LF included, or to
 * null when the user cancelled. Rejects with a TolvarError, or spawn's error when the tool
 * cannot start; a tool that exits with any code but 0 rejects with ERR_TOLVAR_EXIT.
 */
export declare function exportFile(options?: ExportFileOptions): Promise<Buffer | null>;

/**
 * Shows the dialog and gives the bytes as they arrive, with backpressure: while the stream is
 * paused, the tool's writes wait. 'end' comes once the tool has exited with code 0; 'error' as
 * exportFile rejects. An export that is cancelled ends with no data. Options of the wrong type
 * throw at once.
 */
export declare function exportStream(options?: ExportStreamOptions): Readable;

/** The packaged tolvar.exe, under app.asar.unpacked inside an Electron archive. */
export declare const toolPath: string;
