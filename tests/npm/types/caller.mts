// The same package from an ES module, through the "import" entry of its exports and the
// declarations it names (index.d.mts): a default import, named imports, the error codes.
import tolvar, { exportFile, exportStream, toolPath } from 'tolvar';
import type { TolvarError, TolvarErrorCode } from 'tolvar';
import type { Readable } from 'stream';

const bytes: Buffer | null = await exportFile({ maxBytes: 4096 });
const output: Readable = exportStream({ maxBytes: 1 << 30, signal: AbortSignal.timeout(60000) });
const same: Buffer | null = await tolvar.exportFile();
const exe: string = toolPath === tolvar.toolPath ? toolPath : tolvar.toolPath;
// @ts-expect-error: null when the user cancelled
const always: Buffer = await exportFile();

export async function failed(): Promise<string> {
  try {
    await tolvar.exportFile();
  } catch (err) {
    const e = err as TolvarError;
    if (e.code === 'ERR_TOLVAR_EXIT')
      return `exit code ${e.exitCode}, signal ${e.signal}`;
    // @ts-expect-error: no such code; a misspelt one is refused
    if (e.code === 'ERR_TOLVAR_EXITED')
      return 'never';
    // spawn's own codes arrive too, and are typed so
    if (e.code === 'ENOENT' || e.code === 'EACCES')
      return `cannot start ${e.path}`;
    if (e.code === 'ERR_TOLVAR_NOT_FOUND')
      return `no tool at ${e.path}`;
    // @ts-expect-error: no such system code either
    if (e.code === 'ENOENTT')
      return 'never';
    return e.code;
  }
  return 'finished';
}

const codes: TolvarErrorCode[] = ['ERR_TOLVAR_EXIT', 'ERR_TOLVAR_NOT_WINDOWS',
  'ERR_TOLVAR_MAX_BYTES', 'ABORT_ERR', 'ERR_INVALID_ARG_TYPE', 'ERR_OUT_OF_RANGE',
  'ERR_TOLVAR_NOT_FOUND', 'ERR_INVALID_ARG_VALUE'];
// @ts-expect-error: a system code is none of the package's own
const own: TolvarErrorCode = 'ENOENT';
// @ts-expect-error: not one of the package's codes
const wrong: TolvarErrorCode = 'ERR_TOLVAR_MAXBYTES';
// @ts-expect-error: the default export is the module's members, no function itself
tolvar();
export { bytes, output, same, exe, always, codes, wrong, own };
