// Declarations for the two ways to take tolvar.exe's export.
/// <reference types="node" />
import { Readable } from 'stream';

export interface ExportStreamOptions {
  /** The tool to start. Default: the packaged tolvar.exe, under app.asar.unpacked in Electron. */
  toolPath?: string;
  /** Ends the tool; the promise rejects, or the stream errors, with an AbortError. */
  signal?: AbortSignal;
}

export interface ExportFileOptions extends ExportStreamOptions {
  /**
   * The largest export taken; a larger one ends the tool and rejects with code
   * ERR_TOLVAR_MAX_BYTES. Default: the largest Buffer (buffer.constants.MAX_LENGTH).
   */
  maxBytes?: number;
}

/**
 * Shows the dialog and resolves to the bytes the tool wrote, the closing CR LF included, or to
 * null when the user cancelled. Rejects with an Error with a code: spawn's (ENOENT and the like)
 * when the tool cannot start, ERR_TOLVAR_NOT_WINDOWS, ERR_TOLVAR_MAX_BYTES, or ABORT_ERR.
 */
export function exportFile(options?: ExportFileOptions): Promise<Buffer | null>;

/**
 * Shows the dialog and gives the bytes as they arrive, with backpressure: while the stream is
 * paused, the tool's writes wait. 'end' comes once the tool has exited; 'error' as exportFile
 * rejects. An export that is cancelled ends with no data.
 */
export function exportStream(options?: ExportStreamOptions): Readable;
