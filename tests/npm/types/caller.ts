// A typed caller of the package, as CommonJS: what a caller may write compiles under
// tsc --strict, and each line marked @ts-expect-error must be refused, or tsc fails.
import { exportFile, exportStream, ExportFileOptions, ExportStreamOptions, TolvarError,
  toolPath } from 'tolvar';
import tolvar from 'tolvar';
import tolvarRequired = require('tolvar');
import { Readable } from 'stream';

export async function save(write: (bytes: Buffer) => void): Promise<boolean> {
  const controller = new AbortController();
  const options: ExportFileOptions = {
    toolPath: 'C:\\tools\\tolvar.exe',
    signal: controller.signal,
    maxBytes: 1 << 20,
  };
  const bytes: Buffer | null = await exportFile(options);
  if (bytes === null)
    return false;
  write(bytes);
  // @ts-expect-error: null when the user cancelled
  const always: Buffer = await exportFile();
  write(always);
  return true;
}

export function stream(): Readable {
  const options: ExportStreamOptions = { signal: AbortSignal.timeout(60000) };
  const output = exportStream(options);
  output.on('data', (chunk: Buffer) => chunk.length);
  exportStream({ maxBytes: 10 });
  // @ts-expect-error: maxBytes is a number
  exportFile({ maxBytes: '10' });
  // @ts-expect-error: toolPath is a path
  exportFile({ toolPath: 1 });
  // @ts-expect-error: no such option: the package never hides the dialog
  exportFile({ windowsHide: true });
  // @ts-expect-error: a Readable, not a promise
  exportStream().then(() => 0);
  return output;
}

// The default import of CommonJS is the module itself: the same members, and no "default"
// member, which require('tolvar') has not.
export const exe: string = tolvar.toolPath === tolvarRequired.toolPath ? toolPath : '';
// @ts-expect-error: require('tolvar').default is undefined
tolvarRequired.default;

export async function exited(): Promise<number | null | undefined> {
  try {
    await exportFile();
  } catch (err) {
    const e = err as TolvarError;
    // @ts-expect-error: a misspelt code is refused
    if (e.code === 'ERR_TOLVAR_EXITT') return -1;
    if (e.code === 'ERR_TOLVAR_EXIT') return e.exitCode;
    // What the README's table lists, and what really arrives when the tool cannot start.
    if (e.code === 'ENOENT') return -2;
    if (e.code === 'ERR_TOLVAR_NOT_FOUND' || e.code === 'ERR_INVALID_ARG_VALUE') return -3;
  }
  return undefined;
}

export async function failed(): Promise<string | undefined> {
  try {
    await exportFile();
  } catch (err) {
    return (err as NodeJS.ErrnoException).code;
  }
  return undefined;
}
