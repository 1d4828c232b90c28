// The same package from an ES module, through the "import" entry of its exports.
import { exportFile, exportStream } from 'tolvar';
import type { Readable } from 'stream';

const bytes: Buffer | null = await exportFile({ maxBytes: 4096 });
const output: Readable = exportStream();
// @ts-expect-error: null when the user cancelled
const always: Buffer = await exportFile();
export { bytes, output, always };
